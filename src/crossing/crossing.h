// What crosses between the host's thread (entry points) and the timer's
// thread (control cycles), each part with its lock beside it:
//
// - CycleState: the lock over the cycle state (the host's blocks and every
//   module's state), taken by an entry point for the microseconds its work
//   needs and by a control cycle for its length, let go by its holder only
//   around a driver call or a sleep. What an entry point writes into the
//   host's blocks is there when it returns; a cycle held up in a driver
//   write never holds up the host.
// - Lifecycle: who runs now (a control cycle, start-up or shutdown never
//   overlap one another; the device object lives until none of them runs)
//   and the stop and release requests of shutdown. Lock-free.
// - MessageQueue: texts a cycle posts for the host's string, which only
//   the host's thread assigns.
// - View: what the host's thread may read of the card (the dialog),
//   published by the cycle state's holder.
// - TimerHandOver: the periodic timer and its Update watchdog.
//
// Nothing here allocates after construction: the cycle uses all of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace qmx::crossing {

enum class Holder : uint8_t { kNone, kHost, kCycle };

class CycleState {
 public:
  // Takes the cycle state for a scope. `changesState`: false for a host
  // call that only hands over a message.
  class Held {
   public:
    Held(CycleState& state, Holder who, bool changesState = true);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    CycleState& state_;
  };
  // Lets the state go for a driver call or a sleep, when it is held, and
  // takes it back after.
  class Released {
   public:
    explicit Released(CycleState& state);
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

   private:
    CycleState& state_;
    Holder was_;
  };

  // Who holds the state now (kNone also when a test drives the operations
  // directly, without it). Read by the holder only.
  Holder holder() const { return holder_; }
  // Counts the host's calls that took the state; a cycle step that let it
  // go for a driver call sees by it whether the state changed meanwhile.
  uint32_t hostCalls() const { return hostCalls_; }

  // The holder's wait (reconnect retries, the start-up pause), with the
  // state let go.
  void Pause(Clock& clock, uint32_t ms);

 private:
  std::mutex mutex_;
  Holder holder_ = Holder::kNone;  // guarded by mutex_
  uint32_t hostCalls_ = 0;         // guarded by mutex_
};

class Lifecycle {
 public:
  // Set while StopPlug runs: a reconnect loop gives up and ticks do nothing.
  std::atomic<bool> stopRequested{false};
  // Set by StopPlug: the card is to be released, by StopPlug itself or,
  // when a cycle held in a driver call outlasts its wait, by that cycle
  // as it ends.
  std::atomic<bool> releaseWanted{false};

  // A control cycle, start-up or shutdown claims the right to run (perhaps
  // inside a driver call later, with the state let go). A tick that cannot
  // claim it runs no cycle; the device object is released only by its holder.
  bool TryOwn() { return !cycleBusy_.exchange(true, std::memory_order_acquire); }
  void Disown() { cycleBusy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> cycleBusy_{false};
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
  std::mutex mutex_;  // protects the fields below
  Text texts_[kDepth] = {};
  size_t head_ = 0, count_ = 0;
  bool hostTextStands_ = false;
};

// What the host's thread may read of the card and the settings.
struct DeviceView {
  bool haveDevice = false;
  uint8_t inputBytes[4] = {255, 255, 255, 255};
  uint8_t selectorBits = 255;
  uint8_t outputBytes[3] = {};
  int32_t mpgOperationMode = 0;
};

// Published by the cycle state's holder at the end of every cycle and of
// every start-up or shutdown call; copied under a lock held for the copy.
class View {
 public:
  DeviceView Get();
  void Publish(const DeviceView& view);

 private:
  std::mutex mutex_;  // protects view_
  DeviceView view_;
};

// The periodic timer between Update, which starts it, and the ticks,
// which count the Updates they miss.
class TimerHandOver {
 public:
  std::mutex lock;  // protects the four fields below
  bool updateFlag = false;
  bool timerRunning = false;
  uint32_t timerId = 0;
  int32_t ticksSinceUpdate = 0;

  // Marks the timer stopped; true, with its id, when one was running, for
  // the caller to kill outside every lock.
  bool Take(uint32_t& id);
};

}  // namespace qmx::crossing
