// Machine files: the defaults are the simulator's mill, every key lands
// where it belongs, and every mistake is refused with its line and column.
#include "machine_setup.h"
#include "machine_file.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qmx::tool {
namespace {

// Goes through WorldFor rather than comparing the setup itself, so it covers the conversion from
// units to steps as well. The step counts are compared exactly: a change of rounding in WorldFor,
// or of a default on one side only, fails here with the axis index.
TEST(MachineSetupTest, TheDefaultMillIsTheSimulatorsMill) {
  const sim::MachineConfig want = sim::DefaultMachine();
  const sim::WorldConfig got = WorldFor(DefaultMill());
  for (int i = 0; i < kAxes; ++i) {
    const sim::AxisSetup& w = want.axis[i];
    const sim::AxisSetup& g = got.machine.axis[i];
    EXPECT_EQ(g.stepsPerUnit, w.stepsPerUnit) << i;
    EXPECT_EQ(g.startSteps, w.startSteps) << i;
    EXPECT_EQ(g.homeSteps, w.homeSteps) << i;
    EXPECT_EQ(g.homeNegative, w.homeNegative) << i;
    EXPECT_EQ(g.minusLimitSteps, w.minusLimitSteps) << i;
    EXPECT_EQ(g.plusLimitSteps, w.plusLimitSteps) << i;
    EXPECT_EQ(g.home.pin, w.home.pin) << i;
    EXPECT_EQ(g.plusLimit.pin, w.plusLimit.pin) << i;
    EXPECT_EQ(g.minusLimit.pin, w.minusLimit.pin) << i;
  }
  // The probe and spindle belong to the machine as a whole, so they are compared once, outside the
  // loop over the axes.
  EXPECT_EQ(got.machine.probe.pin.pin, want.probe.pin.pin);
  EXPECT_EQ(got.machine.probe.surfaceZSteps, want.probe.surfaceZSteps);
  EXPECT_EQ(got.machine.probe.xMinSteps, want.probe.xMinSteps);
  EXPECT_EQ(got.machine.probe.yMaxSteps, want.probe.yMaxSteps);
  EXPECT_EQ(got.machine.spindle.maxRpm, want.spindle.maxRpm);
  // The FIFO depth is the card's and not the machine's, so it is held against a
  // default-constructed CardConfig instead of DefaultMachine.
  EXPECT_EQ(got.card.fifoDepth, sim::CardConfig{}.fifoDepth);
}

// Follows one file through three stages: the parsed setup in the file's units, the simulator's
// world in steps, and the limits a job is read with. A key that is parsed but not passed on shows
// up in the second or third stage only.
TEST(MachineSetupTest, KeysLandInTheMachineAndTheWorld) {
  // The text must also pass the parser's own checks, or it throws before anything is compared. So
  // start 12 and home 0 lie between the limit switches, 2 units/s at 4000 steps stays far below
  // the card's step rate, and the wired pins 20, 21 and 22 differ.
  const MachineSetup m = ParseMachineFile(R"(
name = "router"
units = "inch"
[axis.x]
steps_per_unit = 4000
max_velocity = 2
acceleration = 10
limit_switches = [-0.5, 24.5]
soft_limits = [0, 24]
home = 0
home_direction = "-"
home_speed_percent = 50
start = 12
home_pin = 20
plus_limit_pin = 0
minus_limit_pin = 22
active_low = true
[axis.a]
enabled = false
[probe]
pin = 21
surface_z = -1.25
x = [1, 5]
[spindle]
max_rpm = 18000
output_pin = 3
pwm = false
[coolant]
output_pin = 0
[card]
fifo_depth = 128
probe_run_on_slices = 7
[host]
jog_rate_percent = 40
dwell_in_milliseconds = true
chord_tolerance = 0.02
tool_change_seconds = 12
constant_velocity = true
[[fault]]
at = 2.5
kind = "unplug"
duration = 0.5
[[fault]]
at = 3
kind = "fail_calls"
call = "get_status"
count = 4
)",
                                          "router.toml");
  EXPECT_EQ(m.name, "router");
  EXPECT_TRUE(m.inches);
  const AxisSpec& x = m.axis[0];
  EXPECT_EQ(x.stepsPerUnit, 4000);
  EXPECT_EQ(x.softMin, 0);
  EXPECT_EQ(x.softMax, 24);
  EXPECT_TRUE(x.homeNegative);
  EXPECT_EQ(x.homeSpeedPercent, 50);
  // The letters x, y, z and a index the axes from 0 to 3, so [axis.a] lands in axis[3].
  EXPECT_FALSE(m.axis[3].enabled);
  EXPECT_TRUE(m.axis[1].enabled);  // untouched axes keep the mill's values
  EXPECT_EQ(m.axis[1].stepsPerUnit, 200);
  EXPECT_EQ(m.spindleMaxRpm, 18000);
  EXPECT_FALSE(m.spindlePwm);
  // Pin 0 stands for an output left unwired and has to survive as 0, not fall back to the mill's
  // pin.
  EXPECT_EQ(m.coolantPin, 0);
  EXPECT_EQ(m.jogRatePercent, 40);
  EXPECT_TRUE(m.dwellInMilliseconds);
  EXPECT_EQ(m.chordTolerance, 0.02);
  EXPECT_EQ(m.toolChangeSeconds, 12);
  EXPECT_TRUE(m.constantVelocity);
  // Stops the test here if the count is wrong, since the lines below index both entries. The
  // faults keep the order of their tables in the file.
  ASSERT_EQ(m.faults.size(), 2u);
  EXPECT_EQ(m.faults[0].kind, FaultSpec::Kind::kUnplug);
  EXPECT_EQ(m.faults[0].durationSeconds, 0.5);
  EXPECT_EQ(m.faults[1].call, sim::DriverCall::kGetStatus);
  EXPECT_EQ(m.faults[1].count, 4u);

