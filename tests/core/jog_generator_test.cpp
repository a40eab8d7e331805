// The jog generator: the linear speed ramp, truncation of slice steps,
// soft-limit braking, the homing and probe overrides, and the 25-slice jog
// packet with its effect on the host's step positions.
#include <gtest/gtest.h>

#include <vector>

#include "motion/motion.h"
#include "support/motion_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

class JogGeneratorTest : public MotionFixture {
 protected:
  JogGeneratorTest() { Connect(); }

  void Load(int axis, double accelStep, int32_t target, double speed = 0.0, int16_t direction = 1,
            int32_t rampSteps = 0) {
    h().SetAt(f::axisJogging, axis, 1);
    JogGenerator& g = core().motion.state.jog;
    g.jogAccelStep[axis] = accelStep;
    g.jogTargetSpeed[axis] = target;
    g.jogSpeed[axis] = speed;
    g.jogDirection[axis] = direction;
    g.jogRampSteps[axis] = rampSteps;
  }
  JogGenerator& jog() { return core().motion.state.jog; }
};

TEST_F(JogGeneratorTest, SpeedRampsLinearlyTowardsTheTarget) {
  struct Case {
    const char* name;
    double accelStep, startSpeed;
    int32_t target, startRampSteps;
    int16_t direction;
    std::vector<double> speeds;
    std::vector<int32_t> steps, rampSteps;
  };
  const Case cases[] = {
      {"step 1 up to 3", 1.0, 0.0, 3, 0, 1, {1, 2, 3, 3}, {1, 2, 3, 3}, {1, 3, 6, 6}},
      {"step 1 down from 3", 1.0, 3.0, 0, 6, 1, {2, 1, 0, 0}, {2, 1, 0, 0}, {6, 6, 6, 6}},
      {"step 2.5 up to 6", 2.5, 0.0, 6, 0, 1, {2.5, 5.0, 6, 6}, {2, 5, 6, 6}, {2, 7, 7, 7}},
      {"step 2.5 down from 6", 2.5, 6.0, 0, 9, 1, {3.5, 1.0, 0, 0}, {3, 1, 0, 0}, {9, 9, 0, 0}},
      {"step 2.5 down to 2", 2.5, 6.0, 2, 9, 1, {3.5, 2, 2}, {3, 2, 2}, {9, 2, 2}},
      {"backwards up to 3", 1.0, 0.0, 3, 0, -1, {1, 2, 3}, {-1, -2, -3}, {1, 3, 6}},
      {"backwards step 2.5", 2.5, 0.0, 6, 0, -1, {2.5, 5.0, 6}, {-2, -5, -6}, {2, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jog() = JogGenerator{};
    Load(1, c.accelStep, c.target, c.startSpeed, c.direction, c.startRampSteps);
    for (size_t k = 0; k < c.speeds.size(); ++k) {
      StepJogGenerator(core().motion);
      EXPECT_EQ(jog().jogSpeed[1], c.speeds[k]) << "slice " << k;
      EXPECT_EQ(jog().sliceSteps[1], c.steps[k]) << "slice " << k;
      EXPECT_EQ(jog().jogRampSteps[1], c.rampSteps[k]) << "slice " << k;
    }
  }
}

TEST_F(JogGeneratorTest, AxesThatAreNotJoggingKeepTheirSpeed) {
  Load(0, 1.0, 5);
  h().SetAt(f::axisJogging, 0, 0);
  jog().jogSpeed[0] = 2.0;
  StepJogGenerator(core().motion);
  EXPECT_EQ(jog().jogSpeed[0], 2.0);
  EXPECT_EQ(jog().jogRampSteps[0], 0);
  EXPECT_EQ(jog().sliceSteps[0], 2);  // its speed still makes steps
}

TEST_F(JogGeneratorTest, FractionsOfAStepAreDroppedInEverySlice) {
  struct Case {
    double speed;
    int16_t direction;
    int32_t perSlice;
  };
  for (const Case c :
       {Case{0.9, 1, 0}, Case{1.0, 1, 1}, Case{1.99, 1, 1}, Case{0.9, -1, 0}, Case{2.5, -1, -2}}) {
    SCOPED_TRACE(testing::Message() << "speed " << c.speed << " direction " << c.direction);
    Fake().Reset();
    h().SetAt(f::axisStepPosition, 0, 100);
    jog().jogSpeed[0] = c.speed;  // held: the axis is not ramping
    jog().jogDirection[0] = c.direction;
    SendJogPacket(core().motion);
    EXPECT_EQ(AxisSteps(LastWrite(), 0), std::vector<int32_t>(25, c.perSlice));
    EXPECT_EQ(Position(0), 100 + 25 * c.perSlice);
  }
}

TEST_F(JogGeneratorTest, SoftLimitBrakesInProportionToTheDistanceLeft) {
  struct Case {
    const char* name;
    int16_t direction;
    int32_t position, limitMin, limitMax;
    double stepsPerUnit;
    std::vector<int32_t> steps;  // then 0 for the rest of the packet
    int32_t end;
  };
  const Case cases[] = {
      {"towards the upper limit", 1, 990, -5000, 1000, 1000, {4, 2, 1, 1, 1, 1}, 1000},
      {"towards the lower limit", -1, 10, 0, 5000, 1000, {-4, -2, -1, -1, -1, -1}, 0},
      {"other scale", 1, 990, -5000, 1000, 250, {4, 2, 1, 1, 1, 1}, 1000},
      {"outside the braking distance",
       1,
       960,
       -5000,
       1000,
       1000,
       {8, 8, 8, 6, 4, 2, 1, 1, 1, 1},
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    jog() = JogGenerator{};
    h().Set(f::softLimitsOn, 1);
    h().SetAt(f::stepsPerUnit, 0, c.stepsPerUnit);
    h().SetAt(f::softLimitMin, 0, c.limitMin);
    h().SetAt(f::softLimitMax, 0, c.limitMax);
    h().SetAt(f::axisStepPosition, 0, c.position);
    Load(0, 1.0, 8, 8.0, c.direction, 20);
    SendJogPacket(core().motion);
    std::vector<int32_t> expected = c.steps;
    expected.resize(25, 0);
    EXPECT_EQ(AxisSteps(LastWrite(), 0), expected);
    EXPECT_EQ(Position(0), c.end);
    EXPECT_EQ(jog().jogSpeed[0], 0.0);
  }
}

TEST_F(JogGeneratorTest, SoftLimitKeepsTheSpeedWhileCreepingIn) {
  h().Set(f::softLimitsOn, 1);
  h().SetAt(f::softLimitMax, 0, 1000);
  h().SetAt(f::axisStepPosition, 0, 990);
  Load(0, 1.0, 8, 8.0, 1, 20);
  for (int32_t expected : {4, 2, 1, 1, 1, 1}) {
    StepJogGenerator(core().motion);
    EXPECT_EQ(jog().sliceSteps[0], expected);
    EXPECT_EQ(jog().jogSpeed[0], 8.0);
    h().SetAt(f::axisStepPosition, 0, Position(0) + expected);
  }
  StepJogGenerator(core().motion);
  EXPECT_EQ(jog().sliceSteps[0], 0);
  EXPECT_EQ(jog().jogSpeed[0], 0.0);
}

TEST_F(JogGeneratorTest, AxisBeyondItsSoftLimitMovesOnlyBackIntoRange) {
  struct Case {
    const char* name;
    int32_t position;
    int16_t direction;
    int32_t perSlice;
  };
  const Case cases[] = {
      {"above, outward", 1010, 1, 0},
      {"above, inward", 1010, -1, -5},
      {"below, outward", -1010, -1, 0},
      {"below, inward", -1010, 1, 5},
      {"on the upper limit, outward", 1000, 1, 0},
      {"on the lower limit, inward", -1000, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    jog() = JogGenerator{};
    h().Set(f::softLimitsOn, 1);
    h().SetAt(f::softLimitMin, 2, -1000);
    h().SetAt(f::softLimitMax, 2, 1000);
    h().SetAt(f::axisStepPosition, 2, c.position);
    // A braking distance of one step: the inward moves are not braked.
    Load(2, 5.0, 5, 5.0, c.direction, 1);
    SendJogPacket(core().motion);
    EXPECT_EQ(AxisSteps(LastWrite(), 2), std::vector<int32_t>(25, c.perSlice));
    EXPECT_EQ(Position(2), c.position + 25 * c.perSlice);
  }
}

TEST_F(JogGeneratorTest, SoftLimitsStopAnIdleAxisThatSitsOnItsLimit) {
  // Soft limits are evaluated for X to A whether they jog or not.
  h().Set(f::softLimitsOn, 1);
  h().SetAt(f::softLimitMax, 3, 50);
  h().SetAt(f::axisStepPosition, 3, 50);
  jog().jogSpeed[3] = 3.0;
  jog().jogDirection[3] = 1;
  StepJogGenerator(core().motion);
  EXPECT_EQ(jog().jogSpeed[3], 0.0);
  EXPECT_EQ(jog().sliceSteps[3], 0);
}

TEST_F(JogGeneratorTest, ProbeContactInTheProbeMoveStopsOnlyZ) {
  struct Case {
    int32_t state;
    bool probe;
    int32_t z;
  };
  for (const Case c : {Case{state::kProbeMove, true, 0}, Case{state::kProbeMove, false, 3},
                       Case{state::kJog, true, 3}}) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " probe " << c.probe);
    Fake().Reset();
    for (int i = 0; i < 3; ++i) {
      h().SetAt(f::axisStepPosition, i, 0);
      Load(i, 3.0, 3, 3.0);
    }
    core().motion.state.motionState = c.state;
    SetInput(f::kProbeSignal, c.probe);
    SendJogPacket(core().motion);
    for (const SliceCounts& s : ReadMotionPacket(LastWrite())) {
      EXPECT_EQ(s[0], 3);
      EXPECT_EQ(s[1], 3);
      EXPECT_EQ(s[2], c.z);
    }
    EXPECT_EQ(Position(0), 75);
    EXPECT_EQ(Position(1), 75);
    EXPECT_EQ(Position(2), 25 * c.z);
  }
}

TEST_F(JogGeneratorTest, ReleasedHomeInputInTheBackOffStopsTheHomedAxis) {
  struct Case {
    int32_t state;
    bool home;
    int32_t y;
  };
  for (const Case c : {Case{state::kHomeBackOff, false, 0}, Case{state::kHomeBackOff, true, -2},
                       Case{state::kHomeSeek, false, -2}, Case{state::kJog, false, -2}}) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " home " << c.home);
    Fake().Reset();
    Load(0, 2.0, 2, 2.0);
    Load(1, 2.0, 2, 2.0, -1);
    core().motion.state.motionState = c.state;
    core().motion.state.homingAxis = 1;
    SetInput(f::HomeSignal(1), c.home);
    SetInput(f::HomeSignal(0), false);  // only the homed axis's input counts
    SendJogPacket(core().motion);
    for (const SliceCounts& s : ReadMotionPacket(LastWrite())) {
      EXPECT_EQ(s[0], 2);
      EXPECT_EQ(s[1], c.y);
    }
  }
}

