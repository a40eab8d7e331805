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
Plugin& ThePlugin() {
  static Plugin plugin(platform::SystemPlatform());
  return plugin;
}
}  // namespace qmx

using qmx::ThePlugin;
namespace host = qmx::host;

extern "C" {

QMX_EXPORT void SetGetDRO(host::GetDroFn fn) {
  ThePlugin().EditCallbacks([fn](host::HostCallbacks& c) { c.getDro = fn; });
}
QMX_EXPORT void SetSetDRO(host::SetDroFn fn) {
  ThePlugin().EditCallbacks([fn](host::HostCallbacks& c) { c.setDro = fn; });
}
QMX_EXPORT void SetGetLED(host::GetLedFn fn) {
  ThePlugin().EditCallbacks([fn](host::HostCallbacks& c) { c.getLed = fn; });
}
QMX_EXPORT void SetSetLED(host::SetLedFn fn) {
  ThePlugin().EditCallbacks([fn](host::HostCallbacks& c) { c.setLed = fn; });
}
QMX_EXPORT void SetDoButton(host::DoButtonFn fn) {
  ThePlugin().EditCallbacks([fn](host::HostCallbacks& c) { c.doButton = fn; });
}
QMX_EXPORT void SetCode(host::CodeFn fn) {
  ThePlugin().EditCallbacks([fn](host::HostCallbacks& c) { c.code = fn; });
}
QMX_EXPORT void SetGetMenuRange(host::MenuFn fn) {
  ThePlugin().EditCallbacks([fn](host::HostCallbacks& c) { c.getMenuRange = fn; });
}

// The host's string arrives by value: one pointer to its characters.
QMX_EXPORT char* SetProName(char* name) {
  return ThePlugin().SetProName(name);
}
QMX_EXPORT bool InitControl(void* motion, void* settings, void* planner, void* view) {
  return ThePlugin().InitControl(motion, settings, planner, view);
}
QMX_EXPORT void PostInitControl(void) {
  ThePlugin().PostInitControl();
}
QMX_EXPORT void Update(void) {
  ThePlugin().Update();
}
QMX_EXPORT void StopPlug(void) {
  ThePlugin().StopPlug();
}
QMX_EXPORT void Config(void) {
  ThePlugin().Config();
}
QMX_EXPORT void Notify(int32_t id) {
  ThePlugin().Notify(id);
}
QMX_EXPORT void Reset(void) {
  ThePlugin().Reset();
}
QMX_EXPORT void Home(int16_t axis) {
  ThePlugin().Home(axis);
}
QMX_EXPORT void JogOn(int32_t axis, int32_t direction, double speed) {
  ThePlugin().JogOn(axis, direction, speed);
}
QMX_EXPORT void JogOff(int32_t axis) {
  ThePlugin().JogOff(axis);
}
QMX_EXPORT void Probe(void) {
  ThePlugin().Probe();
}
QMX_EXPORT void Purge(int32_t flags) {
  ThePlugin().Purge(flags);
}
QMX_EXPORT void DoDwell(double time) {
  ThePlugin().DoDwell(time);
}

}  // extern "C"
