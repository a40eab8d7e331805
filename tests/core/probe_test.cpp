// Probing: the refusal without a configured probe, target selection and
// the moving axes, the probe packet, and the contact, correction and
// publish timeline of states 7, 8 and 9.
#include <gtest/gtest.h>

#include "motion/motion.h"
#include "support/motion_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

constexpr char kProbeOffMessage[] =
    "Probe called but not turned on!\xC3\xBB\xD3\xD0\xCA\xB9\xC4\xDC\xCC\xBD\xD5\xEB";

// The constructor connects the card, enables the probe signal and puts the Z target 20 units below
// zero, so a plain Probe() moves Z down. A test that needs other conditions must overwrite these
// host fields before it calls Probe().
class ProbeTest : public MotionFixture {
 protected:
  // 1000 steps per unit, probe feed 10 units/s: 40 steps per slice; with
  // acceleration 500 the ramp is 5 steps per slice per slice.
  ProbeTest() {
    Connect();
    h().SetAt(f::inputActive, f::kProbeSignal, 1);
    h().Set(f::probeFeed, 10.0);
    for (int i = 0; i < 6; ++i) h().SetAt(f::acceleration, i, 500.0);
    h().SetAt(f::probeTarget, 2, -20.0);  // straight down
  }
  void Touch(bool on) { SetInput(f::kProbeSignal, on); }
  JogGenerator& jog() { return core().motion.state.jog; }
  // The connected cycle's part in a probe: a start's packet, then the step.
  void Steps(int cycles) {
    // The pending probe packet goes out before the step, so the first cycle after Probe() writes
    // twice when there is no contact: the probe packet and one jog packet. Later cycles of the
    // move write once. The checks on Writes() rely on this.
    for (int i = 0; i < cycles; ++i) {
      SendProbeStart(core().motion);
      StepSequence(core().motion);
    }
  }
  double Result(int i) { return h().Get(f::probeResult, i); }
};

TEST_F(ProbeTest, ProbeWithoutAConfiguredInputIsRefused) {
  h().SetAt(f::inputActive, f::kProbeSignal, 0);
  h().Set(f::probeStatus, 7);
  h().Set(f::plannerProbeStatus, 8);
  // A running jog shows that a refused probe leaves the current sequence alone, whereas an
  // accepted one replaces it.
  core().motion.state.motionState = state::kJog;
  Snapshot expected = Take();
  Probe(core().motion);
  expected.message = kProbeOffMessage;
  EXPECT_EQ(h().Get(f::probeStatus), 0);
  EXPECT_EQ(h().Get(f::plannerProbeStatus), 0);
  // Apart from the two status words, nothing changes.
  h().Set(f::probeStatus, 7);
  // The snapshot was taken with 7 and 8 in place, so they are put back first; otherwise the
  // intended clearing would count as a difference.
  h().Set(f::plannerProbeStatus, 8);
  ExpectSame(expected, Take());
}

TEST_F(ProbeTest, StartSendsTheProbePacketAndLoadsTheMovingAxes) {
  for (int i = 0; i < 6; ++i) h().SetAt(f::axisStepPosition, i, 10 * (i + 1));
  h().SetAt(f::probeTarget, 0, 5.0);
  h().SetAt(f::probeTarget, 1, -5.0);
  h().SetAt(f::probeTarget, 2, 0.5);
  h().SetAt(f::axisJogging, 2, 1);  // Z does not move but keeps its flag
  // Leftovers of an earlier jog: the start must clear Z's speed but leave its direction and flag
  // as they were.
  jog().jogDirection[2] = -1;
  jog().jogSpeed[2] = 3.0;
  jog().jogTargetSpeed[3] = 9;
  h().Set(f::cardBusy, 0);
  Probe(core().motion);
  EXPECT_EQ(Writes(), 0u);  // the host's thread writes nothing to the card
  SendProbeStart(core().motion);

  ASSERT_EQ(Writes(), 1u);
  EXPECT_EQ(LastWrite(), (std::vector<uint8_t>{0xF4, 0x00, 0xF5, 0x00, 0xF6, 0x00}));
  EXPECT_EQ(h().Get(f::cardBusy), 1);
  EXPECT_EQ(State(), state::kProbeMove);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(core().motion.state.probeStartPosition[i], 10.0 * (i + 1));

  EXPECT_EQ(h().Get(f::axisJogging, 0), 1);
  EXPECT_EQ(jog().jogTargetSpeed[0], 40);
  EXPECT_EQ(jog().jogAccelStep[0], 5.0);
  EXPECT_EQ(jog().jogDirection[0], 1);
  EXPECT_EQ(h().Get(f::axisJogging, 1), 1);
  EXPECT_EQ(jog().jogDirection[1], -1);
  EXPECT_EQ(jog().jogTargetSpeed[1], 40);

  EXPECT_EQ(h().Get(f::axisJogging, 2), 1);
  EXPECT_EQ(jog().jogTargetSpeed[2], 0);
  EXPECT_EQ(jog().jogAccelStep[2], 0.0);
  EXPECT_EQ(jog().jogDirection[2], -1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(jog().jogSpeed[i], 0.0) << "axis " << i;
    EXPECT_EQ(jog().sliceSteps[i], 0) << "axis " << i;
  }
  EXPECT_EQ(jog().jogTargetSpeed[3], 9);  // A, B and C are not touched
  EXPECT_EQ(h().Get(f::axisJogging, 3), 0);
}