  // From here on lengths are in steps: each value times the steps per unit of the axis it lies
  // along.
  const sim::WorldConfig w = WorldFor(m);
  EXPECT_EQ(w.card.fifoDepth, 128u);
  EXPECT_EQ(w.card.probeRunOnSlices, 7u);
  // 12 units at 4000 steps per unit.
  EXPECT_EQ(w.machine.axis[0].startSteps, 48000);
  // The low end of limit_switches, -0.5, times 4000; the array gives the minus switch first.
  EXPECT_EQ(w.machine.axis[0].minusLimitSteps, -2000);
  EXPECT_EQ(w.machine.axis[0].homeSteps, 0);
  EXPECT_TRUE(w.machine.axis[0].homeNegative);
  EXPECT_EQ(w.machine.axis[0].home.pin, 20);
  EXPECT_TRUE(w.machine.axis[0].home.activeLow);
  EXPECT_EQ(w.machine.axis[0].plusLimit.pin, 0);
  EXPECT_EQ(w.machine.probe.pin.pin, 21);
  // One key feeds two places: the switch in the simulated machine and the input on which the card
  // stops a probing move. If the two differed, the probe would touch without stopping the card.
  EXPECT_EQ(w.card.probeStopPin, 21);
  // Z is not in the file and keeps the mill's 200 steps per unit, so -1.25 becomes -250. Setting
  // units to inch does not rescale the values an axis keeps.
  EXPECT_EQ(w.machine.probe.surfaceZSteps, -250);
  // The probe's x range uses the steps of X, which the file does set: 1 and 5 times 4000.
  EXPECT_EQ(w.machine.probe.xMinSteps, 4000);
  EXPECT_EQ(w.machine.probe.xMaxSteps, 20000);

  // What the job reader is told of the same machine. These values stay in the machine's units, so
  // the reader must also learn whether those are inches.
  const JobLimits l = LimitsFor(m);
  EXPECT_TRUE(l.machineInches);
  EXPECT_FALSE(l.enabled[3]);
  EXPECT_EQ(l.maxRpm, 18000);
  EXPECT_EQ(l.chordTolerance, 0.02);
  EXPECT_EQ(l.toolChangeSeconds, 12);
  EXPECT_TRUE(l.constantVelocity);
  EXPECT_TRUE(l.dwellInMilliseconds);
}

// A faulty file and where its error must point. Line and column count from 1, and message is a
// part of the expected text, not the whole of it.
struct BadFile {
  const char* text;
  int line, column;
  const char* message;
};

class BadMachineFileTest : public ::testing::TestWithParam<BadFile> {};

