// The Windows test host's stand-in for the system clock: the plug-in DLL,
// exactly as it ships, gets its imports of winmm's periodic timer,
// kernel32's tick count and sleep, and user32's menu functions pointed at
// the test host's simulated ones (the system hooks' table of
// test_host.cpp), so that it runs in simulated time. Its malloc import
// passes through to the C runtime's, unless a test makes it fail.
#pragma once

#include <windows.h>

namespace qmx::testhost {

// Rewrites the import address table of the loaded `module`. Throws
// std::runtime_error when the module imports one of these functions no
// more, since it would then run on the real clock (or allocate) unnoticed.
void RouteImportsToTestHost(HMODULE module);
// After the module is unloaded: forgets its timers and menus.
void ForgetRoutedImports();
// The DLL's next call of the C runtime's malloc returns null, once.
void FailNextAllocation();

}  // namespace qmx::testhost