TEST_F(JogGeneratorTest, BAndCRampButNeverStep) {
  for (int i = 0; i < 6; ++i) h().SetAt(f::axisStepPosition, i, 77 + i);
  Load(4, 1.0, 5);
  Load(5, 2.0, 9, 0.0, -1);
  SendJogPacket(core().motion);
  EXPECT_EQ(jog().jogSpeed[4], 5.0);
  EXPECT_EQ(jog().jogSpeed[5], 9.0);
  EXPECT_EQ(jog().sliceSteps[4], 0);
  EXPECT_EQ(jog().sliceSteps[5], 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Position(i), 77 + i) << "axis " << i;
  for (const SliceCounts& s : ReadMotionPacket(LastWrite()))
    EXPECT_EQ(s, (SliceCounts{0, 0, 0, 0}));
}

TEST_F(JogGeneratorTest, JogPacketIsAlwaysFullAndAdvancesThePositions) {
  h().Set(f::hostOffline, 1);  // jog packets go out regardless
  h().Set(f::cardBusy, 0);
  h().Set(f::positionsChanged, 0);
  SendJogPacket(core().motion);
  ASSERT_EQ(Writes(), 1u);
  EXPECT_EQ(LastWrite().size(), 275u);
  EXPECT_EQ(ReadMotionPacket(LastWrite()), std::vector<SliceCounts>(25, SliceCounts{0, 0, 0, 0}));
  EXPECT_EQ(h().Get(f::cardBusy), 1);
  EXPECT_EQ(h().Get(f::positionsChanged), 1);

  // X ramps 1, 2, 3, 3, ...; A runs backwards at 4.
  Load(0, 1.0, 3);
  Load(3, 4.0, 4, 0.0, -1);
  h().SetAt(f::axisStepPosition, 0, -10);
  h().SetAt(f::axisStepPosition, 3, 10);
  SendJogPacket(core().motion);
  const std::vector<SliceCounts> slices = ReadMotionPacket(LastWrite());
  ASSERT_EQ(slices.size(), 25u);
  EXPECT_EQ(slices[0], (SliceCounts{1, 0, 0, -4}));
  EXPECT_EQ(slices[1], (SliceCounts{2, 0, 0, -4}));
  EXPECT_EQ(slices[24], (SliceCounts{3, 0, 0, -4}));
  EXPECT_EQ(Position(0), -10 + 1 + 2 + 23 * 3);
  EXPECT_EQ(Position(3), 10 - 100);
}

TEST_F(JogGeneratorTest, JogPacketOverwritesAPendingResend) {
  Fake().shortWrites = {5};
  SendJogPacket(core().motion);
  ASSERT_TRUE(dev().resendPending);
  Load(1, 7.0, 7, 7.0);
  SendJogPacket(core().motion);
  ASSERT_EQ(Writes(), 2u);
  EXPECT_EQ(LastWrite().size(), 275u);
  EXPECT_EQ(AxisSteps(LastWrite(), 1), std::vector<int32_t>(25, 7));
  EXPECT_FALSE(dev().resendPending);
}

TEST_F(JogGeneratorTest, SlicesAboveTwelveBitsWrapOnTheWireButNotInThePosition) {
  jog().jogSpeed[0] = 2100.0;
  jog().jogDirection[0] = 1;
  SendJogPacket(core().motion);
  EXPECT_EQ(AxisSteps(LastWrite(), 0), std::vector<int32_t>(25, 2100 - 4096));
  EXPECT_EQ(Position(0), 25 * 2100);
}

}  // namespace
}  // namespace qmx::test