// Position and wording are checked apart: the error must begin with the position, while the
// message may stand anywhere after it. Only InputError is caught, so an exception of another type
// fails the case as well.
TEST_P(BadMachineFileTest, IsRefusedWithFileLineAndColumn) {
  const BadFile& c = GetParam();
  try {
    // The result is dropped because parsing alone has to refuse the file, including the checks
    // that compare several keys, before any world is built from it.
    ParseMachineFile(c.text, "m.toml");
    FAIL() << "accepted: " << c.text;
  } catch (const InputError& e) {
    // For the first case this gives "m.toml:1:8: ".
    const std::string want =
        "m.toml:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ";
    const std::string what = e.what();
    EXPECT_EQ(what.substr(0, want.size()), want) << what;
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
}

// A bad value is reported where the value begins: in "steps_per_unit = -3" the key takes 14
// columns and the value starts at 18. An unknown key is reported at the key itself. Keys left out
// keep the mill's values, so a clash can be with a default: moving the + limit switch to 250 is
// refused because X still homes to 300, and the error points at the key the file does contain. For
// max_velocity = 5000, the mill's 200 steps per unit make 1000000 steps/s against the card's
// 500000.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadMachineFileTest,
    ::testing::Values(
        BadFile{"[axis.x\n", 1, 8, "expected ']'"}, BadFile{"units = mm\n", 1, 9, ""},
        BadFile{"unit = \"mm\"\n", 1, 1, "unknown key 'unit'"},
        BadFile{"units = \"furlong\"\n", 1, 9, "\"furlong\" is not one of \"mm\", \"inch\""},
        BadFile{"[axis.x]\nstpes_per_unit = 3\n", 2, 1, "unknown key 'axis.x.stpes_per_unit'"},
        BadFile{"[axis.b]\n", 1, 7, "unknown key 'axis.b'"},
        BadFile{"[axis.x]\nsteps_per_unit = -3\n", 2, 18,
                "axis.x.steps_per_unit = -3 is out of range: more than 0"},
        BadFile{"[axis.x]\nsteps_per_unit = \"200\"\n", 2, 18, "must be a number"},
        BadFile{"[axis.y]\nsoft_limits = [5, 1]\n", 2, 15, "low below high"},
        BadFile{"[axis.y]\nsoft_limits = [5]\n", 2, 15, "two numbers"},
        BadFile{"[axis.z]\nhome_pin = 33\n", 2, 12,
                "axis.z.home_pin = 33 is out of range: 0 to 32"},
        BadFile{"[axis.z]\nhome_pin = 1.5\n", 2, 12, "must be a whole number"},
        BadFile{"[axis.z]\nhome_direction = \"up\"\n", 2, 18, "is not one of \"+\", \"-\""},
        BadFile{"[axis.x]\nstart = 400\n", 1, 1, "start 400 is not between the limit switches"},
        BadFile{"[axis.x]\nmax_velocity = 5000\n", 1, 1, "more than the card's 500000"},
        BadFile{"[axis.a]\nenabled = 1\n", 2, 11, "must be true or false"},
        BadFile{"[card]\nfifo_depth = 0\n", 2, 14, "fifo_depth = 0 is out of range"},
        // Deeper than a card could hold: homing would run past the limits.
        BadFile{"[card]\nfifo_depth = 100000\n", 2, 14, "out of range: 16 to 1024"},
        BadFile{"[card]\nfifo_depth = 15\n", 2, 14, "out of range: 16 to 1024"},
        BadFile{"[card]\nprobe_run_on_slices = 251\n", 2, 23, "out of range: 0 to 250"},
        BadFile{"[host]\nchord_tolerance = 0\n", 2, 19, "host.chord_tolerance = 0 is out of range"},
        BadFile{"[host]\ntool_change_seconds = -1\n", 2, 23, "is out of range: 0 to 3600"},
        BadFile{"[host]\nconstant_velocity = 1\n", 2, 21, "must be true or false"},
        BadFile{"[probe]\nsurface = -3\n", 2, 1, "unknown key 'probe.surface'"},
        BadFile{"[spindle]\noutput_pin = 17\n", 2, 14, "0 to 16"},
        BadFile{"[[fault]]\nat = 1\n", 1, 1, "a fault needs kind"},
        BadFile{"[[fault]]\nkind = \"melt\"\n", 2, 8, "is not one of \"unplug\""},
        BadFile{"[[fault]]\nkind = \"unplug\"\nat = -1\n", 3, 6, "at = -1 is out of range"},
        BadFile{"[[fault]]\nkind = \"fail_calls\"\ncall = \"fly\"\n", 3, 8, "is not one of"},
        BadFile{"[[fault]]\nkind = \"unplug\"\nwrites = 3\n", 3, 1, "unknown key 'fault.writes'"},
        BadFile{"fault = 3\n", 1, 9, "fault must be an array of tables"},
        // Homing seeks the home switch with the limit switches ignored: one
        // beyond the limit switch it homes to, or reaching the other one,
        // runs the axis out of its travel.
        BadFile{"[axis.x]\nhome = 1000\n", 2, 8,
                "axis.x.home = 1000: homing + would drive X past its + limit switch at 310 "
                "before the home switch trips (home must be above -10 and at most 310"},
        BadFile{"[axis.x]\nlimit_switches = [-10, 250]\n", 2, 18,
                "axis.x.home = 300: homing + would drive X past its + limit switch at 250"},
        BadFile{"[axis.x]\nhome = -10\n", 2, 8,
                "axis.x.home = -10: the home switch would be active everywhere, and homing + "
                "would back off past the - limit switch at -10"},
        BadFile{"[axis.z]\nhome_direction = \"-\"\nhome = -200\n", 3, 8,
                "axis.z.home = -200: homing - would drive Z past its - limit switch at -110"},
        BadFile{"[axis.y]\nhome_direction = \"-\"\nhome = 210\n", 3, 8,
                "homing - would back off past the + limit switch at 210 (home must be at least "
                "-10 and below 210"},
        // A pin reads one switch, and drives one output.
        BadFile{"[probe]\npin = 1\n", 2, 7, "probe.pin = 1 is also axis.x.home_pin"},
        BadFile{"[axis.y]\nminus_limit_pin = 6\n", 2, 19,
                "axis.y.minus_limit_pin = 6 is also axis.x.plus_limit_pin"},
        BadFile{"[axis.x]\nplus_limit_pin = 7\n", 2, 18,
                "axis.x.plus_limit_pin = 7 is also axis.x.minus_limit_pin"},
        BadFile{"[axis.a]\nenabled = false\nhome_pin = 5\n", 3, 12,
                "axis.a.home_pin = 5 is also probe.pin"},
        // The home switch on the limit switch pin, but not at that switch,
        // or on the other end's.
        BadFile{"[axis.x]\nhome_pin = 6\n", 2, 12,
                "axis.x.home_pin = 6 is also axis.x.plus_limit_pin"},
        BadFile{"[axis.x]\nhome_pin = 7\n", 2, 12,
                "axis.x.home_pin = 7 is also axis.x.minus_limit_pin"},
        // Named at the later key, which names the earlier.
        BadFile{"[axis.z]\nhome_pin = 20\n[probe]\npin = 20\n", 4, 7,
                "probe.pin = 20 is also axis.z.home_pin"},
        BadFile{"[probe]\npin = 20\n[axis.z]\nhome_pin = 20\n", 4, 12,
                "axis.z.home_pin = 20 is also probe.pin"},
        BadFile{
            "[coolant]\noutput_pin = 1\n", 2, 14,
            "coolant.output_pin = 1 is also spindle.output_pin: an output pin drives one signal"}));

