// Entry points called from the host's thread while control cycles run on
// the timer's thread: neither side sees the other's half-done state
// (ThreadSanitizer judges these tests), and the host never waits for a
// cycle, even one held inside a driver write.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "link/protocol.h"
#include "mill.h"
#include "motion/motion.h"
#include "write_gate.h"

namespace qmx::e2e {
namespace {

namespace f = host::field;
using ConcurrencyTest = MillTest;

TEST_F(ConcurrencyTest, EntryPointsDuringRunningCyclesLeaveAWorkingPlugin) {
  StartConnected();
  const testhost::PluginApi& api = host().api();
  std::atomic<bool> done{false};
  // Calls the host makes at any moment; none of them posts a message here
  // (the probe is configured, there is a card, no emergency), so the test
  // host's own reads of the message string stay on its thread.
  std::thread caller([&] {
    std::mt19937 random(7);
    for (int i = 0; i < 3000 && !done; ++i) {
      const int axis = static_cast<int>(random() % 4);
      switch (random() % 9) {
        case 0:
          api.JogOn(axis, static_cast<int32_t>(random() % 2), 0.0);
          break;
        case 1:
          api.JogOff(axis);
          break;
        case 2:
          api.Home(static_cast<int16_t>(axis));
          break;
        case 3:
          api.Notify(3);
          break;
        case 4:
          api.Notify(4);
          break;
        case 5:
          api.DoDwell(0.01);
          break;
        case 6:
          api.Reset();
          break;
        case 7:
          api.Probe();
          break;
        default:
          api.Purge(0);
          break;
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) host().RunFor(25);
  done = true;
  caller.join();

  // Whatever state that left, Reset brings it to rest and streaming works.
  api.Reset();
  host().RunFor(2000);
  ASSERT_EQ(h().Get(f::emergency), 0);
  const int32_t x = StepPosition(0);
  host().QueueMove({x + 400, StepPosition(1), StepPosition(2), StepPosition(3)}, 4000.0, 50000.0,
                   1);
  ASSERT_TRUE(host().RunUntil(
      [&] {
        return host().planner().Done() && h().Get(f::trajReadIndex) == h().Get(f::trajWriteIndex);
      },
      10000));
  EXPECT_EQ(StepPosition(0), x + 400);
}

TEST_F(ConcurrencyTest, EntryPointsReturnWhileACycleIsHeldInAWriteAndApplyInTheNextCycle) {
  StartConnected();
  const testhost::PluginApi& api = host().api();
  api.JogOn(0, 0, 0.0);
  host().RunFor(1000);  // X at its jog speed
  const auto advance = [&] {
    const int32_t before = StepPosition(0);
    host().RunFor(25);  // one cycle, one jog packet
    return StepPosition(0) - before;
  };
  const int32_t steady = advance();
  ASSERT_GT(steady, 0);
  ASSERT_EQ(advance(), steady);

  WriteGate gate;
  gate.Arm();
  int32_t heldCycle = 0;
  std::thread timerService([&] { heldCycle = advance(); });
  gate.WaitUntilHolding();
  // The cycle now holds the plug-in's state inside the driver's write.
  // The host's calls return all the same; a generous bound on the wait
  // turns a plug-in that waits for the cycle into a failure, not a hang.
  std::promise<void> returned;
  std::thread hostThread([&] {
    api.Update();
    api.JogOff(0);
    api.Notify(4);
    api.Purge(0);
    returned.set_value();
  });
  const bool returnedWhileHeld =
      returned.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returnedWhileHeld && gate.Holding()) << "an entry point waited for the cycle";
  gate.Open();
  hostThread.join();
  timerService.join();

  EXPECT_EQ(heldCycle, steady);  // the held cycle ran on as it began
  const int32_t next = advance();
  EXPECT_GT(next, 0);
  EXPECT_LT(next, steady);  // the next cycle ramps down: JogOff took effect
  ASSERT_TRUE(host().RunUntil([&] { return h().Get(f::axisJogging, 0) == 0; }, 2000));
}

}  // namespace
}  // namespace qmx::e2e
