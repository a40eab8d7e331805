// The Win32 platform's bounded timer kill, on the system's multimedia
// timer: how long it waits for a tick that runs on, and what it reports.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>

#include "platform/platform.h"

namespace qmx::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A tick that stays inside its callback until released, and may kill its
// own timer first.
struct HeldTick {
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ticks{0};
  std::atomic<int> running{0};
  bool hold = true;
  uint32_t ownKillWaitMs = 0;  // kill from inside the first tick; 0: never
  std::atomic<bool> ownKillResult{false};
  ~HeldTick() {
    CloseHandle(entered);
    CloseHandle(release);
  }
};

void OnHeldTick(uint32_t id, void* context) {
  auto* t = static_cast<HeldTick*>(context);
  ++t->running;
  if (++t->ticks == 1 && t->ownKillWaitMs)
    t->ownKillResult = SystemPlatform().KillTimerWithin(id, t->ownKillWaitMs);
  SetEvent(t->entered);
  if (t->hold) WaitForSingleObject(t->release, 10000);
  --t->running;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(KillTimerWithin, GivesUpOnARunningTickAfterItsBoundAndNoTickFollows) {
  HeldTick tick;
  const uint32_t id = SystemPlatform().StartPeriodicTimer(5, OnHeldTick, &tick);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(tick.entered, 10000), WAIT_OBJECT_0);
  const auto start = Clock::now();
  EXPECT_FALSE(SystemPlatform().KillTimerWithin(id, 100));
  const double waited = MsSince(start);
  EXPECT_GE(waited, 90.0);
  EXPECT_LT(waited, 1000.0);  // generous: a loaded machine
  EXPECT_EQ(tick.running, 1);
  SetEvent(tick.release);
  // Once the tick has returned the timer is gone.
  EXPECT_TRUE(SystemPlatform().KillTimerWithin(id, 5000));
  EXPECT_EQ(tick.running, 0);
  const int ticks = tick.ticks;
  Sleep(100);
  EXPECT_EQ(tick.ticks, ticks);
}

TEST(KillTimerWithin, ReturnsAtOnceWhenNoTickRunsOrFromTheTimersOwnTick) {
  struct Case {
    const char* name;
    bool fromOwnTick;
  };
  for (const Case c : {Case{"idle timer", false}, Case{"own tick", true}}) {
    SCOPED_TRACE(c.name);
    HeldTick tick;
    tick.hold = false;
    if (c.fromOwnTick) tick.ownKillWaitMs = 5000;
    const uint32_t id = SystemPlatform().StartPeriodicTimer(5, OnHeldTick, &tick);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(WaitForSingleObject(tick.entered, 10000), WAIT_OBJECT_0);
    if (c.fromOwnTick) {
      // The tick did not wait for itself.
      Sleep(50);
      EXPECT_TRUE(tick.ownKillResult);
      EXPECT_EQ(tick.ticks, 1);
    }
    const auto start = Clock::now();
    // Waits for a tick that may just be running, never for its bound.
    EXPECT_TRUE(SystemPlatform().KillTimerWithin(id, 5000));
    EXPECT_LT(MsSince(start), 1000.0);
    const int ticks = tick.ticks;
    Sleep(50);
    EXPECT_EQ(tick.ticks, ticks);
    EXPECT_EQ(tick.running, 0);
  }
}

TEST(KillTimerWithin, AnUnknownTimerIsNoTickRunning) {
  EXPECT_TRUE(SystemPlatform().KillTimerWithin(0xFFFF0000u, 100));
  EXPECT_FALSE(SystemPlatform().ProcessExiting());
}

}  // namespace
}  // namespace qmx::platform
