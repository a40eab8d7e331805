// Homing: StartHoming's speed, ramp and direction set-up, the seek, brake,
// back-off and finish states with their effects on the host's flags, and
// the conditions under which a homing is refused.
#include <gtest/gtest.h>

#include "motion/motion.h"
#include "support/motion_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

constexpr int kY = 1;
const size_t kYHome = f::HomeSignal(kY);  // input signal 5

class HomingTest : public MotionFixture {
 protected:
  // Y: 50 units/s at 200 steps per unit (40 steps per slice), homing at
  // 50 % = 20 steps per slice, acceleration 1000 (3.2 steps per slice per
  // slice, 3 after truncation), towards decreasing positions.
  HomingTest() {
    Connect();
    Tune(kY, 50, 200, 1000);
    h().SetAt(f::homeSpeedPercent, kY, 50);
    h().SetAt(f::homeNegative, kY, 1);
    h().SetAt(f::homeStepPosition, kY, -1234);
    h().Set(f::softLimitsOn, 1);
  }
  JogGenerator& jog() { return core().motion.state.jog; }
};

TEST_F(HomingTest, StartHomingLoadsTheAxisAndEntersTheSeek) {
  jog().jogSpeed[kY] = 3.0;
  jog().sliceSteps[kY] = 5;
  StartHoming(core().motion, kY);
  EXPECT_EQ(State(), state::kHomeSeek);
  EXPECT_EQ(core().motion.state.homingAxis, kY);
  EXPECT_TRUE(core().motion.state.limitsSuppressed);
  EXPECT_EQ(h().Get(f::axisHoming, kY), 1);
  EXPECT_EQ(core().motion.state.homeSpeed, 20);
  EXPECT_EQ(h().Get(f::softLimitsOn), 0);
  EXPECT_EQ(h().Get(f::axisJogging, kY), 1);
  EXPECT_EQ(jog().jogAccelStep[kY], 3.0);
  EXPECT_EQ(jog().jogTargetSpeed[kY], 20);
  EXPECT_EQ(jog().jogSpeed[kY], 0.0);
  EXPECT_EQ(jog().sliceSteps[kY], 0);
  EXPECT_EQ(h().Get(f::homingActive), 1);
  EXPECT_EQ(Writes(), 0u);
  for (int i = 0; i < 6; ++i) {
    if (i == kY) continue;
    EXPECT_EQ(h().Get(f::axisJogging, i), 0) << "axis " << i;
    EXPECT_EQ(h().Get(f::axisHoming, i), 0) << "axis " << i;
    EXPECT_EQ(jog().jogTargetSpeed[i], 0) << "axis " << i;
  }
}