TEST_F(ProbeTest, TargetAndDistanceSelectWhichAxesMove) {
  struct Case {
    const char* name;
    bool led16;
    double target, alt, offset, position;
    bool moves;
    int16_t direction;
  };
  // X moves only if the distance is more than one unit either way: from position 2, a target of 1
  // stays put and 0.999 moves. LED 16 selects the alt target. There, a target equal to offset plus
  // position also means no move (7 = 5 + 2); with offset 4 the distance is simply 7 - 2 = 5, and X
  // moves.
  const Case cases[] = {
      {"ahead", false, 5, 0, 0, 2, true, 1},
      {"behind", false, -5, 0, 0, 2, true, -1},
      {"exactly one unit", false, 3, 0, 0, 2, false, 0},
      {"exactly one unit back", false, 1, 0, 0, 2, false, 0},
      {"just over one unit back", false, 0.999, 0, 0, 2, true, -1},
      {"within one unit", false, 2.5, 0, 0, 2, false, 0},
      {"alt target at offset plus position", true, 100, 7, 5, 2, false, 0},
      {"alt target elsewhere, offset ignored", true, 100, 7, 4, 2, true, 1},
      {"alt target behind", true, 100, -3, 0, 2, true, -1},
      {"alt target one unit away", true, -100, 3, 0, 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    // An axis that does not move keeps its old flag and direction, so both are cleared here;
    // otherwise a case without motion would see the values of the case before it.
    jog() = JogGenerator{};
    h().SetAt(f::axisJogging, 0, 0);
    Callbacks().leds[16] = c.led16;
    h().SetAt(f::probeTarget, 0, c.target);
    h().SetAt(f::probeTargetAlt, 0, c.alt);
    h().SetAt(f::probeTargetOffset, 0, c.offset);
    h().SetAt(f::axisPosition, 0, c.position);
    Probe(core().motion);
    EXPECT_EQ(h().Get(f::axisJogging, 0), c.moves ? 1 : 0);
    EXPECT_EQ(jog().jogTargetSpeed[0], c.moves ? 40 : 0);
    EXPECT_EQ(jog().jogDirection[0], c.direction);
    Steps(1);
    // With a ramp of 5 the speed reaches 40 after 8 slices, so the last of the packet's 25 slices
    // runs at full speed.
    EXPECT_EQ(AxisSteps(LastWrite(), 0).back(), c.moves ? 40 * c.direction : 0);
  }
}

TEST_F(ProbeTest, SpeedAndRampFollowTheFeedAndTheAxisTuning) {
  struct Case {
    double feed, stepsPerUnit, acceleration;
    int32_t speed;
    double ramp;
  };
  // Speed is feed times steps per unit over 250 slices a second, truncated: 2.5 * 200 / 250 = 2,
  // while 0.2 * 1000 / 250 = 0.8 becomes 0. The ramp stays at 1 for the low acceleration of 50,
  // and is also 1 when the speed truncates to 0, even at acceleration 50000.
  const Case cases[] = {
      {10, 1000, 500, 40, 5},   {10, 1000, 100, 40, 1},  {10, 1000, 50, 40, 1},
      {10, 1000, 1000, 40, 10}, {2.5, 200, 5000, 2, 10}, {0.2, 1000, 500, 0, 1},
      {0.2, 1000, 50000, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "feed " << c.feed << " steps " << c.stepsPerUnit
                                    << " acceleration " << c.acceleration);
    h().Set(f::probeFeed, c.feed);
    Tune(2, 0, c.stepsPerUnit, c.acceleration);
    Probe(core().motion);
    EXPECT_EQ(jog().jogTargetSpeed[2], c.speed);
    EXPECT_EQ(jog().jogAccelStep[2], c.ramp);
  }
}

TEST_F(ProbeTest, AFeedBelowAStepPerSliceStillMovesAtItsAverage) {
  h().Set(f::probeFeed, 0.2);  // 0.8 steps per slice: truncated, nothing would move
  h().SetAt(f::axisStepPosition, 2, 500);
  Probe(core().motion);
  EXPECT_EQ(h().Get(f::axisJogging, 2), 1);
  EXPECT_EQ(jog().jogTargetSpeed[2], 0);  // the whole steps; the rest carries
  Steps(4);                               // 100 slices, at most one step each
  // The fraction missing from the target speed is carried between slices: 100 slices at 0.8 make
  // 80 steps, so Z ends at 420.
  EXPECT_EQ(Position(2), 500 - 80);
  for (size_t k = 0; k < link::kRecordsPerPacket; ++k) {
    const int32_t z = AxisSteps(LastWrite(), 2)[k];
    EXPECT_TRUE(z == 0 || z == -1) << "slice " << k << ": " << z;
  }
  EXPECT_EQ(State(), state::kProbeMove);
}

// Contact is cycle N, and the Steps() counts from there add up to ten cycles: 1 for contact, 5 of
// waiting, 1 for the correction, 2 more of waiting and 1 to publish. A changed delay in the
// sequence needs changed counts here.
TEST_F(ProbeTest, ContactCorrectionAndResultFollowTheirCycleCounts) {
  h().SetAt(f::axisStepPosition, 0, 1000);
  h().SetAt(f::axisStepPosition, 1, -200);
  h().SetAt(f::axisStepPosition, 2, 50);
  h().SetAt(f::probeTarget, 0, 3.0);
  for (int i = 0; i < 3; ++i) h().SetAt(f::probeResult, i, -99.0);
  Probe(core().motion);

  Steps(2);  // moving
  EXPECT_EQ(Writes(), 3u);
  EXPECT_EQ(core().motion.state.sequenceModeBits, 3);
  EXPECT_LT(Position(2), 50);
  EXPECT_GT(Position(0), 1000);

  Touch(true);
  // These four fields get the opposite of what contact must leave behind: it clears the end words
  // and sets the two flags.
  h().Set(f::motionEndWordA, 9);
  h().Set(f::motionEndWordB, 9);
  h().Set(f::cardBusy, 0);
  h().Set(f::positionsChanged, 0);
  Steps(1);  // cycle N: contact
  EXPECT_EQ(Writes(), 3u);
  EXPECT_EQ(State(), state::kProbeWait);
  EXPECT_EQ(h().Get(f::motionEndWordA), 0);
  EXPECT_EQ(h().Get(f::motionEndWordB), 0);
  EXPECT_EQ(h().Get(f::cardBusy), 1);
  EXPECT_EQ(h().Get(f::positionsChanged), 1);
  const int32_t movedX = Position(0), movedZ = Position(2);

  // The card's counts are set only now, so positions that hold still through N + 5 show that they
  // are not used before the correction.
  dev().cardPosition[0] = 120;
  dev().cardPosition[1] = 0;
  dev().cardPosition[2] = -40;
  Touch(false);  // the probe lifting again changes nothing now
  Steps(5);      // N + 1 to N + 5
  EXPECT_EQ(State(), state::kProbeWait);
  EXPECT_EQ(Position(0), movedX);
  EXPECT_EQ(Position(2), movedZ);

  h().Set(f::positionsChanged, 0);
  Steps(1);  // N + 6: correction
  EXPECT_EQ(State(), state::kProbePublish);
  // X becomes its start position plus the card's count, 1000 + 120, replacing the total that the
  // jog packets had built up.
  EXPECT_EQ(Position(0), 1120);
  EXPECT_EQ(Position(1), -200);
  EXPECT_EQ(Position(2), 7);
  EXPECT_EQ(h().Get(f::positionsChanged), 1);

  h().Set(f::motionEndWordA, 9);
  h().Set(f::motionEndWordB, 9);
  // The result is copied from these host positions at publish time and not computed from steps: X
  // stands at 1120 steps, yet 1.25 must appear.
  h().SetAt(f::axisPosition, 0, 1.25);
  h().SetAt(f::axisPosition, 1, -0.5);
  h().SetAt(f::axisPosition, 2, 0.007);
  Steps(2);  // N + 7, N + 8
  EXPECT_EQ(State(), state::kProbePublish);
  EXPECT_EQ(Result(0), -99.0);
  EXPECT_EQ(core().motion.state.sequenceModeBits, 3);

  Steps(1);  // N + 9: publish
  EXPECT_EQ(State(), state::kIdle);
  EXPECT_EQ(Result(0), 1.25);
  EXPECT_EQ(Result(1), -0.5);
  EXPECT_EQ(Result(2), 0.007);
  EXPECT_EQ(h().Get(f::motionEndWordA), 0);
  EXPECT_EQ(h().Get(f::motionEndWordB), 0);
  EXPECT_EQ(core().motion.state.sequenceModeBits, 0);
  EXPECT_EQ(Writes(), 3u);  // no motion from contact to result
  EXPECT_EQ(Position(2), 7);
}

TEST_F(ProbeTest, ProbeAlreadyTouchingStopsBeforeAnyJogPacket) {
  Touch(true);
  Probe(core().motion);
  Steps(1);
  EXPECT_EQ(Writes(), 1u);  // the probe packet only
  EXPECT_EQ(State(), state::kProbeWait);
  EXPECT_EQ(core().motion.state.sequenceModeBits, 3);
  // The first cycle was already the contact, so eight more reach N + 8, the last one before the
  // result.
  Steps(8);
  EXPECT_EQ(State(), state::kProbePublish);
  Steps(1);
  EXPECT_EQ(State(), state::kIdle);
  EXPECT_EQ(Writes(), 1u);
}

TEST_F(ProbeTest, ContactStopsAllSixAxesAtOnce) {
  Probe(core().motion);
  Steps(1);
  JogGenerator& g = jog();
  // Probe() leaves A, B and C alone, so they get a running jog by hand, with a nonzero value in
  // each field that contact must clear.
  for (int i = 3; i < 6; ++i) {
    h().SetAt(f::axisJogging, i, 1);
    g.jogSpeed[i] = 4.0;
    g.jogTargetSpeed[i] = 4;
    g.jogAccelStep[i] = 1.0;
    g.sliceSteps[i] = 4;
    g.jogRampSteps[i] = 10;
  }
  Touch(true);
  Steps(1);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h().Get(f::axisJogging, i), 0);
    EXPECT_EQ(g.jogSpeed[i], 0.0);
    EXPECT_EQ(g.jogTargetSpeed[i], 0);
    EXPECT_EQ(g.jogAccelStep[i], 0.0);
    EXPECT_EQ(g.sliceSteps[i], 0);
    EXPECT_EQ(g.jogRampSteps[i], 0);
  }
}

