// The plug-in's process-wide state: the host's blocks and callbacks, the
// device object, the link flag, the timer and watchdog, the jog generator's
// arrays and the stored settings.
//
// Threads: the host's thread runs entry points, the timer's thread runs
// control cycles. The fields from `host` on (the cycle state) are guarded
// by `stateMutex`, which its holder lets go only around a driver call or
// a sleep (Core::Released): an entry point takes it for the few
// microseconds its work needs, so what it writes into the host's blocks
// is there when it returns, and a cycle held up in a driver write never
// holds up the host. `cycleBusy` keeps control cycles, start-up and
// shutdown from overlapping one another; the device object lives until
// none of them is in progress. What the timer's thread hands the host's
// (messages, the view) is copied under locks held only for the copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/host_blocks.h"
#include "host/host_callbacks.h"
#include "link/driver.h"

namespace qmx::platform {
class Platform;
}

namespace qmx {

class CTevraK720Win;
using host::kDrivenAxes;
using host::kHostAxes;

// The per-axis velocity generator shared by jogs, homing, probing and Reset.
struct JogGenerator {
  int32_t jogTargetSpeed[kHostAxes] = {};  // steps per slice
  double jogSpeed[kHostAxes] = {};         // steps per slice, never negative
  double jogAccelStep[kHostAxes] = {};     // steps per slice per slice
  int16_t jogDirection[kHostAxes] = {};    // +1 or -1
  int32_t jogRampSteps[kHostAxes] = {};    // steps covered while accelerating
  int32_t sliceSteps[kHostAxes] = {};      // signed steps of the slice being built
  // A requested speed between whole steps per slice: its part below the
  // whole steps of jogTargetSpeed (0 for a whole-step request), and the
  // part of a step the slices so far owe, so that the average is the
  // request and a speed below one step per slice still moves.
  double jogTargetFraction[kHostAxes] = {};
  double sliceCarry[kHostAxes] = {};

  // Every target is set through these: whole steps per slice, or any speed.
  void SetTarget(int axis, int32_t stepsPerSlice) {
    jogTargetSpeed[axis] = stepsPerSlice;
    jogTargetFraction[axis] = 0.0;
    sliceCarry[axis] = 0.0;
  }
  void SetTarget(int axis, double stepsPerSlice);
};

struct StoredSettings {
  int32_t motorDirNeg[4] = {};
  int32_t directionMask = 0;
  int32_t mpgOperationMode = 0;
  int32_t spindleIndex = 0;
};

// What the host's thread may read of the cycle state: published by its
// owner at the end of every cycle and of every start-up or shutdown call.
struct DeviceView {
  bool haveDevice = false;
  uint8_t inputBytes[4] = {255, 255, 255, 255};
  uint8_t selectorBits = 255;
  uint8_t outputBytes[3] = {};
  int32_t mpgOperationMode = 0;
};

// Messages the control cycle posts, waiting for the host's thread: the
// host's string is assigned only there (Update hands them over). A fixed
// queue, so that the cycle allocates nothing.
class MessageQueue {
 public:
  static constexpr size_t kDepth = 8;
  static constexpr size_t kMaxLength = 191;

  // From a cycle: queued behind the others; the same text as the last
  // one waiting is not queued twice, and a full queue drops its oldest.
  void Queue(std::string_view text);
  // From the host's thread, which has just shown a text of its own: it
  // stands until the next Update, and what a cycle queued before is older.
  void HostPosted();
  // From Update: the next text to show, if any; false while a text the
  // host's thread posted has not yet been seen by an Update.
  bool Next(std::string& out);
  // From StopPlug, after which no Update comes: the newest text waiting.
  bool Last(std::string& out);

 private:
  struct Text {
    char chars[kMaxLength];
    size_t length;
  };
  std::mutex mutex_;
  Text texts_[kDepth] = {};
  size_t head_ = 0, count_ = 0;
  bool hostTextStands_ = false;
};

struct Core {
  explicit Core(platform::Platform& p);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  platform::Platform& platform;

  // Set while StopPlug runs: a reconnect loop gives up and ticks do nothing.
  std::atomic<bool> stopRequested{false};
  // A control cycle, start-up or shutdown is in progress (perhaps inside
  // a driver call, with the state let go). A tick that finds it set runs
  // no cycle; the device object is released only by its holder.
  std::atomic<bool> cycleBusy{false};
  bool TryOwn() { return !cycleBusy.exchange(true, std::memory_order_acquire); }
  void Disown() { cycleBusy.store(false, std::memory_order_release); }
  // Set by StopPlug: the card is to be released, by StopPlug itself or,
  // when a cycle held in a driver call outlasts its wait, by that cycle
  // as it ends (Plugin::ReleaseIfWanted).
  std::atomic<bool> releaseWanted{false};

  // Guards the cycle state. Taken through Held; let go through Released.
  std::mutex stateMutex;
  enum class Holder : uint8_t { kNone, kHost, kCycle };
  // Who holds stateMutex now (kNone also when a test drives the
  // operations directly, without it); guarded by it.
  Holder holder = Holder::kNone;
  // Counts the host's calls that took the state; a cycle step that let
  // it go for a driver call sees by it whether the state changed meanwhile.
  uint32_t hostCalls = 0;

  // Takes the cycle state for a scope.
  class Held {
   public:
    // `changesState`: false for a host call that only hands over a message.
    Held(Core& core, Holder who, bool changesState = true);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Core& core_;
  };
  // Lets the state go for a driver call or a sleep, when it is held, and
  // takes it back after.
  class Released {
   public:
    explicit Released(Core& core);
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

   private:
    Core& core_;
    Holder was_;
  };

  MessageQueue messages;

  // Set by InitControl, read by Notify, both on the host's thread.
  std::atomic<int32_t> menuCommandId{0};

  // Timer and watchdog, between Update and TimerTick.
  std::mutex timerLock;  // protects the four fields below
  bool updateFlag = false;
  bool timerRunning = false;
  uint32_t timerId = 0;
  int32_t ticksSinceUpdate = 0;
  // Marks the timer stopped; true, with its id, when one was running, for
  // the caller to kill outside every lock.
  bool TakeTimer(uint32_t& id);

  // The host profile's path, set by SetProName, read by every accessor.
  std::mutex profilePathLock;
  std::string profilePath;

  // The view for the host's thread.
  std::mutex viewLock;
  DeviceView view;
  DeviceView View();
  // Copies the view out; the caller holds the cycle state.
  void PublishView();

  host::HostBlocks host;
  host::HostCallbacks callbacks;
  link::DriverApi driver;
  bool driverLoaded = false;
  std::unique_ptr<CTevraK720Win> device;  // null: no card at start-up
  bool cardConnected = false;

  int32_t rateTick = 0;

  // Motion.
  JogGenerator jog;
  int32_t sequenceModeBits = 0;
  int32_t contactWaitCycles = 0;
  double resultWaitCycles = 0.0;

  // Status feedback.
  int32_t mpgRawSpeed = 0;
  int32_t mpgSpeed = 0;
  int32_t previousStepPosition[kHostAxes] = {};

  // Outputs.
  uint8_t spindlePwm = 0;

  StoredSettings settings;

  // The holder's wait (reconnect retries, the start-up pause), with the
  // state let go.
  void Pause(uint32_t ms);
};

}  // namespace qmx
