// The driver library as the plug-in meets it: loaded by name, sharing the
// one world with the code that links it, safe to call from a timer thread
// while a test scripts the world, and reset between tests.
#include "world.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/driver.h"
#include "link/protocol.h"

namespace qmx::sim {
namespace {

// The driver table filled the way the plug-in's loader fills it.
class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetWorld();
    library_ = dlopen("libftd2xx.so", RTLD_NOW);
    ASSERT_NE(library_, nullptr) << dlerror();
    api_.openEx = Resolve<link::FtOpenExFn>("FT_OpenEx");
    api_.cyclePort = Resolve<link::FtHandleFn>("FT_CyclePort");
    api_.resetPort = Resolve<link::FtHandleFn>("FT_ResetPort");
    api_.setLatencyTimer = Resolve<link::FtSetLatencyTimerFn>("FT_SetLatencyTimer");
    api_.write = Resolve<link::FtWriteFn>("FT_Write");
    api_.read = Resolve<link::FtReadFn>("FT_Read");
    api_.getStatus = Resolve<link::FtGetStatusFn>("FT_GetStatus");
    api_.purge = Resolve<link::FtPurgeFn>("FT_Purge");
    api_.close = Resolve<link::FtHandleFn>("FT_Close");
    ASSERT_TRUE(api_.Complete());
    ASSERT_NE(api_.cyclePort, nullptr);
    ASSERT_NE(api_.resetPort, nullptr);
  }

  void TearDown() override {
    if (library_) dlclose(library_);
  }

  template <typename Fn>
  Fn Resolve(const char* name) {
    return reinterpret_cast<Fn>(dlsym(library_, name));
  }

  link::FtHandle Open() {
    char description[] = "VORTA CNC";
    link::FtHandle h = nullptr;
    EXPECT_EQ(api_.openEx(description, link::kOpenByDescription, &h), link::kFtOk);
    return h;
  }

  void* library_ = nullptr;
  link::DriverApi api_;
};

TEST_F(WorldTest, LibraryLoadedByNameSharesTheLinkedWorld) {
  link::FtHandle h = Open();
  EXPECT_EQ(api_.setLatencyTimer(h, 100), link::kFtOk);
  EXPECT_EQ(api_.cyclePort(h), link::kFtOk);
  auto world = TheWorld().Lock();
  EXPECT_EQ(world.card().Stats().opens, 1u);
  EXPECT_EQ(world.card().LatencyTimerMs(), 100);
  EXPECT_EQ(world.card().Stats().portCycles, 1u);
}

TEST_F(WorldTest, StartUpExchangeThroughTheDriverFunctions) {
  link::FtHandle h = Open();
  auto direction = link::EncodeDirectionPacket(0x48);
  auto request = link::EncodeStatusRequest();
  uint32_t written = 0;
  EXPECT_EQ(api_.write(h, direction.data(), direction.size(), &written), link::kFtOk);
  EXPECT_EQ(api_.write(h, request.data(), request.size(), &written), link::kFtOk);
  TheWorld().AdvanceUs(500'000);
  uint8_t frame[link::kStatusFrameSize];
  uint32_t got = 0;
  EXPECT_EQ(api_.read(h, frame, sizeof frame, &got), link::kFtOk);
  EXPECT_EQ(got, sizeof frame);
  EXPECT_EQ(link::DecodeStatusFrame(frame).flags, link::flag::kIdleBit | link::flag::kRateBit);
  EXPECT_EQ(TheWorld().Lock().card().DirectionByte(), 0x48);
  EXPECT_EQ(api_.close(h), link::kFtOk);
  EXPECT_NE(api_.close(h), link::kFtOk);
}

TEST_F(WorldTest, ResetStartsAFreshWorldAndInvalidatesOldHandles) {
  link::FtHandle h = Open();
  TheWorld().AdvanceUs(1'000'000);
  ResetWorld({.tickStartMs = 5});
  EXPECT_EQ(TheWorld().NowUs(), 0u);
  EXPECT_EQ(TheWorld().TickCountMs(), 5u);
  uint32_t rx, tx, ev;
  EXPECT_NE(api_.getStatus(h, &rx, &tx, &ev), link::kFtOk);
  EXPECT_NE(Open(), nullptr);
}

TEST_F(WorldTest, TickCountWrapsAt32Bits) {
  ResetWorld({.tickStartMs = 0xFFFFFFFFu - 9});
  TheWorld().AdvanceUs(9'999);
  EXPECT_EQ(TheWorld().TickCountMs(), 0xFFFFFFFFu);
  TheWorld().AdvanceUs(1);
  EXPECT_EQ(TheWorld().TickCountMs(), 0u);
  TheWorld().AdvanceUs(25'000);
  EXPECT_EQ(TheWorld().TickCountMs(), 25u);
}

TEST_F(WorldTest, AdvancingTheClockPlaysTheCardAndMovesTheMachine) {
  link::FtHandle h = Open();
  uint8_t records[25 * link::kRecordSize];
  const int32_t steps[4] = {4, 0, 0, 0};
  for (int i = 0; i < 25; ++i) link::EncodeMotionRecord(records + i * link::kRecordSize, steps);
  uint32_t written = 0;
  ASSERT_EQ(api_.write(h, records, sizeof records, &written), link::kFtOk);
  TheWorld().AdvanceUs(100'000);
  auto world = TheWorld().Lock();
  EXPECT_EQ(world.card().Counter(0), 100);
  EXPECT_EQ(world.machine().PositionSteps(0), 30100);
}

// A timer thread polling through the driver while the test thread moves
// the clock and scripts the machine; the sanitizer runs check the locking.
TEST_F(WorldTest, DriverCallsAndScriptingMayComeFromTwoThreads) {
  link::FtHandle h = Open();
  constexpr int kCycles = 2000;
  std::atomic<bool> go{false};
  std::thread timer([&] {
    while (!go.load()) {
    }
    auto request = link::EncodeStatusRequest();
    uint8_t frame[link::kStatusFrameSize];
    for (int i = 0; i < kCycles; ++i) {
      uint32_t rx = 0, tx, ev, n;
      api_.getStatus(h, &rx, &tx, &ev);
      if (rx > 23) api_.read(h, frame, sizeof frame, &n);
      api_.write(h, request.data(), request.size(), &n);
    }
  });
  go = true;
  for (int i = 0; i < kCycles; ++i) {
    TheWorld().AdvanceUs(25'000);
    TheWorld().Lock().machine().TurnHandwheel(1);
  }
  timer.join();
  EXPECT_EQ(TheWorld().Lock().card().Stats().statusRequests.packets, uint64_t{kCycles});
  EXPECT_EQ(TheWorld().Lock().card().HandwheelCount(), kCycles);
}

}  // namespace
}  // namespace qmx::sim
