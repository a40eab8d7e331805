// JogOn and JogOff: speed and ramp conversion into generator units, the
// ordinary, percentage and handwheel paths, refusals, and a jog's life
// from JogOn through JogOff to rest.
#include <gtest/gtest.h>

#include <functional>

#include "motion/motion.h"
#include "support/motion_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

constexpr char kEmergencyMessage[] = "Emergency! Jog operation can not be!";

class JogCommandTest : public MotionFixture {
 protected:
  // X: 50 units/s at 200 steps per unit, acceleration 100; jog rate 20 %.
  JogCommandTest() {
    Connect();
    h().Set(f::jogAllowed, 1);
    for (int i = 0; i < 6; ++i) {
      h().SetAt(f::axisEnabled, i, 1);
      Tune(i, 50, 200, 100);
    }
    h().Set(f::jogRatePercent, 20.0);
  }
  void HandwheelMode(bool led, int32_t operationMode) {
    Callbacks().leds[57] = led;
    core().settings.mpgOperationMode = operationMode;
  }
  // Values a JogOn must not touch unless it loads the axis.
  void FillGenerator() {
    JogGenerator& g = core().motion.state.jog;
    for (int i = 0; i < 6; ++i) {
      g.jogTargetSpeed[i] = 70 + i;
      g.jogAccelStep[i] = 0.5 + i;
      g.jogDirection[i] = i % 2 ? 1 : -1;
      g.jogRampSteps[i] = 90 + i;
      g.sliceSteps[i] = 10 + i;
      h().SetAt(f::axisJogging, i, 1);
    }
  }
  JogGenerator& jog() { return core().motion.state.jog; }
};

