// Jobs of many short moves through the plug-in on the simulated mill, the
// host's planner blending them: they take about their programmed time,
// and the card plays every step the host commanded.
#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include "mill.h"

namespace qmx::e2e {
namespace {

namespace f = host::field;

// The mill's tuning in steps: 200 steps/mm, 25 mm/s, 250 mm/s^2.
constexpr double kFeed = 5000, kAccel = 50000;

struct ShortMoves {
  const char* name;
  long moves;
  std::function<testhost::StepVector(long)> target;
  double lengthSteps;
  double feed = kFeed;  // asked for, steps per second along the path
};

class BlendingTest : public MillTest, public ::testing::WithParamInterface<ShortMoves> {};

TEST_P(BlendingTest, ManyShortMovesTakeTheirProgrammedTimeAndEveryStepIsPlayed) {
  const ShortMoves& job = GetParam();
  StartConnected();
  const double startMs = host().NowMs();
  long queued = 0;
  auto idle = [&] {
    return queued == job.moves && host().planner().Done() &&
           h().Get(f::trajReadIndex) == h().Get(f::trajWriteIndex) && h().Get(f::cardBusy) == 0 &&
           sim::TheWorld().Lock().card().Idle();
  };
  // As a host keeps its planner's window full.
  while (!idle() && host().NowMs() - startMs < 60000) {
    while (queued < job.moves &&
           host().planner().PendingMoves() < testhost::Planner::kWindowMoves) {
      host().QueueMove(job.target(queued), job.feed, kAccel, static_cast<int32_t>(queued + 1));
      ++queued;
    }
    host().RunFor(25);
  }
  ASSERT_TRUE(idle()) << job.name;
  const double seconds = (host().NowMs() - startMs) / 1000;
  // At the feed, held to the axes' own speed, and the two ramps.
  const double feed = std::min(job.feed, kFeed);
  const double programmed = job.lengthSteps / feed + feed / kAccel;
  EXPECT_GE(seconds, programmed) << job.name;
  // What the plug-in and card add: picking up the ring and playing out.
  EXPECT_LE(seconds, programmed + 0.5) << job.name;
  const testhost::StepVector end = job.target(job.moves - 1);
  for (int axis = 0; axis < 4; ++axis) {
    EXPECT_EQ(StepPosition(axis), end[axis]) << job.name << ", axis " << axis;
    EXPECT_EQ(CardCounter(axis), StepPosition(axis)) << job.name << ", axis " << axis;
  }
}

testhost::StepVector OnCircle(double radius, double angle) {
  return {static_cast<int32_t>(std::lround(radius * std::cos(angle) - radius)),
          static_cast<int32_t>(std::lround(radius * std::sin(angle))), 0, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, BlendingTest,
    ::testing::Values(
        // 20 mm as 0.01 mm moves: 4 s at feed, where moves from rest to
        // rest took 160 s.
        ShortMoves{"10 000 moves of 0.01 mm", 10000,
                   [](long i) {
                     return testhost::StepVector{static_cast<int32_t>(2 * (i + 1)), 0, 0, 0};
                   },
                   20000},
        // The host's tuning holds the axes to their speed whatever the move asks.
        ShortMoves{"10 000 moves of 0.01 mm asked for at twice the axes' speed", 10000,
                   [](long i) {
                     return testhost::StepVector{static_cast<int32_t>(2 * (i + 1)), 0, 0, 0};
                   },
                   20000, 2 * kFeed},
        // A 20 mm circle as 0.01 mm chords, well within the axes'
        // acceleration at 25 mm/s.
        ShortMoves{"a circle as 0.01 mm chords", 6283,
                   [](long i) {
                     return i == 6282 ? testhost::StepVector{0, 0, 0, 0}
                                      : OnCircle(2000, static_cast<double>(i + 1) / 1000.0);
                   },
                   2 * std::numbers::pi * 2000}),
    [](const auto& param) {
      const std::string name = param.param.name;
      return name.find("circle") != std::string::npos ? "Circle"
             : param.param.feed > kFeed               ? "LineTooFast"
                                                      : "Line";
    });

}  // namespace
}  // namespace qmx::e2e
