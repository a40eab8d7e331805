// The plug-in frame: the entry points behind the exported functions, the
// start-up and shutdown order, the 25 ms timer with its Update watchdog and
// the control cycle.
//
// Entry points run on the host's thread, TimerTick on the timer's thread;
// both take Core::lock, which neither holds across a sleep or a dialog.
#pragma once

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
  // How long unloading waits for a running cycle before it gives up.
  static constexpr int kUnloadWaitMs = 1000;

  explicit Plugin(platform::Platform& platform);
  ~Plugin();

  template <typename Edit>
  void EditCallbacks(Edit edit) {
    std::lock_guard<std::recursive_mutex> lock(core_.lock);
    edit(core_.callbacks);
  }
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

  Core& core() { return core_; }

 private:
  void RunCycle();
  void AddMenuEntry();
  static void OnTimer(uint32_t timerId, void* self);

  Core core_;
  std::string pluginName_;
  bool dialogOpen_ = false;  // under core_.lock
};

// The one instance behind the exported functions.
Plugin& ThePlugin();

}  // namespace qmx
