// The sequence machine's frame: an emergency abandons whatever sequence
// runs and touches nothing else; the jog state ends once X to B rest, and
// every jog end resets the handwheel speed and may press button 305.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "motion/motion.h"
#include "support/motion_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

class SequenceTest : public MotionFixture {
 protected:
  SequenceTest() {
    Connect();
    PrepareAllSequences(-50.0);
  }
  // A jog state whose X to B are at rest and whose end words are set.
  void JogAtRest() {
    core().motion.state.motionState = state::kJog;
    for (int i = 0; i < 6; ++i) h().SetAt(f::axisJogging, i, 1);
    h().Set(f::motionEndWordA, 0x55);
    h().Set(f::motionEndWordB, 0x66);
    h().Set(f::cardBusy, 0);
    h().Set(f::positionsChanged, 0);
    core().link.mpgSpeed = 33;
    core().link.mpgRawSpeed = 44;
  }
  JogGenerator& jog() { return core().motion.state.jog; }
};

TEST_F(SequenceTest, JogStateEndsWhenXToBRestEvenIfCStillMoves) {
  JogAtRest();
  jog().jogTargetSpeed[5] = 4;
  jog().jogSpeed[5] = 4.0;
  Steps(1);
  EXPECT_EQ(Writes(), 1u);  // the packet goes out first
  EXPECT_EQ(State(), state::kIdle);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h().Get(f::axisJogging, i), 0) << "axis " << i;
  EXPECT_EQ(h().Get(f::axisJogging, 5), 1);
  EXPECT_EQ(jog().jogSpeed[5], 4.0);
  EXPECT_EQ(h().Get(f::motionEndWordA), 0);
  EXPECT_EQ(h().Get(f::motionEndWordB), 0);
  EXPECT_EQ(h().Get(f::cardBusy), 1);
  EXPECT_EQ(h().Get(f::positionsChanged), 1);
  EXPECT_EQ(core().link.mpgSpeed, 0);
  EXPECT_EQ(core().link.mpgRawSpeed, 0);
}

TEST_F(SequenceTest, JogStateLastsWhileAnyOfXToBHasSpeed) {
  for (int axis = 0; axis < 5; ++axis) {
    SCOPED_TRACE(axis);
    JogAtRest();
    h().SetAt(f::axisJogging, axis, 0);  // holds its speed: no ramp
    jog().jogSpeed[axis] = 0.25;         // too slow to make a step
    Steps(1);
    EXPECT_EQ(State(), state::kJog);
    EXPECT_EQ(h().Get(f::axisJogging, (axis + 1) % 5), 1);
    EXPECT_EQ(h().Get(f::motionEndWordA), 0x55);
    EXPECT_EQ(core().link.mpgSpeed, 33);
    jog().jogSpeed[axis] = 0.0;
  }
  EXPECT_EQ(Writes(), 5u);
}

TEST_F(SequenceTest, JogEndPressesButton305OnlyInHandwheelOperationWithLed57) {
  struct Case {
    bool led;
    int32_t mode;
    bool pressed;
  };
  for (const Case c : {Case{true, 1, true}, Case{true, 0, false}, Case{false, 1, false},
                       Case{false, 0, false}, Case{true, -1, true}}) {
    SCOPED_TRACE(testing::Message() << "LED 57 " << c.led << " mode " << c.mode);
    Callbacks().buttons.clear();
    Callbacks().leds[57] = c.led;
    core().settings.mpgOperationMode = c.mode;
    JogAtRest();
    Steps(1);
    ASSERT_EQ(State(), state::kIdle);
    EXPECT_EQ(Callbacks().buttons, c.pressed ? std::vector<int32_t>{305} : std::vector<int32_t>{});
    EXPECT_EQ(core().link.mpgSpeed, 0);
    EXPECT_EQ(core().link.mpgRawSpeed, 0);
  }
}

// A homing switches off the limit checks and the soft limits; however it
// ends, they come back, so that nothing is left unguarded.
TEST_F(SequenceTest, EveryEarlyEndOfAHomingGivesItsGuardsBack) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case ends[] = {
      {"emergency",
       [&] {
         h().Set(f::emergency, 1);
         Steps(1);
       }},
      {"reset", [&] { core().Reset(); }},
      {"link lost", [&] { EndHomingOnLinkLoss(core().motion); }},
  };
  for (const Case& c : ends) {
    for (int32_t s : {state::kHomeSeek, state::kHomeBrake, state::kHomeBackOff}) {
      for (uint8_t softLimits : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(std::string(c.name) + " in state " + std::to_string(s) + ", soft limits " +
                     std::to_string(softLimits));
        core().Reset();
        h().Set(f::emergency, 0);
        h().Set(f::softLimitsOn, softLimits);
        StartHoming(core().motion, 1);
        Steps(1);
        core().motion.state.motionState = s;
        ASSERT_TRUE(core().motion.state.limitsSuppressed);
        ASSERT_EQ(h().Get(f::softLimitsOn), 0);
        c.end();
        EXPECT_EQ(State(), state::kIdle);
        EXPECT_FALSE(core().motion.state.limitsSuppressed);
        EXPECT_EQ(h().Get(f::softLimitsOn), softLimits);
        EXPECT_EQ(h().Get(f::homingActive), 0);
        EXPECT_EQ(h().Get(f::axisHoming, 1), 0);
      }
    }
  }
}

TEST_F(SequenceTest, EmergencyEndsEverySequenceAndChangesNothingElse) {
  struct Case {
    const char* name;
    std::function<void()> start;
    int32_t state;
  };
  const auto probeUntil = [&](int contactCycles) {
    Probe(core().motion);
    Steps(1);
    SetInput(f::kProbeSignal, true);
    Steps(contactCycles);
  };
  // A homing's own guards come back too (the test above).
  const Case cases[] = {
      {"dwell", [&] { DoDwell(core().motion, 0.1); }, state::kDwell},
      {"probe move", [&] { probeUntil(0); }, state::kProbeMove},
      {"probe wait", [&] { probeUntil(3); }, state::kProbeWait},
      {"probe correction due", [&] { probeUntil(6); }, state::kProbeWait},
      {"probe publish", [&] { probeUntil(8); }, state::kProbePublish},
      {"jog",
       [&] {
         JogOn(core().motion, 0, 0, 0.0);
         Steps(1);
       },
       state::kJog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core().Reset();
    SetInput(f::kProbeSignal, false);
    h().Set(f::emergency, 0);
    c.start();
    ASSERT_EQ(State(), c.state);
    platform_.ticks += 1000;  // a dwell would be over by now
    h().Set(f::emergency, 1);
    Snapshot expected = Take();
    expected.motionState = state::kIdle;
    if (c.state == state::kDwell) {  // the dwell has ended: its flag drops
      const int32_t off = 0;
      std::memcpy(expected.motion.data() + f::dwellActive.offset, &off, sizeof off);
    }
    Steps(1);
    ExpectSame(expected, Take());
    expected = Take();
    Steps(1);  // and stays idle without doing anything
    ExpectSame(expected, Take());
  }
}

}  // namespace
}  // namespace qmx::test
