// Dwell and Reset: the dwell length in seconds or milliseconds, its end
// against the wrapping tick count, and Reset's effect on every sequence,
// the jog generator and the host's flags, with and without a card.
#include <gtest/gtest.h>

#include <functional>

#include "motion/motion.h"
#include "support/motion_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

constexpr char kNoCardMessage[] =
    "\xC3\xBB\xD3\xD0\xC1\xAC\xBD\xD3\xBF\xA8\xA3\xAC\xBB\xF2\xBF\xA8\xC3\xBB\xD3\xD0\xBD\xD3"
    "\xC9\xCF\xB5\xE7\xD4\xB4";

class DwellResetTest : public MotionFixture {
 protected:
  DwellResetTest() {
    Connect();
    platform_.ticks = 5000;
  }
  // Every generator entry and host flag that Reset is expected to clear.
  void DirtyEverything() {
    JogGenerator& g = core().motion.state.jog;
    for (int i = 0; i < 6; ++i) {
      h().SetAt(f::axisJogging, i, 1);
      h().SetAt(f::axisResetByte, i, 1);
      g.jogSpeed[i] = 3.5 + i;
      g.jogTargetSpeed[i] = 7 + i;
      g.jogAccelStep[i] = 1.5;
      g.sliceSteps[i] = 2 + i;
      g.jogRampSteps[i] = 40 + i;
      g.jogDirection[i] = i % 2 ? -1 : 1;
    }
    h().Set(f::motionEndWordA, 11);
    h().Set(f::motionEndWordB, 12);
    h().Set(f::homingActive, 1);
    h().Set(f::positionsChanged, 0);
    core().motion.state.sequenceModeBits = 3;
    core().signals.spindlePwm = 200;
    core().link.mpgSpeed = 30;
    core().link.mpgRawSpeed = 40;
  }
  void CardAt(double x, double y, double z, double a) {
    dev().cardPosition[0] = x;
    dev().cardPosition[1] = y;
    dev().cardPosition[2] = z;
    dev().cardPosition[3] = a;
  }
  void ProbeStartAt(double x, double y, double z) {
    core().motion.state.probeStartPosition[0] = x;
    core().motion.state.probeStartPosition[1] = y;
    core().motion.state.probeStartPosition[2] = z;
  }
};

TEST_F(DwellResetTest, DwellTimeIsTruncatedToMilliseconds) {
  struct Case {
    uint8_t inMilliseconds;
    double time;
    int32_t ms;
  };
  const Case cases[] = {
      {0, 1.5, 1500},    {1, 250, 250},    {0, 0.0005, 0}, {1, 250.9, 250},
      {0, 2.0009, 2000}, {0, -0.0019, -1}, {1, -3.7, -3},  {0, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.time << (c.inMilliseconds ? " ms" : " s"));
    h().Set(f::dwellInMilliseconds, c.inMilliseconds);
    h().Set(f::dwellActive, 0);
    platform_.ticks += 7;
    DoDwell(core().motion, c.time);
    EXPECT_EQ(core().motion.state.dwellMs, c.ms);
    EXPECT_EQ(h().Get(f::dwellActive), 1);
    EXPECT_EQ(core().motion.state.dwellStartTick, int32_t(platform_.ticks));
    EXPECT_EQ(State(), state::kDwell);
  }
}

TEST_F(DwellResetTest, DwellEndsInTheFirstStepPastItsLengthAndSendsNothing) {
  struct Case {
    uint32_t start;
    double seconds;
  };
  // Including a start just before the tick count wraps, and one before its
  // signed half-way point.
  for (const Case c : {Case{5000, 0.1}, Case{0xFFFFFFF0u, 0.05}, Case{0x7FFFFFF0u, 0.05},
                       Case{5000, 0.0}, Case{0xFFFFFFFFu, 0.0}}) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << ", " << c.seconds << " s");
    platform_.ticks = c.start;
    DoDwell(core().motion, c.seconds);
    const uint32_t ms = uint32_t(c.seconds * 1000);
    for (uint32_t elapsed : {0u, ms / 2, ms}) {
      platform_.ticks = c.start + elapsed;
      Steps(1);
      EXPECT_EQ(State(), state::kDwell) << elapsed << " ms";
      EXPECT_EQ(h().Get(f::dwellActive), 1);
    }
    platform_.ticks = c.start + ms + 1;
    Steps(1);
    EXPECT_EQ(State(), state::kIdle);
    EXPECT_EQ(h().Get(f::dwellActive), 0);
  }
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(DwellResetTest, DwellReplacesAnySequenceWithoutLookingAtTheCard) {
  core().link.cardConnected = false;
  h().Set(f::emergency, 1);
  core().motion.state.motionState = state::kJog;
  DoDwell(core().motion, 1.0);
  EXPECT_EQ(State(), state::kDwell);
  EXPECT_EQ(core().motion.state.dwellMs, 1000);
}

TEST_F(DwellResetTest, ResetWithoutACardOnlyTellsTheUser) {
  DirtyEverything();
  core().motion.state.motionState = state::kProbeWait;
  CardAt(1, 2, 3, 4);
  core().link.cardConnected = false;
  Snapshot expected = Take();
  expected.message = kNoCardMessage;
  core().Reset();
  ExpectSame(expected, Take());
}

TEST_F(DwellResetTest, ResetWhileIdleLeavesTheStepPositions) {
  for (int i = 0; i < 6; ++i) h().SetAt(f::axisStepPosition, i, 300 + i);
  ProbeStartAt(1, 2, 3);
  CardAt(10, 20, 30, 40);
  core().Reset();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Position(i), 300 + i) << "axis " << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dev().cardPosition[i], 0.0) << "axis " << i;
  EXPECT_EQ(dev().cardPosition[3], 40.0);
}

