// The Linux platform's timer thread: real-time where the process may make
// it so, and still ticking, at normal priority, where it may not. Each case
// runs in a child process, since taking the permission away cannot be
// undone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "real_time_permission.h"

namespace qmx::platform {
namespace {

using test::DropRealTimePermission;

bool RealTimePermitted() {
  bool permitted = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  return permitted;
}

struct Ticks {
  std::atomic<int> count{0};
  std::string policy;  // the timer thread's, written by the first tick
};

void OnTick(uint32_t, void* context) {
  auto* t = static_cast<Ticks*>(context);
  if (t->count.load(std::memory_order_relaxed) == 0) {
    int policy = -1;
    sched_param p{};
    pthread_getschedparam(pthread_self(), &policy, &p);
    t->policy = policy == SCHED_OTHER  ? "OTHER"
                : policy == SCHED_FIFO ? "FIFO " + std::to_string(p.sched_priority)
                                       : std::to_string(policy);
  }
  t->count.fetch_add(1, std::memory_order_release);
}

// In the child: the real timer for a few ticks, then its thread's policy
// on stderr. Exits 0 if it ticked.
[[noreturn]] void TickAndReport(bool dropPermission) {
  alarm(30);  // a timer that never ends its thread ends the child, not the run
  // A runner at real-time priority would hand it on to the timer thread.
  const sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  if (dropPermission && !DropRealTimePermission()) {
    std::fprintf(stderr, "could not take the permission away\n");
    _exit(2);
  }
  Ticks ticks;
  const uint32_t id = SystemPlatform().StartPeriodicTimer(10, OnTick, &ticks);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ticks.count.load(std::memory_order_acquire) < 3 &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool ticked = ticks.count.load(std::memory_order_acquire) >= 3;
  SystemPlatform().KillTimer(id);
  std::fprintf(stderr, "%s, policy %s\n", ticked ? "ticked" : "no ticks", ticks.policy.c_str());
  _exit(ticked ? 0 : 1);
}

struct Case {
  const char* name;
  bool dropPermission;
  const char* expected;  // on the child's stderr
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class TimerThreadPolicy : public testing::TestWithParam<Case> {};

TEST_P(TimerThreadPolicy, TicksAtThePolicyThePlatformMayHave) {
  const Case& c = GetParam();
  if (!c.dropPermission && !RealTimePermitted())
    GTEST_SKIP() << "this process may not use real-time scheduling";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TickAndReport(c.dropPermission), testing::ExitedWithCode(0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    LinuxPlatform, TimerThreadPolicy,
    testing::Values(Case{"WithThePermission", false, "ticked, policy FIFO 10\n"},
                    Case{"WithoutThePermission", true, "ticked, policy OTHER\n"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qmx::platform
