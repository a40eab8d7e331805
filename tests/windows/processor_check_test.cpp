// QMX7K.dll on a processor without SSE2, which the module is compiled for:
// it must refuse to attach, so that LoadLibrary fails and the host goes on,
// rather than load and die on its first SSE2 instruction.
//
// The processor is the build machine's; what changes is the system's
// answer. While a ProcessorWithoutSse2 lives, kernel32's export of
// IsProcessorFeaturePresent leads to a stand-in that says SSE2 is absent,
// so the loader binds the DLL's import to it as the DLL is loaded.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qmx {
namespace {

using FeatureFn = BOOL(WINAPI*)(DWORD);

FeatureFn KernelFeatureQuery() {
  return reinterpret_cast<FeatureFn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "IsProcessorFeaturePresent")));
}

class ProcessorWithoutSse2 {
 public:
  ProcessorWithoutSse2() {
    real_ = KernelFeatureQuery();
    const auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA("kernel32.dll"));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    auto* functions =
        const_cast<DWORD*>(reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions));
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
      if (std::strcmp(reinterpret_cast<const char*>(base + names[i]),
                      "IsProcessorFeaturePresent") == 0)
        slot_ = &functions[ordinals[i]];
    if (!slot_ || !real_) return;
    saved_ = *slot_;
    // An export is an offset from the module's base; 32-bit addresses wrap.
    Write(static_cast<DWORD>(reinterpret_cast<uintptr_t>(&WithoutSse2) -
                             reinterpret_cast<uintptr_t>(base)));
  }
  ~ProcessorWithoutSse2() {
    if (slot_ && real_) Write(saved_);
  }
  ProcessorWithoutSse2(const ProcessorWithoutSse2&) = delete;
  ProcessorWithoutSse2& operator=(const ProcessorWithoutSse2&) = delete;

 private:
  static BOOL WINAPI WithoutSse2(DWORD feature) {
    return feature == PF_XMMI64_INSTRUCTIONS_AVAILABLE ? FALSE : real_(feature);
  }
  void Write(DWORD value) {
    DWORD old = 0;
    if (!VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old)) return;
    *slot_ = value;
    VirtualProtect(slot_, sizeof *slot_, old, &old);
  }
  static inline FeatureFn real_ = nullptr;
  DWORD* slot_ = nullptr;
  DWORD saved_ = 0;
};

std::string BesideThisProgram(const char* name) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + name;
}

TEST(ProcessorCheck, WithoutSse2TheDllRefusesToAttachAndWithItTheSameDllLoads) {
  const std::string dll = BesideThisProgram("QMX7K.dll");
  ASSERT_EQ(GetModuleHandleA("QMX7K.dll"), nullptr);
  ASSERT_TRUE(KernelFeatureQuery()(PF_XMMI64_INSTRUCTIONS_AVAILABLE)) << "this machine lacks SSE2";
  {
    const ProcessorWithoutSse2 noSse2;
    ASSERT_FALSE(KernelFeatureQuery()(PF_XMMI64_INSTRUCTIONS_AVAILABLE))
        << "kernel32's export could not be pointed at the stand-in";
    SetLastError(0);
    const HMODULE module = LoadLibraryA(dll.c_str());
    const DWORD error = GetLastError();
    if (module) FreeLibrary(module);
    EXPECT_EQ(module, nullptr) << "QMX7K.dll attached without SSE2";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(GetModuleHandleA("QMX7K.dll"), nullptr) << "left loaded after refusing";
  }
  ASSERT_TRUE(KernelFeatureQuery()(PF_XMMI64_INSTRUCTIONS_AVAILABLE));
  const HMODULE module = LoadLibraryA(dll.c_str());
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  EXPECT_NE(GetProcAddress(module, "SetProName"), nullptr);
  FreeLibrary(module);
}

}  // namespace
}  // namespace qmx
