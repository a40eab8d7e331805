// Loads the plug-in with dlopen and resolves its entry points by name.
#include "testhost/plugin_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <stdexcept>

namespace qmx::testhost {

namespace {
template <typename Fn>
void Resolve(void* handle, const char* name, Fn& slot) {
  void* p = dlsym(handle, name);
  if (!p) throw std::runtime_error(std::string("plug-in lacks entry point ") + name);
  slot = reinterpret_cast<Fn>(p);
}
}  // namespace

PluginModule::PluginModule(const std::string& path) {
  // RTLD_NOW binds all undefined symbols here, so a missing one fails the load instead of a later
  // call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("cannot load plug-in: ") + dlerror());
  try {
#define QMX_RESOLVE(name) Resolve(handle_, #name, api_.name);
    QMX_PLUGIN_ENTRY_POINTS(QMX_RESOLVE)
#undef QMX_RESOLVE
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the handle has to be closed
    // here.
    dlclose(handle_);
    throw;
  }
}

PluginModule::~PluginModule() {
  if (handle_) dlclose(handle_);
}

std::string DefaultPluginPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "QMX7K.so";
  // readlink adds no terminating null, so the length it returned bounds the string. Cutting after
  // the last slash turns /opt/t/host into /opt/t/.
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.find_last_of('/') + 1) + "QMX7K.so";
}

}  // namespace qmx::testhost
