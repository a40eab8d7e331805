// Ticks on the host thread, or in lock step with a timer thread.
#include "testhost/virtual_timers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qmx::testhost {

namespace {
// A tick that takes this long in wall time is a hang in the plug-in;
// failing loudly beats a CI run that never ends.
constexpr auto kTickWallLimit = std::chrono::seconds(60);

thread_local bool t_inTick = false;

[[noreturn]] void TickHung() {
  std::fprintf(stderr, "test host: a control cycle did not return within 60 s\n");
  std::abort();
}

// Marks the calling thread as running a tick for as long as it lives, and
// gives the wall time it took in `wall` if that is given.
class TickScope {
 public:
  explicit TickScope(std::chrono::steady_clock::duration* wall) : wall_(wall) {
    if (wall_) start_ = std::chrono::steady_clock::now();
    t_inTick = true;
  }
  ~TickScope() {
    t_inTick = false;
    if (wall_) *wall_ = std::chrono::steady_clock::now() - start_;
  }
  TickScope(const TickScope&) = delete;
  TickScope& operator=(const TickScope&) = delete;

 private:
  std::chrono::steady_clock::duration* wall_;
  std::chrono::steady_clock::time_point start_;
};
}  // namespace

VirtualTimers::VirtualTimers(std::function<uint64_t()> now) : clockNow_(std::move(now)) {}

VirtualTimers::~VirtualTimers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool VirtualTimers::InTick() {
  return t_inTick;
}

uint32_t VirtualTimers::Start(uint32_t periodMs, Callback cb, void* ctx, uint64_t nowUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t period = static_cast<uint64_t>(periodMs ? periodMs : 1) * 1000;
  const uint32_t id = ++lastId_;
  timers_.push_back({id, period, nowUs + period, cb, ctx, true});
  ++started_;
  return id;
}

void VirtualTimers::Kill(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Timer& t : timers_)
    if (t.id == id) t.alive = false;
}

void VirtualTimers::UseTimerThread(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) timerThread_ = on;
}

int VirtualTimers::live() {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Timer& t : timers_) n += t.alive;
  return n;
}

std::optional<uint64_t> VirtualTimers::NextDueUs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<uint64_t> next;
  for (const Timer& t : timers_)
    if (t.alive && (!next || t.nextUs < *next)) next = t.nextUs;
  return next;
}

bool VirtualTimers::TakeDue(uint64_t nowUs, Timer& job) {
  Timer* due = nullptr;
  for (Timer& t : timers_)
    if (t.alive && t.nextUs <= nowUs && (!due || t.nextUs < due->nextUs)) due = &t;
  if (!due) {
    std::erase_if(timers_, [](const Timer& t) { return !t.alive; });
    return false;
  }
  job = *due;
  due->nextUs += due->periodUs;
  return true;
}

void VirtualTimers::SkipOverlapped(const Timer& job, uint64_t nowUs) {
  // A tick that ran long (a write waiting for the card) skips the ticks
  // it overlapped, like the platform timer, rather than bursting them.
  const uint64_t now = clockNow_ ? clockNow_() : nowUs;
  for (Timer& t : timers_)
    if (t.id == job.id && t.nextUs < now)
      t.nextUs += (now - t.nextUs) / t.periodUs * t.periodUs + t.periodUs;
}

void VirtualTimers::RunDue(uint64_t nowUs, const std::function<void()>& whileWaiting) {
  std::unique_lock<std::mutex> lock(mutex_);
  Timer job{};
  while (TakeDue(nowUs, job)) {
    running_ = true;
    if (timerThread_)
      RunOnTimerThread(lock, job, whileWaiting);
    else
      RunOnHostThread(lock, job, whileWaiting);
    running_ = false;
    ++ticks_;
    SkipOverlapped(job, nowUs);
  }
}

void VirtualTimers::RunTick(std::unique_lock<std::mutex>& lock, const Timer& job) {
  const bool timed = timeTicks_ && tickWall_.Pick();
  lock.unlock();
  std::chrono::steady_clock::duration wall{};
  {
    TickScope scope(timed ? &wall : nullptr);
    job.cb(job.id, job.ctx);
  }
  lock.lock();
  if (timed) tickWall_.Add(wall);
}

void VirtualTimers::RunOnHostThread(std::unique_lock<std::mutex>& lock, const Timer& job,
                                    const std::function<void()>& whileWaiting) {
  helperWork_ = &whileWaiting;
  RunTick(lock, job);
  // What the worker was given meanwhile ends before the host goes on, as
  // it would on the host thread with the tick on a thread of its own.
  const auto deadline = std::chrono::steady_clock::now() + kTickWallLimit;
  while (poked_ || helperBusy_)
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) TickHung();
  helperWork_ = nullptr;
}

void VirtualTimers::RunOnTimerThread(std::unique_lock<std::mutex>& lock, const Timer& job,
                                     const std::function<void()>& whileWaiting) {
  StartWorker();
  job_ = job;
  jobPending_ = true;
  jobDone_ = false;
  cv_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kTickWallLimit;
  while (!jobDone_) {
    if (poked_) {
      poked_ = false;
      lock.unlock();
      if (whileWaiting) whileWaiting();
      lock.lock();
      continue;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !jobDone_) TickHung();
  }
}

bool VirtualTimers::TickRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void VirtualTimers::Poke() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    poked_ = true;
    if (!timerThread_) StartWorker();
  }
  cv_.notify_all();
}

void VirtualTimers::StartWorker() {
  if (!worker_.joinable()) worker_ = std::thread(&VirtualTimers::Work, this);
}

void VirtualTimers::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return quit_ || jobPending_ || (poked_ && helperWork_); });
    if (quit_) return;
    if (jobPending_) {
      jobPending_ = false;
      const Timer job = job_;
      RunTick(lock, job);
      jobDone_ = true;
    } else {
      poked_ = false;
      helperBusy_ = true;
      const std::function<void()>* work = helperWork_;
      lock.unlock();
      if (*work) (*work)();
      lock.lock();
      helperBusy_ = false;
    }
    cv_.notify_all();
  }
}

}  // namespace qmx::testhost
