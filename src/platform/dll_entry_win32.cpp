// The DLL's entry point, which the loader calls before the C runtime's own
// (DllMainCRTStartup: the runtime's start-up, the static constructors,
// then DllMain) and after it on the way out.
//
// The rest of the module is compiled for SSE2 (cmake/mingw-i686.cmake),
// and the runtime's start-up may run such code already. This file is
// compiled without SSE (src/CMakeLists.txt), so the check below is the
// first thing the module does: on a processor without SSE2 it refuses to
// attach, and LoadLibrary fails, instead of the host dying on the first
// SSE2 instruction.
//
// It also keeps the module's C++ exceptions catchable whatever the process
// has loaded. The runtime's frame registration (crtbegin) hands the
// module's unwind tables to the toolchain's shared unwinder DLL when one
// is already loaded, but the module throws and catches with its own,
// statically linked unwinder, which then finds no frames: a throw would
// end the process. So once the runtime is up, the module's own unwinder
// is asked whether it knows the module's frames, and is given them if not.
#include <windows.h>

#include <cstddef>

extern "C" {
// The C runtime's entry (mingw-w64's dllcrt2.o).
BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

// The statically linked unwinder (libgcc_eh), and the bases it reports
// with a function's unwind entry.
struct QmxUnwindBases {
  void* text;
  void* data;
  void* function;
};
void __register_frame_info(const void* frames, void* object);
void* __deregister_frame_info(const void* frames);
const void* _Unwind_Find_FDE(void* pc, QmxUnwindBases* bases);

extern IMAGE_DOS_HEADER __ImageBase;

BOOL WINAPI QmxDllEntry(HINSTANCE module, DWORD reason, LPVOID reserved) __asm__("qmx_dll_entry");
}

namespace {

// An empty object in the module's unwind table section: it marks the
// section, whose name the loaded image does not carry (a long section
// name lives in the file's string table, which is not mapped).
__attribute__((used, section(".eh_frame"))) const char kFramesMark[0] = {};

// The unwinder's record of the registered frames, opaque here: a few
// pointers, given room to spare.
void* g_frameObject[16];
const void* g_registeredFrames = nullptr;
bool g_runtimeAttached = false;

// The start of the loaded section holding `address`, or null.
const void* SectionStart(const void* address) {
  const auto* base = reinterpret_cast<const BYTE*>(&__ImageBase);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
  const auto rva = static_cast<size_t>(static_cast<const BYTE*>(address) - base);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section)
    if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize)
      return base + section->VirtualAddress;
  return nullptr;
}

bool OwnUnwinderKnowsOwnFrames() {
  QmxUnwindBases bases{};
  // Any function of the module's own code with unwind information.
  return _Unwind_Find_FDE(reinterpret_cast<void*>(&SectionStart), &bases) != nullptr;
}

// Under the loader lock, once the runtime's constructors have run.
void RegisterOwnFramesIfUnknown() {
  if (OwnUnwinderKnowsOwnFrames()) return;
  const void* frames = SectionStart(kFramesMark);
  if (!frames) return;
  __register_frame_info(frames, g_frameObject);
  g_registeredFrames = frames;
}

void DeregisterOwnFrames() {
  if (!g_registeredFrames) return;
  __deregister_frame_info(g_registeredFrames);
  g_registeredFrames = nullptr;
}

}  // namespace

BOOL WINAPI QmxDllEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (!IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE)) return FALSE;
    if (!DllMainCRTStartup(module, reason, reserved)) return FALSE;  // it has cleaned up
    g_runtimeAttached = true;
    RegisterOwnFramesIfUnknown();
    return TRUE;
  }
  // A refused attach is still followed by a detach, for a runtime that
  // never started.
  if (!g_runtimeAttached) return TRUE;
  const BOOL result = DllMainCRTStartup(module, reason, reserved);
  if (reason == DLL_PROCESS_DETACH) {
    g_runtimeAttached = false;
    // After the static destructors, which may still throw and catch. At
    // process exit another thread may have been ended holding the
    // unwinder's lock; the registration goes with the process.
    if (!reserved) DeregisterOwnFrames();
  }
  return result;
}
