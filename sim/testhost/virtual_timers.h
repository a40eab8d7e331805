// Periodic timers on the simulated clock. The plug-in starts and kills
// them through the system hooks; the host thread decides when a tick is
// due and runs it, so a tick never comes by surprise.
//
// A tick runs on the host thread itself unless the timers are told to use
// a timer thread of their own (UseTimerThread), which then runs each tick
// while the host thread waits for it. Both give the same ticks at the same
// simulated times; the host thread avoids two thread switches per tick.
// Either way, when a tick waits (a Sleep in a retry loop) while the host has
// something to do, the other thread does it meanwhile (see Poke), so an
// entry point such as StopPlug can run while a cycle is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testhost/sampled_wall_time.h"

namespace qmx::testhost {

class VirtualTimers {
 public:
  using Callback = void (*)(uint32_t, void*);

  // `now` reads the simulated clock, which a tick may move.
  explicit VirtualTimers(std::function<uint64_t()> now = {});
  ~VirtualTimers();

  uint32_t Start(uint32_t periodMs, Callback cb, void* ctx, uint64_t nowUs);
  void Kill(uint32_t id);

  // Ticks from now on run on a timer thread of their own (or not). Only
  // between ticks.
  void UseTimerThread(bool on);
  bool usesTimerThread() const { return timerThread_; }

  // Time of the earliest live timer's next tick.
  std::optional<uint64_t> NextDueUs();
  // Runs every tick due at `nowUs`, one after another, and returns once
  // they are done. While a tick waits for attention (see Poke),
  // `whileWaiting` is called on the thread not running the tick.
  void RunDue(uint64_t nowUs, const std::function<void()>& whileWaiting);
  // From a tick: has `whileWaiting` run on the other thread.
  void Poke();

  int live();
  int started() const { return started_; }
  int ticksRun() const { return ticks_; }
  // Wall time spent inside the ticks' callbacks, in ns, while timed, from
  // a sample of them (SampledWallTime); off unless asked for.
  void TimeTicks(bool on) { timeTicks_ = on; }
  uint64_t tickWallNs() const { return tickWall_.ns(); }
  bool TickRunning();
  // Whether the calling thread is running a tick right now.
  static bool InTick();

 private:
  struct Timer {
    uint32_t id;
    uint64_t periodUs;
    uint64_t nextUs;
    Callback cb;
    void* ctx;
    bool alive;
  };
  // With the mutex held: the earliest due timer, moved on a period.
  bool TakeDue(uint64_t nowUs, Timer& job);
  // With the mutex held: after a tick that ran long.
  void SkipOverlapped(const Timer& job, uint64_t nowUs);
  // Runs one tick's callback with the mutex released, on this thread.
  void RunTick(std::unique_lock<std::mutex>& lock, const Timer& job);
  void RunOnHostThread(std::unique_lock<std::mutex>& lock, const Timer& job,
                       const std::function<void()>& whileWaiting);
  void RunOnTimerThread(std::unique_lock<std::mutex>& lock, const Timer& job,
                        const std::function<void()>& whileWaiting);
  void StartWorker();  // with the mutex held
  void Work();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Timer> timers_;
  uint32_t lastId_ = 0;
  int started_ = 0;
  int ticks_ = 0;
  SampledWallTime tickWall_;
  bool timeTicks_ = false;
  bool timerThread_ = false;
  // A tick handed to the timer thread.
  bool jobPending_ = false;
  bool jobDone_ = false;
  Timer job_{};
  bool running_ = false;  // a tick began and has not finished
  bool poked_ = false;
  // The host's work handed to the worker while a tick runs on the host
  // thread.
  const std::function<void()>* helperWork_ = nullptr;
  bool helperBusy_ = false;
  bool quit_ = false;
  std::function<uint64_t()> clockNow_;
  std::thread worker_;  // started on first need
};

}  // namespace qmx::testhost
