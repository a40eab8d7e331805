// The plug-in frame: the entry points behind the exported functions, the
// start-up and shutdown order, the 25 ms timer with its Update watchdog and
// the control cycle.
//
// Entry points run on the host's thread, TimerTick on the timer's thread.
// An entry point does its work at once, with the cycle state held for
// that long (crossing/crossing.h), and never writes to the card: what it writes
// into the host's blocks is there when it returns, and a cycle inside a
// driver call does not hold it up. Start-up and shutdown also talk to the
// card, while no cycle runs.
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
  // How long StopPlug waits, in wall time, for a running cycle before it
  // leaves the release of the card to that cycle's end.
  static constexpr uint32_t kStopWaitMs = 150;

  // The host's seven callbacks, by the setter that stores them.
  enum class Callback : uint8_t {
    kGetDro,
    kSetDro,
    kGetLed,
    kSetLed,
    kDoButton,
    kCode,
    kMenuRange
  };
  using AnyFunction = void (*)();

  explicit Plugin(platform::Platform& platform);
  ~Plugin();

  void SetCallback(Callback which, AnyFunction function);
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
  // The stop packet, the card closed (unless `talkToCard` is false), the
  // device object and the debug file released; the caller owns the cycle
  // and holds its state.
  void ReleaseCard(bool talkToCard = true);
  // Releases the card if StopPlug asked for it and no cycle is in
  // progress; `who` is the calling thread's part.
  void ReleaseIfWanted(crossing::Holder who);
  static void OnTimer(uint32_t timerId, void* self);

  Core core_;
  std::string pluginName_;
  std::atomic<bool> dialogOpen_{false};
};

// The one instance behind the exported functions.
Plugin& ThePlugin();

}  // namespace qmx