TEST_F(DwellResetTest, ResetDuringASequenceTakesXYZFromProbeStartPlusCard) {
  PrepareAllSequences(-10.0);

  struct Case {
    const char* name;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"homing", [&] { StartHoming(core().motion, 2); }},
      {"homing back-off",
       [&] {
         StartHoming(core().motion, 0);
         SetInput(f::HomeSignal(0), true);
         core().motion.state.motionState = state::kHomeBackOff;
       }},
      {"dwell", [&] { DoDwell(core().motion, 10.0); }},
      {"jog", [&] { JogOn(core().motion, 1, 0, 0.0); }},
      {"probe move", [&] { Probe(core().motion); }},
      {"probe wait",
       [&] {
         Probe(core().motion);
         core().motion.state.motionState = state::kProbeWait;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core().Reset();
    SetInput(f::HomeSignal(0), false);
    h().SetAt(f::axisStepPosition, 0, 1000);
    h().SetAt(f::axisStepPosition, 1, -200);
    h().SetAt(f::axisStepPosition, 2, 50);
    h().SetAt(f::axisStepPosition, 3, 77);
    ProbeStartAt(1000, -200, 50);  // what a probe start would have taken
    c.start();
    Steps(2);  // the sequence moves the axes
    ASSERT_NE(State(), state::kIdle);
    CardAt(120, 0, -40.5, 9);
    core().Reset();
    EXPECT_EQ(State(), state::kIdle);
    EXPECT_EQ(Position(0), 1120);
    EXPECT_EQ(Position(1), -200);
    EXPECT_EQ(Position(2), 9);  // 9.5 truncated; no correction for Z
    EXPECT_EQ(dev().cardPosition[3], 9.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dev().cardPosition[i], 0.0);
  }
}

TEST_F(DwellResetTest, ResetAfterAProbeCorrectionGivesZThreeStepsMore) {
  h().SetAt(f::inputActive, f::kProbeSignal, 1);
  h().Set(f::probeFeed, 10.0);
  h().SetAt(f::probeTarget, 2, -10.0);
  h().SetAt(f::axisStepPosition, 0, 1000);
  h().SetAt(f::axisStepPosition, 1, -200);
  h().SetAt(f::axisStepPosition, 2, 50);
  Probe(core().motion);
  Steps(1);
  SetInput(f::kProbeSignal, true);
  Steps(1);
  CardAt(120, 0, -40, 0);
  Steps(6);
  ASSERT_EQ(State(), state::kProbePublish);
  ASSERT_EQ(Position(2), 7);
  core().Reset();
  EXPECT_EQ(Position(0), 1120);
  EXPECT_EQ(Position(1), -200);
  EXPECT_EQ(Position(2), 10);
}

TEST_F(DwellResetTest, ResetStopsEveryAxisAtOnceAndClearsTheHostFlags) {
  DirtyEverything();
  core().motion.state.motionState = state::kJog;
  core().Reset();
  const JogGenerator& g = core().motion.state.jog;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h().Get(f::axisJogging, i), 0);
    EXPECT_EQ(h().Get(f::axisResetByte, i), 0);
    EXPECT_EQ(g.jogSpeed[i], 0.0);
    EXPECT_EQ(g.jogTargetSpeed[i], 0);
    EXPECT_EQ(g.jogAccelStep[i], 0.0);
    EXPECT_EQ(g.sliceSteps[i], 0);
    EXPECT_EQ(g.jogRampSteps[i], 0);
    EXPECT_EQ(g.jogDirection[i], i % 2 ? -1 : 1);
  }
  EXPECT_EQ(State(), state::kIdle);
  EXPECT_EQ(h().Get(f::motionEndWordA), 0);
  EXPECT_EQ(h().Get(f::motionEndWordB), 0);
  EXPECT_EQ(h().Get(f::homingActive), 0);
  EXPECT_EQ(h().Get(f::positionsChanged), 1);
  EXPECT_EQ(core().motion.state.sequenceModeBits, 0);
  EXPECT_EQ(core().signals.spindlePwm, 0);
  EXPECT_EQ(core().link.mpgSpeed, 0);
  EXPECT_EQ(core().link.mpgRawSpeed, 0);
  EXPECT_EQ(Writes(), 0u);  // Reset sends nothing itself

  // The next jog packet moves nothing.
  SendJogPacket(core().motion);
  EXPECT_EQ(ReadMotionPacket(LastWrite()), std::vector<SliceCounts>(25, SliceCounts{}));
}

TEST_F(DwellResetTest, ResetLeavesTheFlagsThatBelongToOtherOwnersAndEndsTheDwell) {
  DirtyEverything();
  h().Set(f::dwellActive, 1);
  h().SetAt(f::axisHoming, 2, 1);
  h().SetAt(f::axisReferenced, 2, 1);
  h().Set(f::softLimitsOn, 0);
  h().Set(f::emergency, 1);
  h().Set(f::cardBusy, 0);
  core().motion.state.limitsSuppressed = true;
  core().motion.state.motionState = state::kDwell;
  core().Reset();
  EXPECT_EQ(h().Get(f::dwellActive), 0);  // the dwell it cut short has ended
  EXPECT_EQ(h().Get(f::axisHoming, 2), 1);
  EXPECT_EQ(h().Get(f::axisReferenced, 2), 1);
  EXPECT_EQ(h().Get(f::softLimitsOn), 0);
  EXPECT_EQ(h().Get(f::emergency), 1);
  EXPECT_EQ(h().Get(f::cardBusy), 0);
  EXPECT_TRUE(core().motion.state.limitsSuppressed);
  EXPECT_EQ(State(), state::kIdle);
}

}  // namespace
}  // namespace qmx::test