// Homes and pins that look odd but work.
class GoodMachineFileTest : public ::testing::TestWithParam<const char*> {};

// Checks only that nothing is thrown; what the values become is left to the tests above.
TEST_P(GoodMachineFileTest, IsAccepted) {
  EXPECT_NO_THROW(ParseMachineFile(GetParam(), "m.toml")) << GetParam();
}

// Each of these sits close to a refused case, and together they mark the border. Sharing pin 6 is
// accepted only with the home at 310, where the + limit switch is; with the home left at 300 it is
// refused. Homing - accepts a home at 300, below the + switch at 310, whereas Y's home at 210,
// right on its + switch, is refused. A home at 1000 passes only because that axis has no home pin
// or is disabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoodMachineFileTest,
    ::testing::Values(
        // The home switch is the limit switch it homes to, on its pin.
        "[axis.x]\nhome = 310\nhome_pin = 6\n",
        "[axis.x]\nhome_direction = \"-\"\nhome = -10\nhome_pin = 7\n",
        // Homing towards - onto a switch near the + end: it backs off to it.
        "[axis.x]\nhome_direction = \"-\"\nhome = 300\n",
        // An axis without a home switch, or disabled, is never homed.
        "[axis.x]\nhome_pin = 0\nhome = 1000\n", "[axis.a]\nenabled = false\nhome = 1000\n",
        // Pins left unwired do not clash.
        "[axis.x]\nhome_pin = 0\nplus_limit_pin = 0\nminus_limit_pin = 0\n[probe]\npin = 0\n"
        "[axis.y]\nhome_pin = 0\n",
        "[spindle]\noutput_pin = 0\n[coolant]\noutput_pin = 0\n"));

