// The Windows test host's loader: the plug-in DLL through LoadLibraryA and
// its entry points through GetProcAddress by their undecorated names, as
// the host program does. COM is initialised on the loading thread first,
// as the host program has it before it loads any plug-in. The module's
// timer, clock, sleep and menu imports then lead to the simulated ones
// (virtual_imports_win32.h).
//
// The Windows variant of plugin_api.cpp; nothing else of the test host
// differs between the builds.
#include <objbase.h>
#include <windows.h>

#include <stdexcept>

#include "testhost/plugin_api.h"
#include "testhost/virtual_imports_win32.h"

namespace qmx::testhost {

namespace {
template <typename Fn>
void Resolve(HMODULE module, const char* name, Fn& slot) {
  // Through the generic function pointer type, which any function pointer
  // may be cast to and from.
  using Generic = void (*)();
  auto p = reinterpret_cast<Generic>(GetProcAddress(module, name));
  if (!p) throw std::runtime_error(std::string("plug-in lacks entry point ") + name);
  slot = reinterpret_cast<Fn>(p);
}
}  // namespace

PluginModule::PluginModule(const std::string& path) {
  // Once per thread; a second call only counts up, which is harmless.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const HMODULE module = LoadLibraryA(path.c_str());
  if (!module)
    throw std::runtime_error("cannot load plug-in " + path + ": error " +
                             std::to_string(GetLastError()));
  handle_ = module;
  try {
    RouteImportsToTestHost(module);
#define QMX_RESOLVE(name) Resolve(module, #name, api_.name);
    QMX_PLUGIN_ENTRY_POINTS(QMX_RESOLVE)
#undef QMX_RESOLVE
  } catch (...) {
    FreeLibrary(module);
    ForgetRoutedImports();
    throw;
  }
}

PluginModule::~PluginModule() {
  if (!handle_) return;
  FreeLibrary(static_cast<HMODULE>(handle_));
  ForgetRoutedImports();
}

std::string DefaultPluginPath() {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) return "QMX7K.dll";
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + "QMX7K.dll";
}

}  // namespace qmx::testhost
