// A host program of its own for exception_barrier_test: linked without
// any compiler runtime DLL, it loads the toolchain's shared unwinder DLL
// only when asked, then QMX7K.dll from beside it, and makes the DLL's next
// malloc fail inside SetProName, so that the DLL's C++ runtime throws.
//
// Usage: unwinder_probe.exe [--preload-shared-unwinder]
// Exit code 0: SetProName returned the fallback name (the throw was
// caught inside the DLL); 1: it returned another name; 2: the shared
// unwinder is loaded, or not, other than asked; 4: no DLL or no import to
// route. A throw that is not caught ends the process with another code.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "testhost/win32/import_slots_win32.h"

namespace {

constexpr char kSharedUnwinder[] = "libgcc_s_dw2-1.dll";

using MallocFn = void*(__cdecl*)(size_t);
MallocFn g_realMalloc = nullptr;
std::atomic<bool> g_failNext{false};

void* __cdecl FailOnceMalloc(size_t size) {
  if (g_failNext.exchange(false)) return nullptr;
  return g_realMalloc(size);
}

std::string BesideThisProgram(const char* name) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + name;
}

template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

int main(int argc, char** argv) {
  const bool preload = argc > 1 && std::strcmp(argv[1], "--preload-shared-unwinder") == 0;
  if (preload && !LoadLibraryA(kSharedUnwinder)) return 4;
  if ((GetModuleHandleA(kSharedUnwinder) != nullptr) != preload) return 2;

  const HMODULE module = LoadLibraryA(BesideThisProgram("QMX7K.dll").c_str());
  if (!module) return 4;
  try {
    g_realMalloc =
        reinterpret_cast<MallocFn>(reinterpret_cast<void (*)()>(qmx::testhost::RouteImport(
            module, "msvcrt.dll", "malloc", qmx::testhost::FunctionAddress(FailOnceMalloc))));
  } catch (const std::runtime_error&) {
  }
  const auto setCode = Entry<void (*)(void*)>(module, "SetCode");
  const auto setProName = Entry<char* (*)(char*)>(module, "SetProName");
  if (!g_realMalloc || !setCode || !setProName) return 4;

  setCode(nullptr);  // the host's callbacks come first; this makes the plug-in
  g_failNext = true;
  const char* name = setProName(nullptr);
  std::printf("SetProName with %s: %s\n", preload ? kSharedUnwinder : "no shared unwinder",
              name ? name : "(null)");
  const int rc = name && std::strcmp(name, "QMX-7K") == 0 ? 0 : 1;
  FreeLibrary(module);
  return rc;
}
