// The 21 exported entry points, C linkage and undecorated names. Each one
// forwards to the plug-in frame; the host passes 16-bit codes in 32-bit
// slots, so only the low 16 bits are read where that applies.
#include <cstdint>

#include "platform/platform.h"
#include "plugin/plugin.h"

#if defined(_WIN32)
#define QMX_EXPORT
#else
#define QMX_EXPORT __attribute__((visibility("default")))
#endif

namespace qmx {
namespace {

// Unloading the module (FreeLibrary, dlclose) without StopPlug: the
// instance is destroyed only when Unload could stop everything that might
// still reach it; otherwise it is left behind on purpose.
struct Unloader {
  Plugin* plugin;
  ~Unloader() {
    if (plugin->Unload()) delete plugin;
  }
};

// The entry points' exception policy: nothing unwinds into the host. An
// entry point that fails part-way leaves the plug-in as far as it got; what
// it owned or held is given back on the way out (RAII), and the next cycle
// runs as usual.
template <typename Call>
void Guarded(Call call) noexcept {
  try {
    call(ThePlugin());
  } catch (...) {
  }
}

char g_fallbackName[] = "QMX-7K";

}  // namespace

Plugin& ThePlugin() {
  // Constructed after the platform it uses, so unloaded before it.
  static Plugin* plugin = new Plugin(platform::SystemPlatform());
  static Unloader unloader{plugin};
  return *plugin;
}
}  // namespace qmx

using qmx::Guarded;
using qmx::Plugin;
using Callback = qmx::Plugin::Callback;
using AnyFunction = qmx::Plugin::AnyFunction;
namespace host = qmx::host;

namespace {
template <typename Fn>
void Store(Callback which, Fn fn) {
  Guarded([&](Plugin& p) { p.SetCallback(which, reinterpret_cast<AnyFunction>(fn)); });
}
}  // namespace

extern "C" {

QMX_EXPORT void SetGetDRO(host::GetDroFn fn) {
  Store(Callback::kGetDro, fn);
}
QMX_EXPORT void SetSetDRO(host::SetDroFn fn) {
  Store(Callback::kSetDro, fn);
}
QMX_EXPORT void SetGetLED(host::GetLedFn fn) {
  Store(Callback::kGetLed, fn);
}
QMX_EXPORT void SetSetLED(host::SetLedFn fn) {
  Store(Callback::kSetLed, fn);
}
QMX_EXPORT void SetDoButton(host::DoButtonFn fn) {
  Store(Callback::kDoButton, fn);
}
QMX_EXPORT void SetCode(host::CodeFn fn) {
  Store(Callback::kCode, fn);
}
QMX_EXPORT void SetGetMenuRange(host::MenuFn fn) {
  Store(Callback::kMenuRange, fn);
}

// The host's string arrives by value: one pointer to its characters.
// Without a name of its own the plug-in still gives the host one.
QMX_EXPORT char* SetProName(char* name) {
  char* result = qmx::g_fallbackName;
  Guarded([&](Plugin& p) { result = p.SetProName(name); });
  return result;
}
// Always true, as the host expects, even when the start-up half failed.
QMX_EXPORT bool InitControl(void* motion, void* settings, void* planner, void* view) {
  Guarded([&](Plugin& p) { p.InitControl(motion, settings, planner, view); });
  return true;
}
QMX_EXPORT void PostInitControl(void) {
  Guarded([](Plugin& p) { p.PostInitControl(); });
}
QMX_EXPORT void Update(void) {
  Guarded([](Plugin& p) { p.Update(); });
}
QMX_EXPORT void StopPlug(void) {
  Guarded([](Plugin& p) { p.StopPlug(); });
}
QMX_EXPORT void Config(void) {
  Guarded([](Plugin& p) { p.Config(); });
}
QMX_EXPORT void Notify(int32_t id) {
  Guarded([=](Plugin& p) { p.Notify(id); });
}
QMX_EXPORT void Reset(void) {
  Guarded([](Plugin& p) { p.Reset(); });
}
QMX_EXPORT void Home(int16_t axis) {
  Guarded([=](Plugin& p) { p.Home(axis); });
}
QMX_EXPORT void JogOn(int32_t axis, int32_t direction, double speed) {
  Guarded([=](Plugin& p) { p.JogOn(axis, direction, speed); });
}
QMX_EXPORT void JogOff(int32_t axis) {
  Guarded([=](Plugin& p) { p.JogOff(axis); });
}
QMX_EXPORT void Probe(void) {
  Guarded([](Plugin& p) { p.Probe(); });
}
QMX_EXPORT void Purge(int32_t flags) {
  Guarded([=](Plugin& p) { p.Purge(flags); });
}
QMX_EXPORT void DoDwell(double time) {
  Guarded([=](Plugin& p) { p.DoDwell(time); });
}

}  // extern "C"