TEST_F(JogCommandTest, JogOnConvertsSpeedAndAccelerationIntoSliceUnits) {
  struct Case {
    const char* name;
    double speed, percent;
    uint8_t bypass;
    double acceleration;
    int32_t target;
    double accelStep;
  };
  const Case cases[] = {
      {"default speed at the jog rate", 0.0, 20, 0, 100, 8, 1.0},
      {"speed from the host, no percentage", 25.0, 20, 0, 100, 20, 1.0},
      {"host speed with a zero jog rate", 25.0, 0, 0, 100, 20, 1.0},
      {"percentage bypassed", 0.0, 20, 1, 100, 40, 1.0},
      {"zero jog rate", 0.0, 0, 0, 100, 0, 1.0},
      {"ramp above one step", 0.0, 20, 0, 1000, 8, 3.2},
      {"ramp keeps its fraction", 0.0, 20, 0, 2000, 8, 6.4},
      {"a step per slice", 1.25, 20, 0, 100, 1, 1.0},
      {"below a step per slice", 1.2, 20, 0, 100, 0, 1.0},
      {"fast", 1000.0, 20, 0, 100, 800, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillGenerator();
    core().motion.state.motionState = state::kIdle;
    h().Set(f::jogRatePercent, c.percent);
    bypass_ = c.bypass;
    h().SetAt(f::acceleration, 0, c.acceleration);
    JogOn(core().motion, 0, 0, c.speed);
    EXPECT_EQ(jog().jogTargetSpeed[0], c.target);
    EXPECT_DOUBLE_EQ(jog().jogAccelStep[0], c.accelStep);
    EXPECT_EQ(jog().jogSpeed[0], 0.0);
    EXPECT_EQ(jog().jogRampSteps[0], 0);
    EXPECT_EQ(jog().sliceSteps[0], 0);
    EXPECT_EQ(jog().jogDirection[0], 1);
    EXPECT_EQ(h().Get(f::axisJogging, 0), 1);
    EXPECT_EQ(State(), state::kJog);
    // The other axes keep what they had.
    EXPECT_EQ(jog().jogTargetSpeed[1], 71);
    EXPECT_EQ(jog().jogRampSteps[1], 91);
  }
}

TEST_F(JogCommandTest, RampStepIsRaisedToOneWhenTheTuningGivesNone) {
  for (const double maxVelocity : {0.0, 0.001}) {  // m is 0 either way
    SCOPED_TRACE(maxVelocity);
    h().SetAt(f::maxVelocity, 0, maxVelocity);
    JogOn(core().motion, 0, 0, 10.0);
    EXPECT_EQ(jog().jogAccelStep[0], 1.0);
    EXPECT_EQ(jog().jogTargetSpeed[0], 8);
  }
  h().SetAt(f::maxVelocity, 0, 50.0);
  h().SetAt(f::acceleration, 0, 0.0);
  JogOn(core().motion, 0, 0, 10.0);
  EXPECT_EQ(jog().jogAccelStep[0], 1.0);
}

TEST_F(JogCommandTest, DirectionAndAxisAreTakenFromTheLowSixteenBits) {
  struct Case {
    int32_t axis, direction;
    int jogged;
    int16_t sign;
  };
  const Case cases[] = {
      {0, 0, 0, 1},       {0, 1, 0, -1},         {0, -1, 0, -1},
      {0, 0x10000, 0, 1}, {0, 0x7FFF0000, 0, 1}, {0, 0x18000, 0, -1},
      {2, 5, 2, -1},      {0x10002, 0, 2, 1},    {0x50005, 0, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "axis 0x" << std::hex << c.axis << " direction 0x" << c.direction);
    jog() = JogGenerator{};
    for (int i = 0; i < 6; ++i) h().SetAt(f::axisJogging, i, 0);
    JogOn(core().motion, c.axis, c.direction, 0.0);
    EXPECT_EQ(h().Get(f::axisJogging, c.jogged), 1);
    EXPECT_EQ(jog().jogDirection[c.jogged], c.sign);
    EXPECT_EQ(jog().jogTargetSpeed[c.jogged], 8);
  }
}

TEST_F(JogCommandTest, AxisOutsideTheTablesChangesNothing) {
  FillGenerator();
  for (const int32_t axis : {6, 7, -1, 0xFFFF, 0x8000, 100, 0x10006}) {
    SCOPED_TRACE(axis);
    const Snapshot before = Take();
    JogOn(core().motion, axis, 0, 0.0);
    JogOff(core().motion, axis);
    ExpectSame(before, Take());
  }
}

TEST_F(JogCommandTest, RefusedJogsLeaveEverythingElseAlone) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool clearsJogging;
    bool message;
  };
  const Case cases[] = {
      {"card not connected", [&] { core().link.cardConnected = false; }, false, false},
      {"jogging not allowed", [&] { h().Set(f::jogAllowed, 0); }, false, false},
      {"disabled axis without a card",
       [&] {
         core().link.cardConnected = false;
         h().SetAt(f::axisEnabled, 0, 0);
       },
       false, false},
      {"axis disabled", [&] { h().SetAt(f::axisEnabled, 0, 0); }, true, false},
      {"disabled axis in an emergency",
       [&] {
         h().SetAt(f::axisEnabled, 0, 0);
         h().Set(f::emergency, 1);
       },
       true, false},
      {"emergency", [&] { h().Set(f::emergency, 1); }, false, true},
      {"emergency while homing",
       [&] {
         h().Set(f::emergency, 1);
         h().Set(f::homingActive, 1);
       },
       false, true},
      {"homing", [&] { h().Set(f::homingActive, 1); }, false, false},
      {"trajectory queued",
       [&] {
         h().Set(f::trajReadIndex, 3);
         h().Set(f::trajWriteIndex, 5);
       },
       false, false},
      {"ordinary jog, axis still moving", [&] { jog().jogSpeed[0] = 0.5; }, false, false},
      {"percentage jog, axis still moving",
       [&] {
         HandwheelMode(true, 0);
         Callbacks().dros[124] = 100;
         jog().jogSpeed[0] = 0.5;
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core().link.cardConnected = true;
    h().Set(f::jogAllowed, 1);
    h().SetAt(f::axisEnabled, 0, 1);
    h().Set(f::emergency, 0);
    h().Set(f::homingActive, 0);
    h().Set(f::trajReadIndex, 0);
    h().Set(f::trajWriteIndex, 0);
    HandwheelMode(false, 0);
    FillGenerator();
    jog().jogSpeed[0] = 0.0;
    PostHostMessage(core().link, "");
    core().motion.state.motionState = state::kIdle;
    c.setup();

    Snapshot expected = Take();
    if (c.clearsJogging) expected.motion[f::axisJogging.At(0)] = 0;
    if (c.message) expected.message = kEmergencyMessage;
    JogOn(core().motion, 0, 0, 0.0);
    ExpectSame(expected, Take());
  }
}

TEST_F(JogCommandTest, PercentageJogScalesTheJogSpeedByDro124) {
  HandwheelMode(true, 0);
  struct Case {
    double percent;
    int32_t target;
  };
  for (const Case c : {Case{50, 4}, Case{30, 2}, Case{100, 8}, Case{12.5, 1}, Case{250, 20},
                       Case{0, 0}, Case{10, 0}, Case{-50, 0}}) {
    SCOPED_TRACE(c.percent);
    Callbacks().dros[124] = c.percent;
    Callbacks().dros[828] = 0.01;  // not used on this path
    FillGenerator();
    jog().jogSpeed[0] = 0.0;
    JogOn(core().motion, 0, 0, 0.0);
    EXPECT_EQ(jog().jogTargetSpeed[0], c.target);
    EXPECT_EQ(jog().jogSpeed[0], 0.0);
    EXPECT_EQ(jog().jogRampSteps[0], 0);
    EXPECT_EQ(State(), state::kJog);
  }
}

TEST_F(JogCommandTest, NegativePercentageMovesNothingInsteadOfBackwards) {
  HandwheelMode(true, 0);
  Callbacks().dros[124] = -100;
  JogOn(core().motion, 1, 0, 0.0);
  Steps(3);
  EXPECT_EQ(Position(1), 0);
  EXPECT_GE(jog().jogSpeed[1], 0.0);
  EXPECT_EQ(State(), state::kIdle);
}

TEST_F(JogCommandTest, PercentageJogAtZeroEndsWithTheFirstPacket) {
  HandwheelMode(true, 0);
  Callbacks().dros[124] = 0;
  JogOn(core().motion, 1, 0, 0.0);
  ASSERT_EQ(State(), state::kJog);
  Steps(1);
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(State(), state::kIdle);
  EXPECT_EQ(Position(1), 0);
}

TEST_F(JogCommandTest, HandwheelJogScalesByStepSizeAndHandwheelSpeed) {
  HandwheelMode(true, 1);
  struct Case {
    double stepSize;
    int32_t mpgSpeed, target;
  };
  // Speed 125 units/s at 200 steps per unit: 100 steps per slice.
  const Case cases[] = {
      {0.01, 50, 15}, {0.01, 0, 1},    {0.001, 100, 4},  {0.1, 50, 30},
      {1.0, 50, 40},  {0.005, 400, 4}, {0.0019, 100, 4}, {0.0009, 400, 4},
      {2.0, 400, 4},  {0.1, 1, 1},     {0.0, 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.stepSize << " mpgSpeed " << c.mpgSpeed);
    Callbacks().dros[828] = c.stepSize;
    Callbacks().dros[124] = 0;  // not used on this path
    core().link.mpgSpeed = c.mpgSpeed;
    JogOn(core().motion, 0, 0, 125.0);
    EXPECT_EQ(jog().jogTargetSpeed[0], c.target);
    EXPECT_EQ(State(), state::kJog);
  }
}

TEST_F(JogCommandTest, HandwheelJogRetargetsAMovingAxisFromItsPresentSpeed) {
  HandwheelMode(true, 1);
  Callbacks().dros[828] = 0.01;
  core().link.mpgSpeed = 50;
  FillGenerator();
  jog().jogSpeed[0] = 7.5;
  core().motion.state.motionState = state::kJog;
  JogOn(core().motion, 0, 1, 125.0);
  EXPECT_EQ(jog().jogTargetSpeed[0], 15);
  EXPECT_EQ(jog().jogSpeed[0], 7.5);
  EXPECT_EQ(jog().jogRampSteps[0], 0);
  EXPECT_EQ(jog().sliceSteps[0], 0);
  EXPECT_EQ(jog().jogAccelStep[0], 1.0);
  EXPECT_EQ(jog().jogDirection[0], -1);
  EXPECT_EQ(State(), state::kJog);
}

TEST_F(JogCommandTest, JogRunsToRestAfterJogOffAndOnlyThenTakesANewJogOn) {
  JogOn(core().motion, 0, 0, 0.0);  // 8 steps per slice, ramp 1
  Steps(1);
  EXPECT_EQ(AxisSteps(LastWrite(), 0), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8,
                                                             8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}));
  EXPECT_EQ(Position(0), 36 + 17 * 8);

  JogOff(core().motion, 0);
  JogOn(core().motion, 0, 1, 0.0);  // still moving: ignored
  EXPECT_EQ(jog().jogTargetSpeed[0], 0);
  EXPECT_EQ(jog().jogDirection[0], 1);

  Steps(1);
  std::vector<int32_t> braking = {7, 6, 5, 4, 3, 2, 1};
  braking.resize(25, 0);
  EXPECT_EQ(AxisSteps(LastWrite(), 0), braking);
  EXPECT_EQ(Position(0), 200);
  EXPECT_EQ(State(), state::kIdle);
  EXPECT_EQ(h().Get(f::axisJogging, 0), 0);

  JogOn(core().motion, 0, 1, 0.0);
  EXPECT_EQ(State(), state::kJog);
  EXPECT_EQ(jog().jogTargetSpeed[0], 8);
  EXPECT_EQ(jog().jogDirection[0], -1);
}