// What --check says of a job's feeds on the mill: X, Y, Z and A at most
// 25 units/s, 200 steps per mm on X.
struct FeedCase {
  const char* job;
  const char* warning;  // empty: none
};

class CheckFeedTest : public ::testing::TestWithParam<FeedCase> {};

// The job must be accepted without errors in every case, as a feed beyond the machine is a warning
// and not a refusal. A case that expects no warning demands that there be none at all, so a
// superfluous one fails too.
TEST_P(CheckFeedTest, WarnsOfWhatTheMachineDoesInstead) {
  const FeedCase& c = GetParam();
  JobSource job;
  job.name = "job.ngc";
  job.text = c.job;
  // The program comes from text, and the name serves for the messages.
  job.inMemory = true;
  CheckFindings f;
  CheckJob(job, DefaultMill(), &f);
  EXPECT_TRUE(f.errors.empty());
  // Joined into one string, so that the expected text may be in any of the warnings and a failure
  // prints them all.
  std::string all;
  for (const std::string& w : f.warnings) all += w + "\n";
  if (*c.warning)
    EXPECT_NE(all.find(c.warning), std::string::npos) << all;
  else
    EXPECT_EQ(all, "");
}

// F is per minute and max_velocity per second: 25 mm/s is F1500, which is itself still allowed. On
// the diagonal X40 Y20 the path is 44.72 mm long and X takes 0.894 of the feed, so F1800, or 30
// mm/s, asks 26.8 of X; 25 / 0.894 * 60 gives F1677. For X20 Y20 the share is 0.707 and F2000 asks
// only 23.6. At the slow end, F5 at 200 steps per mm is 16.7 steps/s, one every 60 ms; a step in
// every 4 ms needs 250 steps/s, or 1.25 mm/s, which is F75.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFeedTest,
    ::testing::Values(
        FeedCase{"G21 G1 X10 F3000\n",
                 "job.ngc:1: warning: F3000 mm/min asks more of X than its max_velocity, 25 mm/s; "
                 "the move runs at F1500 mm/min"},
        FeedCase{"G21 G1 X10 F1500\n", ""}, FeedCase{"G21 G0 X100\n", ""},
        // Along a diagonal each axis takes its share of the feed.
        FeedCase{"G21 G1 X40 Y20 F1800\n",
                 "job.ngc:1: warning: F1800 mm/min asks more of X than its max_velocity, 25 mm/s; "
                 "the move runs at F1677 mm/min"},
        FeedCase{"G21 G1 X20 Y20 F2000\n", ""},
        FeedCase{"G21 G1 X1 F600\nG1 Z-5 F3000\n",
                 "job.ngc:2: warning: F3000 mm/min asks more of Z than its max_velocity"},
        FeedCase{"G21 G1 A90 F3000\n",
                 "job.ngc:1: warning: F3000 deg/min asks more of A than its max_velocity, 25 "
                 "deg/s; the move runs at F1500 deg/min"},
        FeedCase{"G21 G1 X1 F5\n",
                 "job.ngc:1: warning: F5 mm/min moves X in single steps, one every 60 ms (5 "
                 "mm/min on average), not smoothly; it takes F75 mm/min or more for a step in "
                 "every 4 ms slice"},
        FeedCase{"G21 G1 X1 F75\n", ""}));

// Twenty warnings are listed in full and the rest are summed up in one closing line, so 25
// offending moves give 21 entries.
TEST(CheckFeedTest, WarningsBeyondTwentyAreCounted) {
  JobSource job;
  job.name = "job.ngc";
  job.inMemory = true;
  // Incremental mode makes every repeated X1 a real move of 1 mm; in absolute mode all but the
  // first would go nowhere.
  job.text = "G21 G91\n";
  for (int i = 0; i < 25; ++i) job.text += "G1 X1 F3000\n";
  CheckFindings f;
  CheckJob(job, DefaultMill(), &f);
  ASSERT_EQ(f.warnings.size(), 21u);
  EXPECT_EQ(f.warnings[19].rfind("job.ngc:21: warning: F3000", 0), 0u) << f.warnings[19];
  EXPECT_EQ(f.warnings[20], "job.ngc: warning: 5 more feed warnings like these");
}

