// Lock-step timer thread for the test host.
#include "testhost/virtual_timers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qmx::testhost {

namespace {
// A tick that takes this long in wall time is a hang in the plug-in;
// failing loudly beats a CI run that never ends.
constexpr auto kTickWallLimit = std::chrono::seconds(60);
}  // namespace

VirtualTimers::VirtualTimers(std::function<uint64_t()> now)
    : clockNow_(std::move(now)), worker_(&VirtualTimers::Work, this) {}

VirtualTimers::~VirtualTimers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  worker_.join();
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

void VirtualTimers::RunDue(uint64_t nowUs, const std::function<void()>& whileWaiting) {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    Timer* due = nullptr;
    for (Timer& t : timers_)
      if (t.alive && t.nextUs <= nowUs && (!due || t.nextUs < due->nextUs)) due = &t;
    if (!due) {
      std::erase_if(timers_, [](const Timer& t) { return !t.alive; });
      return;
    }
    job_ = *due;
    due->nextUs += due->periodUs;
    jobPending_ = true;
    jobDone_ = false;
    running_ = true;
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
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !jobDone_) {
        std::fprintf(stderr, "test host: a control cycle did not return within 60 s\n");
        std::abort();
      }
    }
    ++ticks_;
    // A tick that ran long (a write waiting for the card) skips the ticks
    // it overlapped, like the platform timer, rather than bursting them.
    const uint64_t now = clockNow_ ? clockNow_() : nowUs;
    for (Timer& t : timers_)
      if (t.id == job_.id && t.nextUs < now)
        t.nextUs += (now - t.nextUs) / t.periodUs * t.periodUs + t.periodUs;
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
  }
  cv_.notify_all();
}

void VirtualTimers::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return quit_ || jobPending_; });
    if (quit_) return;
    jobPending_ = false;
    const Timer job = job_;
    lock.unlock();
    job.cb(job.id, job.ctx);
    lock.lock();
    jobDone_ = true;
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace qmx::testhost
