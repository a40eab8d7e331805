// Short jobs through the real plug-in, loaded by its real path, on the
// simulated mill in virtual time: where the axes end, what the card played,
// the probe results, the spindle and outputs, the time things take, the
// faults, and the place every job fault found while running is reported at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include <stdlib.h>
#include <sys/stat.h>

#include "machine_file.h"
#include "machine_setup.h"
#include "run_text.h"
#include "runner.h"
#include "simulated_clock.h"
#include "support/scratch_dir.h"

namespace qmx::tool {
namespace {

constexpr double kStep = 1.0 / 200;  // one step of X, Y or Z on the mill, in mm

class JobTest : public ::testing::Test {
 protected:
  JobTest() {
    // Homing at full speed keeps the tests short; the switches stay where they are.
    for (AxisSpec& a : machine.axis) a.homeSpeedPercent = 100;
  }
  RunResult Run(const std::string& text) {
    JobSource job;
    job.name = "job.ngc";
    job.text = text;
    job.inMemory = true;
    CheckJob(job, machine);
    return RunJob(job, machine, options);
  }
  RunResult RunFile(const std::string& name) {
    JobSource job;
    job.name = name;
    job.path = std::string(QMX_EXAMPLES_DIR) + "/" + name;
    CheckJob(job, machine);
    return RunJob(job, machine, options);
  }
  static double Commanded(const RunResult& r, int axis) {
    return r.axes[axis].commandedSteps / r.axes[axis].stepsPerUnit;
  }
  // How far the machine moved from where it stood at power-on.
  double Moved(const RunResult& r, int axis) const {
    return static_cast<double>(r.axes[axis].machineSteps) / r.axes[axis].stepsPerUnit -
           machine.axis[axis].start;
  }
  static bool HasEvent(const RunResult& r, const std::string& text) {
    for (const Event& e : r.events)
      if (e.text.find(text) != std::string::npos) return true;
    return false;
  }
  static bool HasMessage(const RunResult& r, const std::string& text) {
    for (const MessageLine& m : r.messages)
      if (m.text.find(text) != std::string::npos) return true;
    return false;
  }

