// Periodic timers on the simulated clock. The plug-in starts and kills
// them through the system hooks; the host thread decides when a tick is
// due and runs it on a separate timer thread, waiting for it to finish,
// so ticks and entry points use two real threads but never by surprise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qmx::testhost {

class VirtualTimers {
 public:
  using Callback = void (*)(uint32_t, void*);

  // `now` reads the simulated clock, which a tick may move.
  explicit VirtualTimers(std::function<uint64_t()> now = {});
  ~VirtualTimers();

  uint32_t Start(uint32_t periodMs, Callback cb, void* ctx, uint64_t nowUs);
  void Kill(uint32_t id);

  // Time of the earliest live timer's next tick.
  std::optional<uint64_t> NextDueUs();
  // Runs every tick due at `nowUs` on the timer thread, one after another.
  // While a tick runs, `whileWaiting` is called on this thread whenever
  // the timer thread asks for attention (see Poke).
  void RunDue(uint64_t nowUs, const std::function<void()>& whileWaiting);
  // Wakes a RunDue waiting on another thread.
  void Poke();

  int live();
  int started() const { return started_; }
  int ticksRun() const { return ticks_; }
  bool TickRunning();
  bool OnTimerThread() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  struct Timer {
    uint32_t id;
    uint64_t periodUs;
    uint64_t nextUs;
    Callback cb;
    void* ctx;
    bool alive;
  };
  void Work();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Timer> timers_;
  uint32_t lastId_ = 0;
  int started_ = 0;
  int ticks_ = 0;
  // The job handed to the timer thread.
  bool jobPending_ = false;
  bool jobDone_ = false;
  bool running_ = false;  // a job was handed over and has not finished
  bool poked_ = false;
  bool quit_ = false;
  Timer job_{};
  std::function<uint64_t()> clockNow_;
  std::thread worker_;
};

}  // namespace qmx::testhost