// There is no line or column to give when nothing could be read, so the whole message is compared,
// not just its start.
TEST(MachineSetupTest, AMissingFileIsNamed) {
  try {
    LoadMachineFile("/nonexistent/machine.toml");
    FAIL();
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "/nonexistent/machine.toml: cannot open the machine file");
  }
}

// Keeps mill.toml and DefaultMill in step: a default changed in one has to be changed in the
// other. A field added to the setup is covered only once it gets a line here.
TEST(MachineSetupTest, TheExampleMillFileIsTheDefaultMill) {
  // The directory is a macro that must expand to a string literal, as it is joined to the file
  // name at compile time.
  const MachineSetup file = LoadMachineFile(QMX_EXAMPLES_DIR "/mill.toml");
  const MachineSetup mill = DefaultMill();
  for (int i = 0; i < kAxes; ++i) {
    const AxisSpec& a = file.axis[i];
    const AxisSpec& b = mill.axis[i];
    EXPECT_EQ(a.stepsPerUnit, b.stepsPerUnit) << i;
    EXPECT_EQ(a.maxVelocity, b.maxVelocity) << i;
    EXPECT_EQ(a.acceleration, b.acceleration) << i;
    EXPECT_EQ(a.softMin, b.softMin) << i;
    EXPECT_EQ(a.softMax, b.softMax) << i;
    EXPECT_EQ(a.home, b.home) << i;
    EXPECT_EQ(a.homeNegative, b.homeNegative) << i;
    EXPECT_EQ(a.homeSpeedPercent, b.homeSpeedPercent) << i;
    EXPECT_EQ(a.minusLimit, b.minusLimit) << i;
    EXPECT_EQ(a.plusLimit, b.plusLimit) << i;
    EXPECT_EQ(a.start, b.start) << i;
    EXPECT_EQ(a.homePin, b.homePin) << i;
    EXPECT_EQ(a.plusLimitPin, b.plusLimitPin) << i;
    EXPECT_EQ(a.minusLimitPin, b.minusLimitPin) << i;
  }
  EXPECT_EQ(file.probe.surfaceZ, mill.probe.surfaceZ);
  EXPECT_EQ(file.probe.pin, mill.probe.pin);
  EXPECT_EQ(file.spindleMaxRpm, mill.spindleMaxRpm);
  EXPECT_EQ(file.spindlePin, mill.spindlePin);
  EXPECT_EQ(file.coolantPin, mill.coolantPin);
  EXPECT_EQ(file.fifoDepth, mill.fifoDepth);
  EXPECT_EQ(file.jogRatePercent, mill.jogRatePercent);
  EXPECT_EQ(file.chordTolerance, mill.chordTolerance);
  EXPECT_EQ(file.toolChangeSeconds, mill.toolChangeSeconds);
  EXPECT_EQ(file.constantVelocity, mill.constantVelocity);
  // Faults have no counterpart in the comparison above; the example has to describe a mill that
  // runs undisturbed.
  EXPECT_TRUE(file.faults.empty());
}

TEST(MachineSetupTest, EveryExampleMachineFileLoads) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QMX_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".toml") continue;
    EXPECT_NO_THROW(LoadMachineFile(entry.path().string())) << entry.path();
    ++files;
  }
  // Without a lower bound the test would pass on a directory that holds no machine files.
  EXPECT_GE(files, 3);
}

// Pairs each job with its machine by file name, so a new example is covered by being placed in the
// directory. Subdirectories are not searched.
TEST(MachineSetupTest, EveryExampleJobChecksOnTheMachineItIsFor) {
  int jobs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QMX_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".ngc") continue;
    // A job named like a machine file is for that machine; the rest for the mill.
    std::filesystem::path toml = entry.path();
    // Works on a copy of the path, so the entry still names the job: part.ngc looks for part.toml
    // beside it.
    toml.replace_extension(".toml");
    const MachineSetup m =
        std::filesystem::exists(toml) ? LoadMachineFile(toml.string()) : DefaultMill();
    JobSource job;
    // With inMemory left unset the job is read from path, and the same string names it in
    // messages.
    job.name = job.path = entry.path().string();
    // No findings are passed here, so a refused job shows as an exception; feed warnings do not
    // fail the test.
    EXPECT_NO_THROW(CheckJob(job, m)) << entry.path();
    ++jobs;
  }
  EXPECT_GE(jobs, 5);
}

}  // namespace
}  // namespace qmx::tool
