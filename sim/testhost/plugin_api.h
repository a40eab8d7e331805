// The plug-in's 21 entry points, resolved from the shared object by name
// exactly as a host resolves them.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_callbacks.h"

namespace qmx::testhost {

struct PluginApi {
  void (*SetGetDRO)(host::GetDroFn) = nullptr;
  void (*SetSetDRO)(host::SetDroFn) = nullptr;
  void (*SetGetLED)(host::GetLedFn) = nullptr;
  void (*SetSetLED)(host::SetLedFn) = nullptr;
  void (*SetDoButton)(host::DoButtonFn) = nullptr;
  void (*SetCode)(host::CodeFn) = nullptr;
  void (*SetGetMenuRange)(host::MenuFn) = nullptr;
  char* (*SetProName)(char*) = nullptr;
  bool (*InitControl)(void*, void*, void*, void*) = nullptr;
  void (*PostInitControl)() = nullptr;
  void (*Update)() = nullptr;
  void (*StopPlug)() = nullptr;
  void (*Config)() = nullptr;
  void (*Notify)(int32_t) = nullptr;
  void (*Reset)() = nullptr;
  void (*Home)(int16_t) = nullptr;
  void (*JogOn)(int32_t, int32_t, double) = nullptr;
  void (*JogOff)(int32_t) = nullptr;
  void (*Probe)() = nullptr;
  void (*Purge)(int32_t) = nullptr;
  void (*DoDwell)(double) = nullptr;
};

// Calls X(name) for each of the 21 entry points, in the host's order.
// clang-format off
#define QMX_PLUGIN_ENTRY_POINTS(X)                                                        \
  X(SetGetDRO) X(SetSetDRO) X(SetGetLED) X(SetSetLED) X(SetDoButton) X(SetCode)          \
  X(SetGetMenuRange) X(SetProName) X(InitControl) X(PostInitControl) X(Update)           \
  X(StopPlug) X(Config) X(Notify) X(Reset) X(Home) X(JogOn) X(JogOff) X(Probe) X(Purge)  \
  X(DoDwell)
// clang-format on

// A loaded plug-in module; unloading it discards all of its state.
class PluginModule {
 public:
  // Throws std::runtime_error when the module or an entry point is missing.
  explicit PluginModule(const std::string& path);
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  const PluginApi& api() const { return api_; }

 private:
  void* handle_ = nullptr;
  PluginApi api_;
};

// QMX7K.so beside the running executable.
std::string DefaultPluginPath();

}  // namespace qmx::testhost
