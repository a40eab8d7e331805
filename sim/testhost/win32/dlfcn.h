// The few dlfcn.h functions the end-to-end tests use on the plug-in module,
// on LoadLibraryA and GetProcAddress, for the Windows build of the test
// host. On the include path of the Windows build only.
//
// Covers loading, symbol lookup and unloading of a module by path; it never
// stands in for anything the tests do not call.
#pragma once

#include <windows.h>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x0

inline void* dlopen(const char* path, int) {
  return LoadLibraryA(path);
}

inline void* dlsym(void* module, const char* name) {
  return reinterpret_cast<void*>(
      reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(module), name)));
}

inline int dlclose(void* module) {
  return FreeLibrary(static_cast<HMODULE>(module)) ? 0 : 1;
}

inline const char* dlerror() {
  return "the module could not be loaded";
}
