// Motion on the simulated mill in closed loop: homing against the
// switches, probing onto the surface, streamed jobs, jogs and dwells, with
// the card's counters checked against the host's step positions.
#include <cstdlib>

#include "link/messages.h"
#include "mill.h"
#include "motion/motion.h"

namespace qmx::e2e {
namespace {

namespace f = host::field;

class MotionTest : public MillTest {
 protected:
  bool Idle() {
    return h().Get(f::homingActive) == 0 && h().Get(f::dwellActive) == 0 &&
           h().Get(f::trajReadIndex) == h().Get(f::trajWriteIndex) && host().planner().Done() &&
           h().Get(f::cardBusy) == 0;
  }
  void ExpectCountersMatchHost(const char* when) {
    for (int axis = 0; axis < 4; ++axis)
      EXPECT_EQ(CardCounter(axis), StepPosition(axis)) << when << ", axis " << axis;
  }
  void MoveTo(testhost::StepVector target, double feedStepsPerSecond, int32_t tag = 0) {
    host().QueueMove(target, feedStepsPerSecond, 50000.0, tag);
  }
};

TEST_F(MotionTest, HomingEachAxisEndsOffTheSwitchAtItsHomePosition) {
  StartConnected();
  for (int axis = 0; axis < 4; ++axis) {
    host().api().Home(static_cast<int16_t>(axis));
    host().RunFor(25);  // the next cycle takes it
    ASSERT_EQ(h().Get(f::homingActive), 1) << axis;
    EXPECT_EQ(h().Get(f::softLimitsOn), 0);
    ASSERT_TRUE(host().RunUntil([&] { return h().Get(f::homingActive) == 0; }, 120000)) << axis;
    host().RunFor(3000);  // let the card finish what it holds
    auto world = sim::TheWorld().Lock();
    EXPECT_FALSE(world.machine().HomeActive(axis)) << axis;
    EXPECT_EQ(StepPosition(axis), config_.machine.axis[axis].homeSteps) << axis;
    EXPECT_EQ(h().Get(f::axisReferenced, axis), 1) << axis;
    EXPECT_EQ(h().Get(f::softLimitsOn), 1);
  }
  EXPECT_EQ(h().Get(f::emergency), 0);
}

TEST_F(MotionTest, ProbeStopsWithinOnePacketOfContactAndPublishesTheResult) {
  StartConnected();
  // The host's Z position and the probe target in user units.
  const sim::AxisSetup& z = config_.machine.axis[2];
  h().SetAt(f::axisPosition, 2, -50.0);
  h().SetAt(f::probeTarget, 2, -80.0);
  h().Set(f::probeFeed, 10.0);
  h().SetAt(f::probeResult, 2, 123.0);
  host().api().Probe();
  ASSERT_TRUE(
      host().RunUntil([&] { return sim::TheWorld().Lock().machine().ProbeTouching(); }, 60000));
  ASSERT_TRUE(host().RunUntil([&] { return h().Get(f::probeResult, 2) != 123.0; }, 5000));
  host().RunFor(3000);
  const int64_t surface = config_.machine.probe.surfaceZSteps;
  const int64_t zNow = sim::TheWorld().Lock().machine().PositionSteps(2);
  const int32_t speed = static_cast<int32_t>(0.004 * z.stepsPerUnit * 10.0);
  EXPECT_LE(zNow, surface);
  EXPECT_GE(zNow, surface - 25 * speed);
  // Corrected from the card's count of the move: X and Y as counted, Z three steps less.
  EXPECT_EQ(StepPosition(2), CardCounter(2) - 3);
  EXPECT_EQ(StepPosition(0), CardCounter(0));
  EXPECT_EQ(h().Get(f::probeResult, 2), -50.0);  // the host's position, copied
  EXPECT_EQ(h().Get(f::probeStatus), 0);
}

// Without the probe packet the card does not restart its counters, so the
// correction at contact would move X and Y by what they counted before
// (here 1500 and 800 steps). The probe is refused before anything moves,
// and the machinist is told.
TEST_F(MotionTest, ProbeWhoseStartPacketFailsIsRefusedAndSaysTheDataWasLost) {
  StartConnected();
  host().QueueMove({1500, 800, 0, 0}, 6000.0, 50000.0, 1);
  ASSERT_TRUE(host().RunUntil([&] { return Idle(); }, 10000));
  h().SetAt(f::axisPosition, 2, -50.0);
  h().SetAt(f::probeTarget, 2, -80.0);
  h().Set(f::probeFeed, 10.0);
  h().SetAt(f::probeResult, 2, 123.0);
  h().Set(f::probeStatus, 1);
  const size_t before = host().Messages().size();
  host().api().Probe();
  // The next write is the probe packet, at the start of the next cycle.
  sim::TheWorld().Lock().card().FailCalls(sim::DriverCall::kWrite, 1);
  host().RunFor(2000);
  EXPECT_EQ(sim::TheWorld().Lock().card().Stats().probePackets.packets, 0u);
  EXPECT_EQ(h().Get(f::probeStatus), 0);
  EXPECT_EQ(h().Get(f::probeResult, 2), 123.0);  // no result: no probe
  EXPECT_TRUE(Idle());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h().Get(f::axisJogging, i), 0) << i;
    EXPECT_EQ(StepPosition(i), CardCounter(i)) << i;
  }
  EXPECT_EQ(StepPosition(0), 1500);
  const std::vector<testhost::HostMessage> messages = host().Messages();
  ASSERT_GT(messages.size(), before);
  EXPECT_EQ(messages[before].text, msg::kDataSendFailed);
}