  MachineSetup machine = DefaultMill();
  RunOptions options;
};

TEST_F(JobTest, MovesEndWhereTheJobSaysAndTheCardPlaysEveryStep) {
  const RunResult r =
      Run("G21 G90 G1 X10 Y-5 F1200\n"
          "G91 X2.5 Z-1\n"
          "G20 G90 G0 X1 A0.5\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.axes[0].commandedSteps, 5080);  // 1 inch
  EXPECT_EQ(r.axes[1].commandedSteps, -1000);
  EXPECT_EQ(r.axes[2].commandedSteps, -200);
  EXPECT_EQ(r.axes[3].commandedSteps, 50);  // A in degrees, whatever G20 says
  for (int i = 0; i < kAxes; ++i) {
    EXPECT_TRUE(r.axes[i].agree) << i;
    // Not homed: the machine moved exactly what was commanded.
    EXPECT_EQ(r.axes[i].machineSteps - ToSteps(machine.axis[i], machine.axis[i].start),
              r.axes[i].commandedSteps)
        << i;
  }
  EXPECT_EQ(r.moves, 3);
  EXPECT_TRUE(HasMessage(r, "Connected to QMX-7K motion control card"));
}

struct TimingCase {
  const char* job;
  double seconds;  // what the feed, velocity and acceleration make of it
};

class JobTimingTest : public JobTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(JobTimingTest, TakesTheTimeItsFeedsAndDwellsMake) {
  const RunResult r = Run(GetParam().job);
  ASSERT_TRUE(r.ok()) << r.failure;
  const double took = (r.jobEndMs - r.jobStartMs) / 1000;
  // The card holds a quarter of a second of motion, and every wait ends
  // on a step of the runner.
  EXPECT_GE(took, GetParam().seconds) << GetParam().job;
  EXPECT_LE(took, GetParam().seconds + 0.4) << GetParam().job;
}

INSTANTIATE_TEST_SUITE_P(Feeds, JobTimingTest,
                         ::testing::Values(
                             // 20 mm at 10 mm/s, with 0.04 s of ramps at 250 mm/s².
                             TimingCase{"G1 X20 F600", 2.04},
                             // G0 runs at the axes' 25 mm/s.
                             TimingCase{"G0 X50", 2.1},
                             // The same 1 inch as 25.4 mm at 25.4 mm/s.
                             TimingCase{"G20 G1 X1 F60", 1.1016},
                             // Diagonal: the feed is along the path.
                             TimingCase{"G1 X30 Y40 F1200", 2.58},
                             // A feed beyond an axis's velocity is held to it.
                             TimingCase{"G1 Z-25 F6000", 1.1}, TimingCase{"G4 P1.5", 1.5},
                             TimingCase{"G1 X5 F600\nG4 P0.5\nG1 X0", 1.54},
                             // Blended (G64), 4000 moves of a step each run at the
                             // feed: 20 mm at 25 mm/s and the ramps.
                             TimingCase{[] {
                                          static std::string job = "G64 G91\n";
                                          for (int i = 0; i < 4000; ++i) job += "G1 X0.005 F1500\n";
                                          return job.c_str();
                                        }(),
                                        0.9}));

// Ctrl-C while the plug-in is still starting up: the run ends there with
// its report, as for an interrupt in the job (it escaped RunJob).
TEST_F(JobTest, AnInterruptWhileThePlugInStartsEndsTheRunWithItsReport) {
  const volatile std::sig_atomic_t interrupted = 1;
  options.interrupted = &interrupted;
  const RunResult r = Run("G0 X10\n");
  EXPECT_TRUE(r.interrupted);
  EXPECT_NE(r.failure.find("interrupted"), std::string::npos) << r.failure;
  EXPECT_EQ(r.moves, 0);
  EXPECT_EQ(Commanded(r, 0), 0.0);
}

TEST_F(JobTest, DwellInMillisecondsWhenTheHostSaysSo) {
  machine.dwellInMilliseconds = true;
  const RunResult r = Run("G4 P250");
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_NEAR((r.jobEndMs - r.jobStartMs) / 1000, 0.25, 0.06);
}

TEST_F(JobTest, HomingSetsTheHomePositionAndAfterItTheSoftLimitsHold) {
  const RunResult r =
      Run("HOME Z\n"
          "G0 Z-20\n"
          "G0 Z20\n");
  ASSERT_FALSE(r.finished());
  EXPECT_EQ(r.failure, "job.ngc:3: Z 20.000 mm is beyond the soft limits, -109.000 mm to 9.000 mm");
  EXPECT_TRUE(r.axes[2].referenced);
  EXPECT_EQ(r.axes[2].commandedSteps, -4000);
  EXPECT_TRUE(r.axes[2].agree);
  // Homing left the axis off the switch, a little below the home position.
  const double below = -20 - static_cast<double>(r.axes[2].machineSteps) * kStep;
  EXPECT_GT(below, 0);
  EXPECT_LT(below, 3.0);
  EXPECT_TRUE(HasEvent(r, "Z homed: position 0.000 mm"));
}

TEST_F(JobTest, HomingTowardsTheMinusEndFindsASwitchThere) {
  AxisSpec& x = machine.axis[0];
  x.homeNegative = true;
  x.home = 0;
  x.softMin = -1;
  const RunResult r = Run("HOME X\nG0 X10\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(Commanded(r, 0), 10.0);
  // Off the switch by the back-off's run-on, on the plus side this time.
  const double past = static_cast<double>(r.axes[0].machineSteps) * kStep - 10.0;
  EXPECT_GT(past, 0);
  EXPECT_LT(past, 3.0);
}

TEST_F(JobTest, AxesNotHomedHaveNoSoftLimitsButTheLimitSwitchesStopTheJob) {
  const RunResult r = Run("G0 X200\nG0 X0\n");
  ASSERT_FALSE(r.finished());
  // X stands at 150 at power-on; its + limit switch trips at 310.
  EXPECT_NE(r.failure.find("the plug-in set the emergency state (X AXIS+Limit)"), std::string::npos)
      << r.failure;
  EXPECT_EQ(r.failure.rfind("job.ngc:1: ", 0), 0u) << "the line of the move, not of what follows";
  EXPECT_TRUE(r.emergency);
  EXPECT_TRUE(HasMessage(r, "X AXIS+Limit"));
  // The host stops planning at once; the report says how far the card's
  // last motion carried the axis past the switch, where it now stands.
  const double past = Moved(r, 0) - (310 - 150);
  EXPECT_GT(past, 0);
  char text[64];
  std::snprintf(text, sizeof text, "X ran %.3f mm past its + limit switch (at 310.000 mm)", past);
  EXPECT_NE(r.failure.find(text), std::string::npos) << r.failure;
  // The run-on from the slice the switch tripped in, a slice's travel
  // (at most 1 mm at 250 mm/s) short of the distance past the switch.
  ASSERT_EQ(r.stops.size(), 1u);
  EXPECT_EQ(r.stops[0].what, "limit switch");
  EXPECT_EQ(r.stops[0].axis, 0);
  EXPECT_LE(r.stops[0].distance, past);
  EXPECT_GT(r.stops[0].distance, past - 1);
  EXPECT_GT(r.stops[0].ms, 0);
  EXPECT_TRUE(HasEvent(r, "X stopped by its limit switch; ran on"));
}

TEST_F(JobTest, ProbeStopsOnTheSurfaceAndReportsTheHostsPosition) {
  // Z stands at -50 at power-on and counts from 0: the surface at -60 is 10 mm down.
  const RunResult r = Run("G31 Z-30 F600\nG0 Z0\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.probes.size(), 1u);
  const ProbeOutcome& p = r.probes[0];
  EXPECT_TRUE(p.contact);
  EXPECT_EQ(p.loc.line, 1);
  EXPECT_EQ(p.target[2], -30.0);
  EXPECT_EQ(p.result[0], 0.0);
  EXPECT_NEAR(p.result[2], -10.0, 0.05);
  // The card stops on contact; the machine stands on the surface.
  EXPECT_LE(p.machineZ, -60.0);
  EXPECT_GE(p.machineZ, -60.0 - 0.05);
  // The plug-in puts Z three steps below the card's count; the host's
  // result is that position.
  EXPECT_NEAR(p.result[2], p.machineZ + 50 - 3 * kStep, 1e-9);
  EXPECT_EQ(r.axes[2].commandedSteps, 0);
  EXPECT_TRUE(r.axes[2].agree);
}

// Probing one spot again and again: the report gives each probe's real
// contact beside its result and how far it moved the host's frame. The
// plug-in's result is the card's counters less three steps in Z, which
// moves the frame three steps a probe; slices the card plays on after
// contact (a machine-file setting) move the result with the stop.
class RepeatedProbeTest : public JobTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RepeatedProbeTest, EachProbeSaysWhereItTouchedAndHowFarItMovedTheFrame) {
  machine.probeRunOnSlices = GetParam();
  std::string job = "HOME Z\nG21 G90\n";
  for (int k = 0; k < 8; ++k) job += "G0 Z-50\nG31 Z-70 F300\n";  // 4 steps a slice
  const RunResult r = Run(job);
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.probes.size(), 8u);
  const double runOn = GetParam() * 4 * kStep;
  double frame = r.probes[0].touchedAt[2] - r.probes[0].touchedMachineZ;  // from homing
  for (size_t k = 0; k < r.probes.size(); ++k) {
    const ProbeOutcome& p = r.probes[k];
    SCOPED_TRACE(k);
    ASSERT_TRUE(p.touched);
    // The surface is at -60: the slice that touched ended within its travel below it.
    EXPECT_LE(p.touchedMachineZ, -60.0);
    EXPECT_GT(p.touchedMachineZ, -60.0 - 4 * kStep - 1e-9);
    EXPECT_NEAR(p.touchedAt[2] - p.touchedMachineZ, frame, 1e-9);
    EXPECT_NEAR(p.machineZ, p.touchedMachineZ - runOn, 1e-9);
    // The result: where Z stopped, in the host's frame before, less 3 steps.
    EXPECT_NEAR(p.result[2], p.machineZ + frame - 3 * kStep, 1e-9);
    EXPECT_NEAR(p.frameShift[2], -3 * kStep, 1e-9);
    EXPECT_EQ(p.frameShift[0], 0);
    EXPECT_EQ(p.frameShift[1], 0);
    frame += p.frameShift[2];
  }
  EXPECT_TRUE(HasEvent(r, "touched at Z"));
  EXPECT_TRUE(HasEvent(r, "the host's Z frame moved -0.015 mm"));
}

INSTANTIATE_TEST_SUITE_P(CardRunOn, RepeatedProbeTest, ::testing::Values(0u, 10u));

TEST_F(JobTest, ProbeWithoutContactStopsAtTheTargetAndFailsTheJob) {
  const RunResult r = Run("G0 X1\nG31 Z-5 F600\nG0 X0\n");
  ASSERT_FALSE(r.finished());
  EXPECT_EQ(r.failure, "job.ngc:2: G31: no contact before the target");
  ASSERT_EQ(r.probes.size(), 1u);
  EXPECT_FALSE(r.probes[0].contact);
  // Stopped where the target was, give or take what the card held.
  EXPECT_NEAR(Commanded(r, 2), -5.0, 1.0);
  EXPECT_LE(Commanded(r, 2), -5.0);
  EXPECT_EQ(r.axes[0].commandedSteps, 200);  // the line after was not run
}

TEST_F(JobTest, ProbeCloserThanOneUnitMovesNothingAndIsRefused) {
  const RunResult r = Run("G31 Z-0.5 F600\n");
  EXPECT_EQ(r.failure,
            "job.ngc:1: G31: the target is within 1 unit of the position on every axis, so the "
            "plug-in moves no axis");
}

struct SpindleCase {
  const char* job;
  uint8_t pwm;
  uint32_t rpm;
  uint8_t outputByte;  // pin 1 the spindle, pin 2 the coolant
};

class SpindleTest : public JobTest, public ::testing::WithParamInterface<SpindleCase> {};

TEST_P(SpindleTest, ReachesTheCardAsPwmSpeedAndOutputs) {
  const RunResult r = Run(GetParam().job);
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.spindleByte, GetParam().pwm) << GetParam().job;
  EXPECT_EQ(r.spindleRpm, GetParam().rpm) << GetParam().job;
  EXPECT_EQ(r.outputs[0], GetParam().outputByte) << GetParam().job;
}

INSTANTIATE_TEST_SUITE_P(
    Words, SpindleTest,
    ::testing::Values(SpindleCase{"M3 S12000", 100, 12000, 0x01},
                      SpindleCase{"M3 S24000", 200, 24000, 0x01},
                      SpindleCase{"M3 S6000\nS18000", 150, 18000, 0x01},
                      // 0.5 % truncates to a PWM of 0, which the plug-in sends as 1.
                      SpindleCase{"M3 S12", 1, 120, 0x01}, SpindleCase{"M3 S12000\nM5", 0, 0, 0x00},
                      SpindleCase{"M8", 0, 0, 0x02},
                      SpindleCase{"M3 S3000 M8\nM9", 25, 3000, 0x01}));

TEST_F(JobTest, WithoutPwmTheSpindleOutputSwitchesButTheSpeedStaysZero) {
  machine.spindlePwm = false;
  const RunResult r = Run("M3 S12000");
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.spindleByte, 0);
  EXPECT_EQ(r.outputs[0], 0x01);
}

TEST_F(JobTest, LongWaitsOfTheHostsOwnAreNoStall) {
  // Nothing moves for longer than the stall check's 30 s, on purpose.
  machine.toolChangeSeconds = 45;
  const struct {
    const char* name;
    const char* wait;
    double seconds;
  } cases[] = {{"dwell", "G4 P35", 35}, {"WAIT", "WAIT T40", 40}, {"tool change", "M6 T2", 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run(std::string("G21 G90\nG1 X10 F600\n") + c.wait + "\nG1 X20\nM2\n");
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_GE(r.jobEndMs - r.jobStartMs, 1000 * (c.seconds + 1));
    EXPECT_NEAR(Moved(r, 0), 20, 1e-9);
  }
}

TEST_F(JobTest, JogsForATimeAndAboutADistance) {
  const RunResult r = Run("JOG X+ T0.4\nJOG Y- D20 F600\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  // 0.4 s at 25 mm/s, then what the plug-in had sent ahead and the ramp.
  EXPECT_GT(Commanded(r, 0), 10.0);
  EXPECT_LT(Commanded(r, 0), 25.0);
  // About 20 mm: the key is let go within one jog packet (0.1 s) of it.
  EXPECT_NEAR(Commanded(r, 1), -20.0, 1.5);
  EXPECT_EQ(Moved(r, 0), Commanded(r, 0));
  EXPECT_EQ(Moved(r, 1), Commanded(r, 1));
  EXPECT_TRUE(HasEvent(r, "jog X+: moved"));
}

// Every count the wheel turns moves the axis a step size, however coarse the
// step, and whatever motion came before; the event says turned and followed.
struct WheelCase {
  const char* job;
  int axis;
  int32_t steps;  // the axis's host position at the end
  const char* event;
};

class HandwheelTest : public JobTest, public ::testing::WithParamInterface<WheelCase> {};

TEST_P(HandwheelTest, EveryCountTurnedIsFollowed) {
  const WheelCase& c = GetParam();
  const RunResult r = Run(c.job);
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.axes[c.axis].commandedSteps, c.steps);
  EXPECT_EQ(Moved(r, c.axis), c.steps / r.axes[c.axis].stepsPerUnit);
  EXPECT_TRUE(HasEvent(r, c.event)) << c.job;
}

INSTANTIATE_TEST_SUITE_P(
    Wheels, HandwheelTest,
    ::testing::Values(
        WheelCase{"WHEEL Y100 T1 P0.01\n", 1, 200,
                  "handwheel on Y: 100 counts turned, 100 followed by the host, moved 1.000 mm"},
        WheelCase{"WHEEL Z-30 T0.5 P0.1\n", 2, -600,
                  "handwheel on Z: -30 counts turned, -30 followed by the host, moved -3.000 mm"},
        WheelCase{"WHEEL X100 T1 P0.1\n", 0, 2000,
                  "handwheel on X: 100 counts turned, 100 followed by the host, moved 10.000 mm"},
        WheelCase{"WHEEL X200 T1 P0.1\n", 0, 4000,
                  "handwheel on X: 200 counts turned, 200 followed by the host, moved 20.000 mm"},
        // After a jog the host's position lagged the ring and counts were lost.
        WheelCase{"JOG X+ T0.3\nWHEEL X200 T1 P0.1\n", 0, 3000 + 4000,
                  "handwheel on X: 200 counts turned, 200 followed by the host, moved 20.000 mm"},
        WheelCase{"JOG Y- D10 F600\nWHEEL Y50 T0.5 P0.1\n", 1, -2000 + 1000,
                  "handwheel on Y: 50 counts turned, 50 followed by the host, moved 5.000 mm"},
        WheelCase{
            "WHEEL A-40 T0.5 P0.5\n", 3, -2000,
            "handwheel on A: -40 counts turned, -40 followed by the host, moved -20.000 deg"}));

// The plug-in keeps its settings and debug files in the host's current
// directory: a run's own, never the user's.
TEST_F(JobTest, ThePluginsFilesGoIntoTheRunDirectoryNotTheCurrentOne) {
  namespace fs = std::filesystem;
  const fs::path before = fs::current_path();
  const test::ScratchDir scratch("qmx-cwd");
  const std::string& templ = scratch.path();
  fs::current_path(templ);
  const RunResult temporary = Run("G0 X1\n");
  EXPECT_TRUE(temporary.ok()) << temporary.failure;
  EXPECT_TRUE(temporary.runDirectory.empty());
  EXPECT_TRUE(fs::is_empty(templ)) << "the run wrote into the current directory";
  options.runDirectory = "kept";
  const RunResult kept = Run("G0 X1\n");
  EXPECT_TRUE(kept.ok()) << kept.failure;
  EXPECT_EQ(kept.runDirectory, (fs::path(templ) / "kept").string());
  EXPECT_TRUE(fs::exists(fs::path(templ) / "kept" / " CNC Debug2.txt"));
  EXPECT_EQ(fs::current_path(), fs::path(templ));
  fs::current_path(before);
}

TEST_F(JobTest, ResetWithoutACardPostsThePluginsMessage) {
  options.unplugged = true;
  const RunResult r = Run("RESET\n");
  ASSERT_TRUE(r.finished()) << r.failure;
  EXPECT_FALSE(r.connected);
  // GBK from the plug-in, UTF-8 in the report.
  EXPECT_TRUE(HasMessage(r, "没有连接卡，或卡没有接上电源"));
}

TEST_F(JobTest, HomingWithoutACardFailsAtItsLine) {
  options.unplugged = true;
  const RunResult r = Run("G21\nHOME Z\n");
  EXPECT_EQ(r.failure,
            "job.ngc:2:1: HOME Z: the plug-in did not start homing (is the card connected?)");
}

TEST_F(JobTest, CardUnpluggedForAMomentTheJobGoesOnAndEveryStepArrives) {
  FaultSpec f;
  f.kind = FaultSpec::Kind::kUnplug;
  f.atSeconds = 1.5;
  f.durationSeconds = 0.5;
  machine.faults.push_back(f);
  const RunResult r = Run("G1 X40 F1200\nG1 X0\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_TRUE(HasEvent(r, "fault: card unplugged for 0.500 s"));
  EXPECT_TRUE(HasEvent(r, "fault: card plugged in again"));
  EXPECT_TRUE(HasMessage(r, "USB....( Is to open ports..)"));
  EXPECT_EQ(Moved(r, 0), 0.0);
}

// What a run asked of its clock, kept past the clock, which the run owns.
struct ClockTally {
  int scheduled = 0;
  double firstMs = -1, lastMs = -1;  // when the first RunFor began, the last ended
  double insideMs = 0;               // the time that passed inside RunFor
};

// The simulated clock, counting what goes through it.
class CountingClock final : public RunClock {
 public:
  CountingClock(testhost::TestHost& host, ClockTally& tally) : inner_(host), tally_(tally) {}
  double NowMs() const override { return inner_.NowMs(); }
  void RunFor(double ms) override {
    const double before = inner_.NowMs();
    if (tally_.firstMs < 0) tally_.firstMs = before;
    inner_.RunFor(ms);
    tally_.lastMs = inner_.NowMs();
    tally_.insideMs += tally_.lastMs - before;
  }
  void At(double atMs, std::function<void()> action) override {
    ++tally_.scheduled;
    inner_.At(atMs, std::move(action));
  }

 private:
  SimulatedClock inner_;
  ClockTally& tally_;
};

TEST_F(JobTest, TimePassesAndFaultsComeOnlyThroughTheClockTheRunIsGiven) {
  FaultSpec f;
  f.kind = FaultSpec::Kind::kUnplug;
  f.atSeconds = 1.5;
  f.durationSeconds = 0.5;
  machine.faults.push_back(f);
  ClockTally tally;
  options.clock = [&](testhost::TestHost& host) {
    return std::make_unique<CountingClock>(host, tally);
  };
  const RunResult r = Run("G1 X40 F1200\nG1 X0\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_TRUE(HasEvent(r, "fault: card plugged in again"));
  EXPECT_EQ(tally.scheduled, 2);  // the unplug and the plug
  // From the first step to the last, no time passed but in the clock's.
  ASSERT_GE(tally.firstMs, 0);
  EXPECT_GT(tally.lastMs - tally.firstMs, 4000);
  EXPECT_NEAR(tally.insideMs, tally.lastMs - tally.firstMs, 1e-6);
  EXPECT_EQ(r.simulatedMs, tally.lastMs);
}

TEST_F(JobTest, CardUnpluggedForGoodStallsTheJobWhichFails) {
  FaultSpec f;
  f.kind = FaultSpec::Kind::kUnplug;
  f.atSeconds = 1.0;
  machine.faults.push_back(f);
  options.stallSeconds = 5;
  const RunResult r = Run("G1 X40 F600\nG1 X0\n");
  ASSERT_FALSE(r.finished());
  EXPECT_NE(r.failure.find("kept retrying the connection for 5 s"), std::string::npos) << r.failure;
}

TEST_F(JobTest, PowerLossOfTheCardShowsAsPositionsThatNoLongerAgree) {
  FaultSpec f;
  f.kind = FaultSpec::Kind::kPowerLoss;
  f.atSeconds = 1.0;
  machine.faults.push_back(f);
  const RunResult r = Run("G1 X20 F600\n");
  EXPECT_TRUE(r.finished()) << r.failure;
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.axes[0].agree);
  EXPECT_TRUE(r.axes[1].agree);
  EXPECT_EQ(r.axes[0].commandedSteps, 4000);
  EXPECT_LT(Moved(r, 0), 20.0);  // what the card held when it lost power is gone
}

// A motion packet cut short is sent again whole, so the card may play its
// first part twice. The counters show that only until a probe (or homing,
// or Reset) sets the positions afresh; the run must not pass either way.
TEST_F(JobTest, AMotionPacketSentAgainAfterAShortWriteIsCountedAndFailsTheRun) {
  struct Case {
    const char* job;
    bool countersAgree;  // a probe after the resend hides it from the counters
    const char* result;
  };
  const Case cases[] = {
      {"G1 X40 F600\n", false, "the card's position differs from the commanded on X"},
      {"G1 X40 F600\nG31 Z-80 F600\n", true,
       "the card's counters agree with the commanded since the last homing, probe or Reset, but "
       "1 motion packet was sent again"},
  };
  FaultSpec f;
  f.kind = FaultSpec::Kind::kShortWrites;
  f.atSeconds = 1.0;                                             // while X moves
  f.shortWrites = {.writes = 1, .fewerBy = 5, .minLength = 50};  // a motion packet, once
  machine.faults.push_back(f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    const RunResult r = Run(c.job);
    ASSERT_TRUE(r.finished()) << r.failure;
    EXPECT_TRUE(HasEvent(r, "fault: the next 1 writes cut short by 5 bytes"));
    EXPECT_EQ(r.motionResends, 1);
    EXPECT_EQ(r.positionsAgree(), c.countersAgree);
    EXPECT_FALSE(r.ok());
    const std::string report = ReportText(r);
    EXPECT_NE(report.find("  resent          1 motion packet was sent again whole after a short "
                          "write: the card may have played its first part twice; positions may "
                          "be lost, home again\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(c.result), std::string::npos) << report;
    EXPECT_EQ(report.find("the card played every commanded step"), std::string::npos) << report;
  }
}

class SequenceRecorder : public SampleSink {
 public:
  void OnSample(const Sample& s) override {
    if (s.timeMs >= from) ++count;
    ++sequences[SequenceName(s.sequence)];
    if (s.timeMs <= last) ordered = false;
    last = s.timeMs;
    maxVelocity = std::max(maxVelocity, std::fabs(s.velocity[0]));
    lines[s.line] = true;
  }
  double from = 0;  // count samples from here on
  int count = 0;
  double last = -1, maxVelocity = 0;
  bool ordered = true;
  std::map<std::string, int> sequences;
  std::map<int, bool> lines;
};

TEST_F(JobTest, SamplesComeEverySliceWithWhatTheMachineIsDoing) {
  SequenceRecorder rec;
  rec.from = 1000;  // past the start-up, whose pauses run inside the plug-in's calls
  options.sinks.push_back(&rec);
  options.sampleMs = 4;
  const RunResult r =
      Run("HOME Z\n"
          "JOG X+ T0.2\n"
          "G1 X20 F600\n"
          "G4 P0.3\n"
          "G31 Z-80 F600\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_TRUE(rec.ordered);
  EXPECT_NEAR(rec.count, (r.jobEndMs - rec.from) / 4, 10);
  for (const char* s : {"home", "jog", "move", "dwell", "probe", "idle"})
    EXPECT_GT(rec.sequences[s], 0) << s;
  // The physical velocity reaches the feed and never the impossible.
  EXPECT_GT(rec.maxVelocity, 9.9);
  EXPECT_LT(rec.maxVelocity, 26);
  EXPECT_TRUE(rec.lines[3]);
}

// Where the machine physically stood over time, from the samples.
struct PositionRecorder : SampleSink {
  void OnSample(const Sample& s) override { samples.push_back(s); }
  double At(int axis, double ms) const {
    double p = samples.empty() ? 0 : samples.front().position[axis];
    for (const Sample& s : samples)
      if (s.timeMs <= ms + 1e-6) p = s.position[axis];
    return p;
  }
  // When the axis last moved after a time before it stood still for 100 ms.
  double CameToRestMs(int axis, double fromMs) const {
    double last = fromMs, p = At(axis, fromMs);
    for (const Sample& s : samples) {
      if (s.timeMs <= fromMs) continue;
      if (s.timeMs - last > 100) break;
      if (s.position[axis] != p) last = s.timeMs, p = s.position[axis];
    }
    return last;
  }
  std::vector<Sample> samples;
};

// After homing's switch releases or a jog key is let go, the report says
// how far the axis went on and for how long, as the samples of the
// physical motion do; the deeper the card's FIFO, the farther a jog runs on.
TEST_F(JobTest, EveryStopSaysHowFarTheAxisRanOnAndForHowLong) {
  double jogRunOn = 0;
  for (const size_t depth : {16, 64, 256}) {
    SCOPED_TRACE(depth);
    options.fifoDepth = depth;
    PositionRecorder rec;
    options.sinks = {&rec};
    options.sampleMs = 4;
    // Waits between, so that each stop ends in a rest the samples show.
    const RunResult r = Run("HOME Z\nWAIT T0.5\nJOG Z- T0.2\nWAIT T0.5\nJOG X+ D10\n");
    ASSERT_TRUE(r.ok()) << r.failure;
    ASSERT_EQ(r.stops.size(), 3u);
    const struct {
      const char* what;
      int axis;
    } expected[] = {{"homing", 2}, {"jog", 2}, {"jog", 0}};
    for (size_t k = 0; k < 3; ++k) {
      const StopOutcome& s = r.stops[k];
      SCOPED_TRACE(s.what);
      EXPECT_EQ(s.what, expected[k].what);
      EXPECT_EQ(s.axis, expected[k].axis);
      const double rest = rec.CameToRestMs(s.axis, s.timeMs);
      EXPECT_NEAR(s.distance, rec.At(s.axis, rest) - rec.At(s.axis, s.timeMs), 0.1 + 1e-9);
      EXPECT_NE(s.distance, 0);
      EXPECT_NEAR(s.ms, rest - s.timeMs, 4 + 1e-6);  // the samples are a slice apart
    }
    EXPECT_GT(-r.stops[1].distance, jogRunOn);
    jogRunOn = -r.stops[1].distance;
    EXPECT_TRUE(HasEvent(r, "ms after the key was let go"));
    EXPECT_TRUE(HasEvent(r, "ms after the home switch released"));
  }
}

// The samples name the line whose motion the card plays: a slice moving X
// belongs to the X move, one moving Y to the Y move, however far ahead the
// plug-in streams; and the lines never go back, not around a probe either.
TEST_F(JobTest, SamplesNameTheLineTheCardPlays) {
  PositionRecorder rec;
  options.sinks.push_back(&rec);
  options.sampleMs = 4;
  const RunResult r =
      Run("G21 G61 G1 X10 F600\n"
          "G1 Y10\n"
          "G31 Z-30 F600\n"
          "G0 Z0\n"
          "G1 X0 Y0\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  int last = 0;
  std::map<int, int> moving;  // line: slices that moved X alone or Y alone
  for (size_t k = 1; k < rec.samples.size(); ++k) {
    const Sample& s = rec.samples[k];
    EXPECT_GE(s.line, last) << "at " << s.timeMs << " ms";
    last = std::max(last, s.line);
    const bool x = s.position[0] != rec.samples[k - 1].position[0];
    const bool y = s.position[1] != rec.samples[k - 1].position[1];
    const bool z = s.position[2] != rec.samples[k - 1].position[2];
    if (s.line != 5 && x && !y) {
      EXPECT_EQ(s.line, 1) << "at " << s.timeMs << " ms";
    }
    if (s.line != 5 && y && !x) {
      EXPECT_EQ(s.line, 2) << "at " << s.timeMs << " ms";
    }
    if (z) {
      EXPECT_TRUE(s.line == 3 || s.line == 4) << s.line << " at " << s.timeMs << " ms";
    }
    if (x != y) ++moving[s.line];
  }
  EXPECT_GT(moving[1], 100);  // 10 mm at 10 mm/s: 250 slices
  EXPECT_GT(moving[2], 100);
}

// Events that take time say when they began and ended; instants have no end.
TEST_F(JobTest, EventsThatTakeTimeSayTheirStartAndEnd) {
  const RunResult r = Run("HOME Z\nG4 P0.5\nG1 X10 F600\nM3 S1000\nWAIT T0.3\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  auto span = [&](const char* prefix) {
    for (const Event& e : r.events)
      if (e.text.rfind(prefix, 0) == 0) return (e.endMs - e.timeMs) / 1000;
    ADD_FAILURE() << prefix;
    return -1.0;
  };
  EXPECT_GT(span("line 1: Z homed"), 1.0);
  EXPECT_NEAR(span("line 2: dwell"), 0.5, 0.06);
  EXPECT_NEAR(span("line 3: 1 move"), 1.0, 0.2);  // 10 mm at 10 mm/s, with its ramps
  EXPECT_NEAR(span("line 5: waited"), 0.3, 1e-6);
  EXPECT_LT(span("line 4: spindle on"), 0);  // an instant
  for (size_t k = 1; k < r.events.size(); ++k)
    EXPECT_GE(r.events[k].timeMs, r.events[k - 1].timeMs) << r.events[k].text;
}

TEST_F(JobTest, TheDemoJobHomesJogsMovesAndProbes) {
  machine = DefaultMill();  // as tools/run-sim.sh runs it
  const RunResult r = RunFile("demo.ngc");
  ASSERT_TRUE(r.ok()) << r.failure;
  for (const char* e :
       {"Z homed", "Y homed", "X homed", "jog X-", "spindle on", "dwell 0.500 s", "probe: contact"})
    EXPECT_TRUE(HasEvent(r, e)) << e;
  EXPECT_EQ(Commanded(r, 0), 100.0);
  EXPECT_EQ(Commanded(r, 1), 50.0);
  EXPECT_EQ(Commanded(r, 2), 0.0);
  ASSERT_EQ(r.probes.size(), 1u);
  // The surface at -60 in the machine, seen from the host's Z homed a
  // little below the switch.
  EXPECT_NEAR(r.probes[0].result[2], -60 - (static_cast<double>(r.axes[2].machineSteps) * kStep),
              0.03);
}

TEST_F(JobTest, ThePocketJobFindsTheStockAndCutsAtItsDepth) {
  const RunResult r = RunFile("pocket.ngc");
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.probes.size(), 1u);
  EXPECT_TRUE(r.probes[0].contact);
  EXPECT_EQ(Commanded(r, 0), 150.0);
  EXPECT_EQ(Commanded(r, 1), 100.0);
  EXPECT_EQ(Commanded(r, 2), 0.0);
  EXPECT_GT(r.moves, 50);
  EXPECT_EQ(r.spindleByte, 0);
}

TEST_F(JobTest, TheProbeGridJobReportsFiveContactsOnTheFlatTable) {
  const RunResult r = RunFile("probe_grid.ngc");
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.probes.size(), 5u);
  for (const ProbeOutcome& p : r.probes) {
    EXPECT_TRUE(p.contact);
    // The card stops within the record that touched: 20 steps at 5 mm/s.
    EXPECT_NEAR(p.result[2], r.probes[0].result[2], 0.1 + 1e-9) << p.loc.line;
  }
  EXPECT_EQ(r.probes[1].result[0], 150.0);
  EXPECT_EQ(r.probes[2].result[1], 110.0);
}

TEST_F(JobTest, TheHandwheelJobComesBackToWhereItStarted) {
  const RunResult r = RunFile("handwheel.ngc");
  ASSERT_TRUE(r.ok()) << r.failure;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.axes[i].commandedSteps, 0) << i;
    EXPECT_EQ(Moved(r, i), 0.0) << i;
  }
  EXPECT_TRUE(HasEvent(r, "Reset"));
}

TEST_F(JobTest, TheInchRouterHomesToItsMinusEndsAndCutsTheSameRectangleInBothUnits) {
  machine = LoadMachineFile(QMX_EXAMPLES_DIR "/router_inch.toml");
  const RunResult r = RunFile("router_inch.ngc");
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_TRUE(r.inches);
  EXPECT_EQ(r.axes[0].commandedSteps, 2000);  // 0.5 in at 4000 steps per inch
  EXPECT_EQ(r.axes[1].commandedSteps, 2000);
  EXPECT_FALSE(r.axes[3].enabled);
  ASSERT_EQ(r.probes.size(), 1u);
  EXPECT_TRUE(r.probes[0].contact);
  EXPECT_LE(r.probes[0].machineZ, -2.5);
  EXPECT_GE(r.probes[0].machineZ, -2.5 - 0.01);
  EXPECT_TRUE(HasEvent(r, "X homed: position 0.000 in"));
}

TEST_F(JobTest, TheFaultsExampleRecoversFromTheUnplugAndReportsThePowerLoss) {
  machine = LoadMachineFile(QMX_EXAMPLES_DIR "/faults.toml");
  const RunResult r = RunFile("pocket.ngc");
  EXPECT_TRUE(HasEvent(r, "fault: card unplugged for 1.000 s"));
  EXPECT_TRUE(HasEvent(r, "fault: the card's controller loses power and restarts"));
  EXPECT_FALSE(r.ok());
}

TEST_F(JobTest, SimulatedTimeIsTheSameWithOrWithoutSamples) {
  const char* job =
      "G1 X10 F600\nG4 P0.31\nJOG X+ T0.23\nWAIT T0.17\nG0 X20\nG2 X30 Y0 I5 J0\nM3 S1000\n"
      "G31 Z-80 F600\nT2 M6\n";
  const RunResult plain = Run(job);
  ASSERT_TRUE(plain.ok()) << plain.failure;
  SequenceRecorder rec;
  options.sinks.push_back(&rec);
  options.sampleMs = 4;
  const RunResult sampled = Run(job);
  ASSERT_TRUE(sampled.ok()) << sampled.failure;
  EXPECT_EQ(plain.jobEndMs, sampled.jobEndMs);
  EXPECT_EQ(plain.simulatedMs, sampled.simulatedMs);
  EXPECT_EQ(plain.cycles, sampled.cycles);
  ASSERT_EQ(plain.events.size(), sampled.events.size());
  for (size_t k = 0; k < plain.events.size(); ++k) {
    EXPECT_EQ(plain.events[k].timeMs, sampled.events[k].timeMs) << plain.events[k].text;
    EXPECT_EQ(plain.events[k].text, sampled.events[k].text);
  }
  EXPECT_GT(rec.count, 0);
}

TEST_F(JobTest, ArcsAndAToolChangeRunThroughThePluginInTheirTime) {
  machine.toolChangeSeconds = 3;
  const RunResult r =
      Run("T1 M6\nM3 S10000\nG0 X10 Y0\nG1 Z-1 F600\nG2 X30 Y0 I10 J0\nG3 X10 Y0 R10\nM5\n");
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_TRUE(HasEvent(r, "line 1: tool change to T1: the host pauses 3.0 s"));
  EXPECT_TRUE(HasEvent(r, "line 7: spindle off"));
  EXPECT_EQ(Commanded(r, 0), 10.0);
  EXPECT_EQ(Commanded(r, 1), 0.0);
  EXPECT_EQ(Commanded(r, 2), -1.0);
  // Two half circles of 10 mm radius at 10 mm/s after the pause, plus the
  // moves before them; a planner that stops at every chord needs up to
  // 0.04 s more for each of the 100.
  const double took = (r.jobEndMs - r.jobStartMs) / 1000;
  EXPECT_GE(took, 3 + 2 * M_PI);
  EXPECT_LE(took, 3 + 2 * M_PI + 1 + 100 * 0.05);
  EXPECT_GT(r.moves, 40);  // chords within 0.005 mm
}

TEST_F(JobTest, InConstantVelocityMovesBlendAndInExactStopEachComesToRest) {
  // 40 moves of 1 mm along a gentle zig-zag at 10 mm/s.
  std::string path = "G1 F600\n";
  for (int k = 1; k <= 40; ++k) path += "X" + std::to_string(k) + (k % 2 ? " Y0.01\n" : " Y0\n");
  const RunResult stop = Run("G61\n" + path);
  const RunResult blend = Run("G64\n" + path);
  ASSERT_TRUE(stop.ok()) << stop.failure;
  ASSERT_TRUE(blend.ok()) << blend.failure;
  EXPECT_EQ(stop.moves, blend.moves);
  const double tStop = (stop.jobEndMs - stop.jobStartMs) / 1000;
  const double tBlend = (blend.jobEndMs - blend.jobStartMs) / 1000;
  // Each full stop costs 0.04 s of ramps at 250 mm/s^2.
  EXPECT_LT(tBlend, 4.0 + 0.5);
  EXPECT_GT(tStop, tBlend + 40 * 0.03);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stop.axes[i].commandedSteps, blend.axes[i].commandedSteps);
}

struct CorpusJob {
  const char* dir;
  const char* file;
  std::array<double, 3> end;  // commanded X, Y, Z; Z NaN: 5 above where the probe touched
  const char* event;          // an event the run must show
};

class CorpusTest : public JobTest, public ::testing::WithParamInterface<CorpusJob> {};

TEST_P(CorpusTest, RunsToItsEndWithEveryStepPlayed) {
  const CorpusJob& c = GetParam();
  JobSource job;
  job.name = c.file;
  job.path = std::string(c.dir) + "/" + c.file;
  CheckJob(job, machine);
  const RunResult r = RunJob(job, machine, options);
  ASSERT_TRUE(r.ok()) << r.failure;
  for (int i = 0; i < 2; ++i) EXPECT_NEAR(Commanded(r, i), c.end[i], kStep) << c.file << " " << i;
  const double z = std::isnan(c.end[2]) ? r.probes.at(0).result[2] + 5 : c.end[2];
  EXPECT_NEAR(Commanded(r, 2), z, kStep) << c.file;
  EXPECT_TRUE(HasEvent(r, c.event)) << c.file << ": " << c.event;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, CorpusTest,
    ::testing::Values(
        CorpusJob{QMX_EXAMPLES_DIR, "bracket.ngc", {110, 80, 0}, "tool change to T2"},
        CorpusJob{QMX_JOBS_DIR,
                  "pcb_isolation.ngc",
                  {1.1 * 25.4, 0.3 * 25.4, 0.5 * 25.4},
                  "Change tool bit to cutter diameter 0.00787in"},
        CorpusJob{QMX_JOBS_DIR, "drill_cycles.ngc", {40, 20, 0}, "tool change to T4"},
        CorpusJob{QMX_JOBS_DIR, "engrave_loops.ngc", {18, 9, 10}, "spindle on at 18000 rpm"},
        CorpusJob{QMX_JOBS_DIR, "laser_macros.ngc", {0, 0, 0}, "warning: M400"},
        CorpusJob{QMX_JOBS_DIR, "surfacing.ngc", {0, 22, 5}, "tool change to T5"},
        CorpusJob{QMX_JOBS_DIR, "helix_bore.ngc", {50, 30, 0}, "tool change to T2"},
        CorpusJob{QMX_JOBS_DIR, "windows_lines.ngc", {10, 10, 5}, "spindle speed at 8000 rpm"},
        CorpusJob{QMX_JOBS_DIR, "probe_then_cut.ngc", {150, 100, NAN}, "probe: contact"}));

// What a job's file may not be: each refused before the interpreter reads
// it, with a message naming the place, in bounded memory and time.
TEST(JobSourceTest, DevicesFifosNulBytesAndHugeFilesAreRefused) {
  namespace fs = std::filesystem;
  const test::ScratchDir scratch("qmx-job");
  const fs::path dir = scratch.path();
  const auto write = [&](const char* name, std::string_view bytes) {
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return (dir / name).string();
  };
  const std::string fifo = (dir / "fifo.ngc").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = write("huge.ngc", "G21\n");
  fs::resize_file(huge, kMaxJobBytes + 1);  // sparse: no disk, no time
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {"/dev/zero", "/dev/zero: cannot open the job: not a regular file"},
      {fifo, "fifo.ngc: cannot open the job: not a regular file"},
      {write("nul.ngc", std::string_view("G21\nG1 Y1\0"
                                         "0 F600\n",
                                         16)),
       "nul.ngc:2:6: a NUL byte"},
      {huge, "huge.ngc: the job is larger than 128 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    JobSource job;
    job.name = c.path;
    job.path = c.path;
    try {
      job.Open();
      ADD_FAILURE() << "opened";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  JobSource fine;
  fine.name = fine.path = write("fine.ngc", "G21\nG0 X1\n");
  std::string line;
  std::getline(*fine.Open(), line);
  EXPECT_EQ(line, "G21");  // read from the start after the scan
}

}  // namespace
}  // namespace qmx::tool
