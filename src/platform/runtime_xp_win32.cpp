// What the statically linked runtime needs from Windows beyond Windows XP,
// provided here so that the DLL imports nothing XP SP3 lacks.
//
// The thread runtime (winpthreads) reads GetTickCount64 (Vista and later)
// through its import pointer, only to measure finite waits. That pointer
// is defined here, in an object of the DLL itself, so the linker never
// takes the import from kernel32. tests/windows/check_imports.cmake fails
// the build's tests should any post-XP import come back.
#include <windows.h>

namespace {

// Milliseconds on the performance counter, which every Windows since 2000
// has: monotonic, 64 bits, and independent of the tick count the test host
// replaces with its simulated clock.
ULONGLONG WINAPI TickCount64() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
      !QueryPerformanceCounter(&counter) || counter.QuadPart < 0)
    return GetTickCount();
  const auto f = static_cast<ULONGLONG>(frequency.QuadPart);
  const auto c = static_cast<ULONGLONG>(counter.QuadPart);
  return c / f * 1000 + c % f * 1000 / f;
}

}  // namespace

extern "C" {
// The name a 32-bit x86 compiler gives the import pointer of the
// dllimport'ed GetTickCount64.
__attribute__((used))
ULONGLONG(WINAPI* qmxGetTickCount64Import)(void) __asm__("__imp__GetTickCount64@0") = TickCount64;
}