TEST_F(ProbeTest, ProbeStartsWithoutACardAndOverridesARunningSequence) {
  core().link.cardConnected = false;
  core().motion.state.motionState = state::kJog;
  Probe(core().motion);
  EXPECT_EQ(State(), state::kProbeMove);
  EXPECT_EQ(Writes(), 0u);
  // cardConnected is still false, yet the packet goes out: SendProbeStart() does not check it, so
  // the caller has to limit the call to connected cycles.
  SendProbeStart(core().motion);  // the first connected cycle
  EXPECT_EQ(Writes(), 1u);
  SendProbeStart(core().motion);
  EXPECT_EQ(Writes(), 1u);  // once
}

TEST_F(ProbeTest, AProbeEndedBeforeItsCyclePutsTheCardInNoProbeMode) {
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and auto could not deduce the list.
  const auto endings = {+[](Motion& m) { Reset(m); }, +[](Motion& m) { DoDwell(m, 1.0); }};
  for (auto end : endings) {
    core().motion.state.motionState = state::kIdle;
    Probe(core().motion);
    end(core().motion);
    SendProbeStart(core().motion);
    EXPECT_EQ(Writes(), 0u) << "state " << State();
    EXPECT_FALSE(core().motion.state.probePacketPending);
  }
}

TEST_F(ProbeTest, ProbeMoveWithoutContactKeepsGoing) {
  Probe(core().motion);
  Steps(20);
  EXPECT_EQ(State(), state::kProbeMove);
  // After 500 slices the 8-slice ramp is long over, so each slice carries the full 40 steps,
  // negative because the target lies below.
  EXPECT_EQ(AxisSteps(LastWrite(), 2), std::vector<int32_t>(25, -40));
}

}  // namespace
}  // namespace qmx::test
