// The plug-in frame: the entry points behind the exported functions, the
// start-up and shutdown order, the 25 ms timer with its Update watchdog and
// the control cycle.
//
// Entry points run on the host's thread, TimerTick on the timer's thread.
// An entry point never waits for a cycle: it posts a request that the
// next cycle applies (plugin/requests.h). Start-up and shutdown are the
// exceptions: they own the cycle state and talk to the card themselves,
// while no cycle runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/host_callbacks.h"
#include "plugin/core.h"

namespace qmx {

class Plugin {
 public:
  // How long PostInitControl waits for a card before it runs without one.
  static constexpr uint32_t kStartUpConnectWaitMs = 3000;
  static constexpr uint32_t kTimerPeriodMs = 25;
  static constexpr int32_t kWatchdogTicks = 20;
  // How long unloading waits, in wall time, for a running cycle.
  static constexpr uint32_t kUnloadWaitMs = 100;

  explicit Plugin(platform::Platform& platform);
  ~Plugin();

  void SetCallback(Request::Callback which, Request::AnyFunction function);
  char* SetProName(char* name);
  bool InitControl(void* motion, void* settings, void* planner, void* view);
  void PostInitControl();
  void Update();
  void StopPlug();
  void Config();
  void Notify(int32_t id);
  void Reset();
  void Home(int16_t axis);
  void JogOn(int32_t axis, int32_t direction, double speed);
  void JogOff(int32_t axis);
  void Probe();
  void Purge(int32_t flags);
  void DoDwell(double time);

  // The timer callback; runs one guarded control cycle.
  void TimerTick(uint32_t timerId);

  // The module is being unloaded without StopPlug: stops the timer and
  // releases the card, in bounded wall time. True when everything was
  // released and the object may be destroyed; false when a tick may still
  // run (or the process is exiting), and then nothing may be freed.
  bool Unload();

  Core& core() { return core_; }

 private:
  void RunCycle();
  void AddMenuEntry();
  // The stop packet, the card closed, the device object and the debug
  // file released; the caller owns the cycle state.
  void ReleaseCard();
  static void OnTimer(uint32_t timerId, void* self);

  Core core_;
  std::string pluginName_;
  std::atomic<bool> dialogOpen_{false};
};

// The one instance behind the exported functions.
Plugin& ThePlugin();

}  // namespace qmx
