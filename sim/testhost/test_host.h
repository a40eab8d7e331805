// The test host: what the host program is to the plug-in, in simulated
// time. It allocates the four host blocks, answers the seven callbacks,
// owns the message string, supplies the system clock and periodic timer
// through the system hooks, loads the plug-in by its real path and calls
// the entry points in the host's order.
//
// One TestHost exists at a time (the callbacks are plain functions).
// Ticks run between the host's own steps, on its thread or on a timer
// thread in lock step with it (timers().UseTimerThread), so a test of
// minutes of machine time takes milliseconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_blocks.h"
#include "planner.h"
#include "testhost/host_string_manager.h"
#include "testhost/plugin_api.h"
#include "testhost/virtual_timers.h"
#include "world.h"

namespace qmx::testhost {

struct HostMessage {
  double timeMs;
  std::string text;  // GBK bytes, as the plug-in posted them
};

struct MenuEntry {
  uint32_t window;
  int position;
  int32_t commandId;
  std::string text;
};

struct AxisTuning {
  double stepsPerUnit = 200;
  double maxVelocity = 50;    // units per second
  double acceleration = 500;  // units per second squared
  int32_t homeSpeedPercent = 50;
  bool homeNegative = false;
  int32_t homeStepPosition = 0;
  int32_t softLimitMin = 0;
  int32_t softLimitMax = 0;
  bool enabled = true;
};

class TestHost {
 public:
  static constexpr uint32_t kWindowHandle = 0x00010ABC;
  static constexpr int32_t kMenuRangeStart = 40000;

  // Starts a fresh simulated world with `config` and loads the plug-in.
  explicit TestHost(const sim::WorldConfig& config = {},
                    const std::string& pluginPath = DefaultPluginPath());
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const PluginApi& api() const { return module_->api(); }
  const host::HostBlocks& blocks() const { return blocks_; }
  HostStringManager& strings() { return strings_; }
  Planner& planner() { return planner_; }
  // Queues a straight move, planned from where the host's step positions
  // are when nothing else is queued (the plug-in's own moves change them).
  // It blends into the next move unless `exactStop`; every axis keeps to
  // the velocity and acceleration its tuning gives it.
  void QueueMove(const StepVector& target, double feedStepsPerSecond, double accel, int32_t tag,
                 bool exactStop = false);
  VirtualTimers& timers() { return timers_; }
  // Wall time of the control cycles' own work while timed: the ticks, and
  // the card and machine playing between them, each from a sample of them
  // (SampledWallTime). What a run costs beyond it is the host's and the
  // runner's.
  void TimeCycles(bool on) {
    timeCycles_ = on;
    timers_.TimeTicks(on);
  }
  uint64_t CycleWallNs() const { return timers_.tickWallNs() + worldWall_.ns(); }

  // The host's start-up calls: the seven setters, SetProName, InitControl
  // and PostInitControl. Update follows from RunFor.
  void Start(const std::string& profilePath = "Mach3Mill.xml");
  // StopPlug, once.
  void Stop();
  bool stopped() const { return stopped_; }
  std::string displayName() const { return displayName_; }

  // Simulated time.
  uint64_t NowUs() const;
  double NowMs() const { return static_cast<double>(NowUs()) / 1000.0; }
  // Advances time, calling Update every updatePeriodMs, refilling the
  // ring, running due ticks and scheduled actions.
  void RunFor(double ms);
  // Runs until `done` holds (checked between ticks) or `limitMs` passed;
  // returns whether it held.
  bool RunUntil(const std::function<bool()>& done, double limitMs);
  // Runs `action` on the host thread once the clock reaches `atMs`, even
  // while a tick is in progress.
  void At(double atMs, std::function<void()> action);

  // Host behaviour.
  bool autoUpdate = true;
  uint32_t updatePeriodMs = 50;
  int32_t ringLead = 400;

  // Callbacks' state. LEDs and DROs not set read dark and 0.
  void SetLed(int32_t code, bool on);
  void SetDro(int32_t code, double value);
  bool Led(int32_t code);
  double Dro(int32_t code);
  std::vector<int32_t> Buttons();
  void ClearButtons();
  int32_t menuRangeCalls() const { return menuRangeCalls_; }

  // Messages seen in the host's message string, oldest first.
  std::vector<HostMessage> Messages();
  std::string LastMessage();
  std::vector<MenuEntry> MenuEntries();

  // Host configuration helpers.
  void ConfigureAxis(int axis, const AxisTuning& t);
  void ConfigureInput(size_t signal, uint8_t pin, bool negated = false, uint8_t port = 1);
  void ConfigureOutput(size_t signal, int8_t pin, bool negated = false, uint8_t port = 2);
  void SetJogPercentBypass(bool on) { jogBypass_ = on ? 1 : 0; }

  // Called by the plug-in through the system hooks and callbacks.
  uint32_t HookStartTimer(uint32_t periodMs, void (*cb)(uint32_t, void*), void* ctx);
  void HookKillTimer(uint32_t id);
  void HookSleep(uint32_t ms);
  uint32_t HookTickCount();
  void HookMenu(uint32_t window, int position, int32_t id, const char* text);
  bool CallbackGetLed(int32_t code);
  double CallbackGetDro(int32_t code);
  void CallbackDoButton(int32_t code);
  int32_t CallbackMenuRange(int32_t count);

  static TestHost* Current();

 private:
  void PollMessage();
  void RunScheduled(bool poll = true);
  bool ActionDue();  // with mutex_ held
  void HostWork();

  std::vector<uint8_t> motion_, settings_, planner_block_, view_;
  std::vector<uint8_t> window_;
  uint8_t jogBypass_ = 0;
  host::HostBlocks blocks_;
  HostStringManager strings_;
  // The message string we hold a reference on; written under mutex_, read
  // without it to see that nothing was posted.
  std::atomic<char*> observed_{nullptr};
  Planner planner_;
  VirtualTimers timers_;

  std::recursive_mutex mutex_;  // callbacks' state, messages, schedule
  // A tick that sleeps while an action is due waits until the host thread
  // has run it, or until the host thread sleeps too (an action such as
  // StopPlug that waits for the tick), so virtual time cannot run ahead of
  // the schedule while the host thread is being woken.
  std::condition_variable_any scheduleChanged_;
  int actionsRunning_ = 0;
  uint64_t hostSleeps_ = 0;
  std::map<int32_t, bool> leds_;
  std::map<int32_t, double> dros_;
  std::vector<int32_t> buttons_;
  std::vector<HostMessage> messages_;
  std::vector<MenuEntry> menu_;
  std::multimap<uint64_t, std::function<void()>> schedule_;
  std::atomic<size_t> scheduled_{0};  // schedule_.size(), read without mutex_
  int32_t menuRangeCalls_ = 0;
  uint64_t nextUpdateUs_ = 0;
  SampledWallTime worldWall_;
  bool timeCycles_ = false;
  bool stopped_ = false;
  bool started_ = false;
  std::string displayName_;

  std::unique_ptr<PluginModule> module_;  // last member: unloaded first
};

}  // namespace qmx::testhost