TEST_F(HomingTest, HomingSpeedAndRampAreTruncatedAndAtLeastOne) {
  struct Case {
    const char* name;
    double maxVelocity, stepsPerUnit;
    int32_t percent;
    double acceleration;
    int32_t speed;
    double ramp;
  };
  const Case cases[] = {
      {"ramp 3.2 truncated", 50, 200, 50, 1000, 20, 3},
      {"ramp 4.8 truncated", 50, 200, 50, 1500, 20, 4},
      {"ramp 0.32 raised", 50, 200, 50, 100, 20, 1},
      {"full speed, ramp 6.4", 50, 200, 100, 2000, 40, 6},
      {"speed 0.4 raised", 50, 200, 1, 1000, 1, 3},
      {"percent 0", 50, 200, 0, 1000, 1, 3},
      {"slower axis", 12.5, 200, 50, 1000, 5, 3},
      {"zero velocity", 0, 200, 50, 1000, 1, 1},
      {"zero acceleration", 50, 200, 50, 0, 20, 1},
      {"zero steps per unit", 50, 0, 50, 1000, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core().motion.state.motionState = state::kIdle;
    Tune(kY, c.maxVelocity, c.stepsPerUnit, c.acceleration);
    h().SetAt(f::homeSpeedPercent, kY, c.percent);
    StartHoming(core().motion, kY);
    EXPECT_EQ(core().motion.state.homeSpeed, c.speed);
    EXPECT_EQ(jog().jogTargetSpeed[kY], c.speed);
    EXPECT_EQ(jog().jogAccelStep[kY], c.ramp);
  }
}

TEST_F(HomingTest, HomingOneAxisRewritesTheDirectionsOfAllSix) {
  const uint8_t negative[6] = {1, 0, 1, 0, 1, 0};
  for (int i = 0; i < 6; ++i) {
    h().SetAt(f::homeNegative, i, negative[i]);
    jog().jogDirection[i] = negative[i] ? 1 : -1;
  }
  StartHoming(core().motion, 4);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(jog().jogDirection[i], negative[i] ? -1 : 1) << i;
}

TEST_F(HomingTest, HomingSeeksBrakesBacksOffAndFinishes) {
  h().SetAt(f::axisStepPosition, kY, 0);
  h().Set(f::motionEndWordA, 9);
  h().Set(f::motionEndWordB, 9);
  StartHoming(core().motion, kY);

  // Seek: one packet per cycle while the switch is open.
  Steps(1);
  ASSERT_EQ(Writes(), 1u);
  std::vector<int32_t> seek = {-3, -6, -9, -12, -15, -18};
  seek.resize(25, -20);
  EXPECT_EQ(AxisSteps(LastWrite(), kY), seek);
  EXPECT_EQ(Position(kY), -443);
  EXPECT_EQ(State(), state::kHomeSeek);

  // The switch closes: target 0, and no packet in this cycle.
  SetInput(kYHome, true);
  Steps(1);
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(State(), state::kHomeBrake);
  EXPECT_EQ(jog().jogTargetSpeed[kY], 0);
  EXPECT_EQ(jog().jogSpeed[kY], 20.0);

  // Brake: packets until the speed is exactly 0.
  Steps(1);
  ASSERT_EQ(Writes(), 2u);
  std::vector<int32_t> brake = {-17, -14, -11, -8, -5, -2};
  brake.resize(25, 0);
  EXPECT_EQ(AxisSteps(LastWrite(), kY), brake);
  EXPECT_EQ(Position(kY), -500);
  EXPECT_EQ(State(), state::kHomeBrake);
  EXPECT_EQ(jog().jogSpeed[kY], 0.0);

  // At rest: the back-off starts in the same cycle, reversed, at a tenth.
  Steps(1);
  ASSERT_EQ(Writes(), 3u);
  EXPECT_EQ(State(), state::kHomeBackOff);
  EXPECT_EQ(jog().jogDirection[kY], 1);
  EXPECT_EQ(jog().jogTargetSpeed[kY], 2);
  EXPECT_EQ(AxisSteps(LastWrite(), kY), std::vector<int32_t>(25, 2));
  EXPECT_EQ(Position(kY), -450);
  EXPECT_EQ(core().motion.state.sequenceModeBits, 0);

  // Backing off the closed switch: mode bits 5.
  Steps(1);
  ASSERT_EQ(Writes(), 4u);
  EXPECT_EQ(core().motion.state.sequenceModeBits, 5);
  EXPECT_EQ(Position(kY), -400);
  EXPECT_EQ(State(), state::kHomeBackOff);

  // The switch opens: the axis stops at once, no packet.
  SetInput(kYHome, false);
  Steps(1);
  EXPECT_EQ(Writes(), 4u);
  EXPECT_EQ(State(), state::kHomeFinish);
  EXPECT_EQ(jog().jogSpeed[kY], 0.0);
  EXPECT_EQ(jog().jogTargetSpeed[kY], 0);
  EXPECT_EQ(jog().sliceSteps[kY], 0);
  EXPECT_EQ(h().Get(f::axisJogging, kY), 0);
  EXPECT_EQ(core().motion.state.sequenceModeBits, 5);
  EXPECT_EQ(h().Get(f::homingActive), 1);
  EXPECT_TRUE(core().motion.state.limitsSuppressed);
  EXPECT_EQ(h().Get(f::softLimitsOn), 0);

  h().Set(f::cardBusy, 0);
  h().Set(f::positionsChanged, 0);
  Steps(1);
  EXPECT_EQ(Writes(), 4u);
  EXPECT_EQ(State(), state::kIdle);
  EXPECT_EQ(Position(kY), -1234);
  EXPECT_EQ(h().Get(f::axisReferenced, kY), 1);
  EXPECT_EQ(h().Get(f::axisHoming, kY), 0);
  EXPECT_EQ(h().Get(f::homingActive), 0);
  EXPECT_EQ(h().Get(f::motionEndWordA), 0);
  EXPECT_EQ(h().Get(f::motionEndWordB), 0);
  EXPECT_EQ(h().Get(f::cardBusy), 1);
  EXPECT_EQ(h().Get(f::positionsChanged), 1);
  EXPECT_EQ(h().Get(f::softLimitsOn), 1);
  EXPECT_FALSE(core().motion.state.limitsSuppressed);
  EXPECT_EQ(core().motion.state.sequenceModeBits, 0);
}

TEST_F(HomingTest, HomeInputAlreadyActiveStartsTheBackOffInTheSecondCycle) {
  h().SetAt(f::axisStepPosition, kY, 0);
  SetInput(kYHome, true);
  StartHoming(core().motion, kY);
  Steps(1);
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(State(), state::kHomeBrake);
  Steps(1);
  ASSERT_EQ(Writes(), 1u);
  EXPECT_EQ(State(), state::kHomeBackOff);
  EXPECT_EQ(AxisSteps(LastWrite(), kY), std::vector<int32_t>(25, 2));  // away from the switch
  Steps(2);
  EXPECT_EQ(Writes(), 3u);
  EXPECT_EQ(Position(kY), 150);
  SetInput(kYHome, false);
  Steps(2);
  EXPECT_EQ(State(), state::kIdle);
  EXPECT_EQ(Position(kY), -1234);
}

TEST_F(HomingTest, BackOffRunsAtATenthOfTheHomingSpeedAndAtLeastOne) {
  struct Case {
    int32_t homeSpeed, backOff;
  };
  for (const Case c : {Case{5, 1}, Case{25, 2}, Case{1, 1}, Case{10, 1}, Case{19, 1}, Case{20, 2},
                       Case{105, 10}}) {
    SCOPED_TRACE(c.homeSpeed);
    core().motion.state.motionState = state::kIdle;
    StartHoming(core().motion, kY);
    core().motion.state.homeSpeed = c.homeSpeed;
    core().motion.state.motionState = state::kHomeBrake;
    SetInput(kYHome, true);
    Steps(1);
    EXPECT_EQ(State(), state::kHomeBackOff);
    EXPECT_EQ(jog().jogTargetSpeed[kY], c.backOff);
  }
}

TEST_F(HomingTest, OpeningSwitchStopsTheBackOffWithoutARamp) {
  StartHoming(core().motion, kY);
  core().motion.state.motionState = state::kHomeBackOff;
  jog().jogSpeed[kY] = 2.0;
  jog().jogTargetSpeed[kY] = 2;
  jog().sliceSteps[kY] = 2;
  SetInput(kYHome, false);
  Steps(1);
  EXPECT_EQ(State(), state::kHomeFinish);
  EXPECT_EQ(jog().jogSpeed[kY], 0.0);
  EXPECT_EQ(jog().jogTargetSpeed[kY], 0);
  EXPECT_EQ(jog().sliceSteps[kY], 0);
  EXPECT_EQ(h().Get(f::axisJogging, kY), 0);
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(HomingTest, FinishTouchesOnlyTheHomedAxis) {
  for (int i = 0; i < 6; ++i) h().SetAt(f::axisStepPosition, i, 100 + i);
  h().SetAt(f::homeStepPosition, 0, 5);
  StartHoming(core().motion, kY);
  core().motion.state.motionState = state::kHomeFinish;
  Steps(1);
  for (int i = 0; i < 6; ++i) {
    if (i == kY) continue;
    EXPECT_EQ(Position(i), 100 + i) << "axis " << i;
    EXPECT_EQ(h().Get(f::axisReferenced, i), 0) << "axis " << i;
  }
  EXPECT_EQ(Position(kY), -1234);
  // Referenced stays set; a later homing of another axis leaves it.
  StartHoming(core().motion, 0);
  core().motion.state.motionState = state::kHomeFinish;
  Steps(1);
  EXPECT_EQ(h().Get(f::axisReferenced, kY), 1);
  EXPECT_EQ(h().Get(f::axisReferenced, 0), 1);
  EXPECT_EQ(Position(0), 5);
}

TEST_F(HomingTest, AxisWithoutVelocityOrAccelerationStillHomes) {
  // X: no velocity; Z: no acceleration. Both move towards their switch.
  Tune(0, 0, 200, 1000);
  Tune(2, 50, 200, 0);
  h().SetAt(f::homeSpeedPercent, 2, 50);
  for (const int axis : {0, 2}) {
    SCOPED_TRACE(axis);
    Fake().Reset();
    core().motion.state.motionState = state::kIdle;
    h().SetAt(f::axisStepPosition, axis, 0);
    StartHoming(core().motion, axis);
    Steps(1);
    EXPECT_GT(Position(axis), 0);
    SetInput(f::HomeSignal(axis), true);
    Steps(30);
    SetInput(f::HomeSignal(axis), false);
    Steps(2);
    EXPECT_EQ(State(), state::kIdle);
    EXPECT_EQ(h().Get(f::axisReferenced, axis), 1);
  }
}

TEST_F(HomingTest, HomeIsRefusedWhileASequenceRunsOrTheHostIsOffline) {
  struct Case {
    int32_t state;
    uint8_t offline;
    int32_t axis;
  };
  const Case cases[] = {
      {state::kHomeSeek, 0, kY},   {state::kHomeBrake, 0, kY},    {state::kHomeBackOff, 0, kY},
      {state::kHomeFinish, 0, kY}, {state::kDwell, 0, kY},        {state::kProbeMove, 0, kY},
      {state::kProbeWait, 0, kY},  {state::kProbePublish, 0, kY}, {state::kJog, 0, kY},
      {state::kIdle, 1, kY},       {state::kIdle, 0, 6},          {state::kIdle, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "state " << c.state << " offline " << int(c.offline) << " axis " << c.axis);
    core().motion.state.motionState = c.state;
    h().Set(f::hostOffline, c.offline);
    const Snapshot before = Take();
    StartHoming(core().motion, c.axis);
    ExpectSame(before, Take());
  }
}

TEST_F(HomingTest, HomeDoesNotAskWhetherTheAxisIsEnabled) {
  h().SetAt(f::axisEnabled, kY, 0);
  StartHoming(core().motion, kY);
  EXPECT_EQ(State(), state::kHomeSeek);
}

}  // namespace
}  // namespace qmx::test