TEST_F(JogCommandTest, SecondAxisJoinsARunningJog) {
  JogOn(core().motion, 0, 0, 0.0);
  Steps(1);
  JogOn(core().motion, 1, 1, 0.0);
  EXPECT_EQ(State(), state::kJog);
  EXPECT_EQ(jog().jogSpeed[0], 8.0);
  EXPECT_EQ(jog().jogTargetSpeed[0], 8);
  Steps(1);
  const std::vector<SliceCounts> slices = ReadMotionPacket(LastWrite());
  EXPECT_EQ(slices.front(), (SliceCounts{8, -1, 0, 0}));
  EXPECT_EQ(slices.back(), (SliceCounts{8, -8, 0, 0}));
}

TEST_F(JogCommandTest, JogOnAbandonsADwellOrAProbe) {
  for (const int32_t s :
       {state::kDwell, state::kProbeMove, state::kProbeWait, state::kProbePublish}) {
    SCOPED_TRACE(s);
    core().motion.state.motionState = s;
    JogOn(core().motion, 0, 0, 0.0);
    EXPECT_EQ(State(), state::kJog);
  }
}

TEST_F(JogCommandTest, JogOffOnlyZeroesTheTargetAndNeedsNoCard) {
  core().link.cardConnected = false;
  FillGenerator();
  Snapshot expected = Take();
  expected.jog.jogTargetSpeed[2] = 0;
  JogOff(core().motion, 0x10002);
  ExpectSame(expected, Take());
}

}  // namespace
}  // namespace qmx::test
