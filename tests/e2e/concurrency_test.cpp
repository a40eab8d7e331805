// Entry points called from the host's thread while control cycles run on
// the timer's thread: the plug-in lock keeps each side from seeing the
// other's half-done state (ThreadSanitizer judges this test).
#include <atomic>
#include <random>
#include <thread>

#include "mill.h"
#include "motion/motion.h"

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

}  // namespace
}  // namespace qmx::e2e