TEST_F(MotionTest, StreamedJobJogsAndDwellsKeepCountersEqualToHostPositions) {
  StartConnected();
  const testhost::StepVector targets[] = {{4000, 0, 0, 0},
                                          {4000, 3000, -1000, 0},
                                          {0, 3000, -1000, 900},
                                          {-2500, -700, 200, 1},
                                          {10, 20, -30, 40}};
  int32_t tag = 1;
  for (const auto& t : targets) MoveTo(t, 6000.0, tag++);
  ASSERT_TRUE(host().RunUntil([&] { return Idle(); }, 60000));
  ExpectCountersMatchHost("after the streamed moves");
  EXPECT_EQ(StepPosition(0), 10);
  EXPECT_EQ(h().Get(f::currentEntryTag), 5);

  host().api().DoDwell(0.5);
  host().RunFor(1000);
  EXPECT_EQ(h().Get(f::dwellActive), 0);

  for (int axis = 0; axis < 4; ++axis) {
    host().api().JogOn(axis, axis % 2, 0.0);
    host().RunFor(400);
    host().api().JogOff(axis);
    ASSERT_TRUE(host().RunUntil([&] { return Idle(); }, 20000)) << axis;
  }
  ExpectCountersMatchHost("after the jogs");

  MoveTo({0, 0, 0, 0}, 8000.0, 99);
  ASSERT_TRUE(host().RunUntil([&] { return Idle(); }, 60000))
      << "read " << h().Get(f::trajReadIndex) << " write " << h().Get(f::trajWriteIndex) << " busy "
      << int(h().Get(f::cardBusy)) << " emergency " << int(h().Get(f::emergency))
      << " last message " << host().LastMessage() << " machine z "
      << sim::TheWorld().Lock().machine().PositionSteps(2);
  ExpectCountersMatchHost("after the return move");
  EXPECT_EQ(StepPosition(0), 0);
}

TEST_F(MotionTest, ReleasedJogComesToRest) {
  StartConnected();
  host().api().JogOn(0, 0, 0.0);
  host().RunFor(1000);
  host().api().JogOff(0);
  ASSERT_TRUE(host().RunUntil([&] { return Idle(); }, 20000));
  const int64_t restX = sim::TheWorld().Lock().machine().PositionSteps(0);
  host().RunFor(1000);
  EXPECT_EQ(sim::TheWorld().Lock().machine().PositionSteps(0), restX);
  EXPECT_EQ(h().Get(f::axisJogging, 0), 0);
}

TEST_F(MotionTest, SlowJogsMoveAtTheRequestedAverageOnTheMachine) {
  // The mill's 200 steps per unit; a requested speed below one step per
  // slice (5 ms a step) once moved nothing, and fractions were dropped.
  const struct {
    double unitsPerSecond;
    int32_t stepsPerSecond;  // the request, in whole steps
  } cases[] = {{0.3, 60}, {1.0, 200}, {2.5, 500}, {3.1, 620}};
  StartConnected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unitsPerSecond);
    host().api().JogOn(0, 0, c.unitsPerSecond);
    host().RunFor(1000);  // past the ramp, the card's FIFO full
    const int32_t before = StepPosition(0);
    const int64_t physicalBefore = sim::TheWorld().Lock().machine().PositionSteps(0);
    host().RunFor(1000);
    const int32_t sent = StepPosition(0) - before;
    const int64_t played = sim::TheWorld().Lock().machine().PositionSteps(0) - physicalBefore;
    host().api().JogOff(0);
    ASSERT_TRUE(host().RunUntil([&] { return Idle(); }, 20000));
    // Packets are 25 slices: the second holds a whole number of them.
    const double packet = 25 * 0.004 * 200 * c.unitsPerSecond + 1;
    EXPECT_NEAR(sent, c.stepsPerSecond, packet);
    EXPECT_NEAR(static_cast<double>(played), c.stepsPerSecond, packet);
    ExpectCountersMatchHost("after a slow jog");
  }
}

}  // namespace
}  // namespace qmx::e2e
