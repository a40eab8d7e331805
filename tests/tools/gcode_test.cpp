// The operator words, and the Interpreter's own strict G-code subset: what
// each line turns into and every error's place and wording. That subset is
// no longer how jobs are read (rs274 reads them: ngc_front_test.cpp, where
// arcs, M6 and the rest run); it stays for the fuzz target, so its
// refusals below are that class's, not the program's.
#include "gcode.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qmx::tool {
namespace {

// Runs `text` through a fresh interpreter; returns the actions of every line.
std::vector<Action> Interpret(const std::string& text, JobLimits limits = {}) {
  std::istringstream in(text);
  JobReader reader(in, limits);
  // Next fills `line` anew for each source line. Its whole content is appended every time, so
  // actions left over from the line before would show up in the exact counts the tests expect. A
  // SourceError passes straight through, and the actions gathered until then are lost with it.
  std::vector<Action> all, line;
  while (reader.Next(line)) all.insert(all.end(), line.begin(), line.end());
  return all;
}

// A job that must be refused, with the place of the error. Lines and columns count from 1, and the
// message need only be a part of the full text.
struct BadLine {
  const char* job;
  int line, column;
  const char* message;
};

class BadJobTest : public ::testing::TestWithParam<BadLine> {};

// Only a SourceError is caught here; any other exception leaves the test body and googletest
// reports it as a failure. A job that is accepted reaches FAIL.
TEST_P(BadJobTest, ErrorNamesTheLineAndColumn) {
  const BadLine& c = GetParam();
  try {
    Interpret(c.job);
    FAIL() << "no error for: " << c.job;
  } catch (const SourceError& e) {
    EXPECT_EQ(e.loc.line, c.line) << c.job;
    EXPECT_EQ(e.loc.column, c.column) << c.job;
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
        << "message '" << e.what() << "' lacks '" << c.message << "'";
  }
}

// The column shows what the error blames. A word that is unknown or lacks its number is reported
// at its first letter, a stray character at itself, and an unclosed comment at its opening
// parenthesis. In "G0 X1.2.3" the first point, column 6, belongs to the number and the second,
// column 8, is the error. A number that is too long is reported at its first digit, one column
// after its letter.
INSTANTIATE_TEST_SUITE_P(
    Syntax, BadJobTest,
    ::testing::Values(BadLine{"G0 X1\nG1 X2 F100 Q5\n", 2, 12, "unknown word 'Q5'"},
                      BadLine{"G0 X", 1, 4, "'X' needs a number"},
                      BadLine{"G0 X-", 1, 4, "'X' needs a number"},
                      BadLine{"G0 X1.2.3", 1, 8, "unexpected '.'"},
                      BadLine{"G0 X1,5", 1, 6, "unexpected ','"},
                      BadLine{"G0 X1 (a comment", 1, 7, "comment not closed"},
                      BadLine{"G0 (a (nested) comment)", 1, 7, "'(' inside a comment"},
                      BadLine{"G0 X1 )", 1, 7, "')' without '('"},
                      BadLine{"G0 X1 %", 1, 7, "'%' must stand alone"},
                      BadLine{"G0 X1 XY2", 1, 7, "unknown word 'XY'"},
                      BadLine{"G0 X1 HOME", 1, 7, "unknown word 'HOME'"},
                      BadLine{"G1 X1 N10", 1, 7, "N, the line number, must start the line"},
                      BadLine{"N1.5 G0 X1", 1, 1, "N must be a whole number"},
                      BadLine{"G0 X1\x01", 1, 6, "unexpected byte 0x01"},
                      BadLine{"G0 X123456789012345678901234567", 1, 5, "number too long"},
                      BadLine{"FOO X1", 1, 1, "unknown word 'FOO'"}));

// When two words contradict each other, the later one is blamed: in "G20 G21" that is column 5, in
// "G0 X1 X2" the second X at column 7.
INSTANTIATE_TEST_SUITE_P(Words, BadJobTest,
                         ::testing::Values(BadLine{"G2 X1 Y1 I1", 1, 1,
                                                   "G2 is not supported: arcs"},
                                           BadLine{"G38.2 Z-5 F10", 1, 1, "G38.2 is not supported"},
                                           BadLine{"G17", 1, 1, "G17 is not supported"},
                                           BadLine{"M4 S100", 1, 1, "M4 is not supported"},
                                           BadLine{"M6", 1, 1, "M6 is not supported"},
                                           BadLine{"T1", 1, 1, "unknown word 'T1'"},
                                           BadLine{"G0 B10", 1, 4, "the machine has no B axis"},
                                           BadLine{"G0 G1 X1 F10", 1, 4, "G1 and G0 in one line"},
                                           BadLine{"G20 G21", 1, 5, "both set the units"},
                                           BadLine{"G0 X1 X2", 1, 7, "X given twice"},
                                           BadLine{"M3 M5 S10", 1, 4, "both switch the spindle"}));

INSTANTIATE_TEST_SUITE_P(
    ValuesAndModes, BadJobTest,
    ::testing::Values(
        BadLine{"G1 X1 F0", 1, 7, "F must be greater than 0"},
        BadLine{"G1 X1 F-5", 1, 7, "F must be greater than 0"},
        BadLine{"S-1 M3", 1, 1, "S -1 is out of range"},
        BadLine{"S30000 M3", 1, 1, "S 30000 is out of range: the spindle turns 0 to 24000 rpm"},
        BadLine{"G4 P-1", 1, 4, "P must be from 0 to 100000"}, BadLine{"G4", 1, 1, "G4 needs P"},
        BadLine{"G0 X1 P2", 1, 7, "P is only used with G4"},
        BadLine{"G4 P1 X5", 1, 7, "G4 takes no axis words"},
        BadLine{"X10", 1, 1, "no G0 or G1 in force"},
        BadLine{"G1 X10", 1, 1, "G1 needs a feed rate: no F in force"},
        BadLine{"G31 Z-10", 1, 1, "G31 needs a feed rate"},
        BadLine{"G31 F100", 1, 1, "G31 needs a target"},
        BadLine{"G31 A10 F100", 1, 5, "G31 probes with X, Y and Z only"},
        BadLine{"M3", 1, 1, "M3 needs a spindle speed"},
        BadLine{"G0 X50000", 1, 4, "X50000 is out of range: beyond the card's counters"},
        BadLine{"G91 G0 X30000\nX30000", 2, 1, "out of range"}));

// These lines follow the same idea of place: "JOG X+" lacks a time or distance and is reported at
// the start, but "JOG X" is reported at the X, because the axis word itself lacks its sign. Zero
// is refused both as a jog time and as a wheel count, since neither would move anything.
INSTANTIATE_TEST_SUITE_P(
    JobWords, BadJobTest,
    ::testing::Values(BadLine{"HOME X10", 1, 6, "HOME takes axis letters or ALL, not 'X10'"},
                      BadLine{"HOME Q", 1, 6, "'Q' is not an axis"},
                      BadLine{"HOME X X", 1, 8, "X given twice"},
                      BadLine{"JOG T1", 1, 5, "JOG needs an axis and a direction first"},
                      BadLine{"JOG X", 1, 5, "JOG needs an axis and a direction first"},
                      BadLine{"JOG X+", 1, 1, "JOG needs a time T or a distance D"},
                      BadLine{"JOG X+ T1 D2", 1, 11, "not both"},
                      BadLine{"JOG X+ T0", 1, 8, "T 0 is out of range: more than 0"},
                      BadLine{"JOG X+ T5000", 1, 8, "T 5000 is out of range"},
                      BadLine{"JOG X+ D-1", 1, 8, "D -1 is out of range"},
                      BadLine{"JOG X+ T1 Q2", 1, 11, "JOG does not take 'Q2'"},
                      BadLine{"WHEEL X", 1, 7, "WHEEL needs an axis and a number of counts"},
                      BadLine{"WHEEL X0", 1, 7, "whole number"},
                      BadLine{"WHEEL X1.5", 1, 7, "whole number"},
                      BadLine{"WHEEL X10 P2", 1, 11, "P 2 is out of range"},
                      BadLine{"RESET X", 1, 7, "RESET does not take 'X'"},
                      BadLine{"WAIT", 1, 1, "WAIT needs a time T"},
                      BadLine{"WAIT T-1", 1, 6, "T -1 is out of range"}));

TEST(GcodeTest, DisabledAxesAreRefusedWhereverTheyAreNamed) {
  JobLimits limits;
  // Axes are indexed in the order X, Y, Z, A, so 3 is A.
  limits.enabled[3] = false;
  for (const char* job : {"G0 A10", "HOME A", "JOG A+ T1", "WHEEL A10"}) {
    try {
      Interpret(job, limits);
      // ADD_FAILURE does not return, so the remaining words are still tried after one is wrongly
      // accepted.
      ADD_FAILURE() << job;
    } catch (const SourceError& e) {
      EXPECT_NE(std::string(e.what()).find("A axis is disabled"), std::string::npos) << job;
    }
  }
}

// ALL means the axes that can be homed, so it leaves out A without complaint and counts 3. Naming
// A outright is an error at its letter, column 8, even though X before it could be homed.
TEST(GcodeTest, HomeAllSkipsAxesWithoutAHomeSwitchAndHomingOneIsRefused) {
  JobLimits limits;
  limits.hasHomeSwitch[3] = false;
  const auto a = Interpret("HOME ALL", limits);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].axisCount, 3);
  try {
    Interpret("HOME X A", limits);
    FAIL();
  } catch (const SourceError& e) {
    EXPECT_EQ(e.loc.column, 8);
    // The whole text is compared here, which also shows that what() carries no line or column;
    // those are found only in loc.
    EXPECT_STREQ(e.what(), "HOME: the machine's A axis has no home switch");
  }
}

TEST(GcodeTest, CommentsLineNumbersAndPercentLinesProduceNothing) {
  const auto a = Interpret(
      "%\n"
      "(a whole line of comment)\n"
      "N10 ; after a semicolon G0 X99\n"
      "N20 G0 (between words) X1 ; X2\n"
      "\r\n"
      "   \t\n"
      "%\n");
  // Seven lines leave one action. X99 and X2 stand behind semicolons, so a second move or a
  // different target would mean that a comment had been read as code.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, ActionKind::kMove);
  EXPECT_EQ(a[0].target[0], 1.0);
  EXPECT_EQ(a[0].loc.line, 4);
  // Skipped lines still count towards the line number, and the column is that of G0, after "N20 "
  // and not at the start of the line.
  EXPECT_EQ(a[0].loc.column, 5);
}

TEST(GcodeTest, LettersAreCaseInsensitiveAndWordsMayTouch) {
  const auto a = Interpret("g1x10.5y-2f600\n");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].target[0], 10.5);
  EXPECT_EQ(a[0].target[1], -2.0);
  // F is written per minute and kept per second: 600 / 60 = 10.
  EXPECT_DOUBLE_EQ(a[0].feed, 10.0);
  EXPECT_FALSE(a[0].rapid);
}

// One job and where its last action must end up, for a machine that counts in millimetres or in
// inches.
struct UnitsCase {
  const char* job;
  bool machineInches;
  double x;     // last target, machine units
  double feed;  // machine units per second
};

class UnitsTest : public ::testing::TestWithParam<UnitsCase> {};

// Only the last action is checked, so earlier lines of a job serve to set up modes and positions.
// The tolerance allows for rounding in the conversion by 25.4.
TEST_P(UnitsTest, TargetsAndFeedsInMachineUnits) {
  JobLimits limits;
  limits.machineInches = GetParam().machineInches;
  const auto a = Interpret(GetParam().job, limits);
  ASSERT_FALSE(a.empty());
  EXPECT_NEAR(a.back().target[0], GetParam().x, 1e-9) << GetParam().job;
  EXPECT_NEAR(a.back().feed, GetParam().feed, 1e-9) << GetParam().job;
}

// The units of the job and those of the machine are set independently, and values are converted
// only where they differ. On an inch machine F1524 in millimetres is 1524 / 25.4 / 60 = 1 inch per
// second; on a millimetre machine F60 in inches is 60 * 25.4 / 60 = 25.4 mm per second. In the G91
// job the distances add up to 10 + 10 - 5 = 15, and G90 in the next one makes X3 a position again.
INSTANTIATE_TEST_SUITE_P(
    Modes, UnitsTest,
    ::testing::Values(UnitsCase{"G21 G90 G1 X10 F600", false, 10, 10},
                      UnitsCase{"G20 G90 G1 X1 F60", false, 25.4, 25.4},
                      UnitsCase{"G21 G1 X25.4 F1524", true, 1, 1},
                      UnitsCase{"G20 G1 X2 F60", true, 2, 1},
                      UnitsCase{"G91 G1 X10 F600\nX10\nX-5", false, 15, 10},
                      UnitsCase{"G1 X10 F600\nG91 X10\nG90 X3", false, 3, 10},
                      // F is kept as written and taken in the units it was written in.
                      UnitsCase{"G20 F60\nG21 G1 X10", false, 10, 25.4},
                      // G20 applies to every number of its line.
                      UnitsCase{"G1 F60 G20 X1", false, 25.4, 25.4}));

// A line with only axis words repeats the motion in force: Y2 is still a rapid and X5 still a feed
// move at F100. Each action holds the full target, so the X5 move also carries Z-1 from the line
// before.
TEST(GcodeTest, ModalMotionAndRapids) {
  const auto a = Interpret("G0 X1\nY2\nG1 Z-1 F100\nX5\n");
  ASSERT_EQ(a.size(), 4u);
  EXPECT_TRUE(a[0].rapid);
  EXPECT_TRUE(a[1].rapid);
  EXPECT_EQ(a[1].target[0], 1.0);  // unwritten axes keep their place
  EXPECT_EQ(a[1].target[1], 2.0);
  EXPECT_FALSE(a[2].rapid);
  EXPECT_FALSE(a[3].rapid);
  EXPECT_EQ(a[3].target[2], -1.0);
}

TEST(GcodeTest, AxisColumnsPointAtEachAxisWord) {
  const auto a = Interpret("G0   X1 Z3\n");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].axisColumn[0], 6);
  // 0 marks an axis the line did not write, which cannot be confused with a real column because
  // those start at 1.
  EXPECT_EQ(a[0].axisColumn[1], 0);
  EXPECT_EQ(a[0].axisColumn[2], 9);
}

// G31 acts for its own line only. If it became the motion in force, Y3 would probe again; instead
// it falls back to the G0 of the first line and is a rapid.
TEST(GcodeTest, ProbeIsOneShotAndKeepsTheMotionMode) {
  const auto a = Interpret("G0 X1\nG31 Z-10 F120\nY3\n");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].kind, ActionKind::kProbe);
  EXPECT_DOUBLE_EQ(a[1].feed, 2.0);
  EXPECT_EQ(a[1].target[2], -10.0);
  EXPECT_TRUE(a[2].rapid);
}

TEST(GcodeTest, WordsOfOneLineTakeEffectInTheirOrder) {
  // Speed, spindle, coolant, dwell, then the move; M30 last.
  const auto a = Interpret("G1 X5 F100 M3 S1000 M8 M30\n");
  // S1000 comes after M3 in the line but is taken into the spindle's start, so it makes no action
  // of its own and four remain. M3 and M8 also come before the move that is written ahead of them.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].kind, ActionKind::kSpindleOn);
  EXPECT_EQ(a[0].rpm, 1000.0);
  EXPECT_EQ(a[1].kind, ActionKind::kCoolantOn);
  EXPECT_EQ(a[2].kind, ActionKind::kMove);
  EXPECT_EQ(a[3].kind, ActionKind::kEnd);
}

// S alone makes an action only while the spindle is turning: S200 changes the speed, but S300
// after M5 yields nothing. The last line is not valid code and would throw if it were read, so the
// test also proves that reading stops at M30.
TEST(GcodeTest, SpindleSpeedChangesWhileOnAndLinesAfterTheEndAreNotRead) {
  const auto a = Interpret("S100 M3\nS200\nM5\nS300\nM30\nthis is not read\n");
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].kind, ActionKind::kSpindleOn);
  EXPECT_EQ(a[1].kind, ActionKind::kSpindleSpeed);
  EXPECT_EQ(a[1].rpm, 200.0);
  EXPECT_EQ(a[2].kind, ActionKind::kSpindleOff);
  EXPECT_EQ(a[3].kind, ActionKind::kEnd);
}

TEST(GcodeTest, JobWords) {
  const auto a = Interpret(
      "HOME\n"
      "HOME Y X\n"
      "home all\n"
      "JOG Z- T0.25\n"
      "JOG X+ D10 F600\n"
      "G20\n"
      "JOG Y+ D1\n"
      "WHEEL A-40 T2 P0.1\n"
      "RESET\n"
      "WAIT T1.5\n");
  // Ten lines give nine actions, because G20 only changes a mode.
  ASSERT_EQ(a.size(), 9u);
  // HOME without axes means the same as HOME ALL.
  EXPECT_EQ(a[0].axisCount, 4);
  EXPECT_EQ(a[0].axes[0], 2);  // Z first
  ASSERT_EQ(a[1].axisCount, 2);
  // Named axes are homed in the order written, Y and then X, and are not sorted.
  EXPECT_EQ(a[1].axes[0], 1);
  EXPECT_EQ(a[1].axes[1], 0);
  EXPECT_EQ(a[2].axisCount, 4);
  EXPECT_EQ(a[3].kind, ActionKind::kJog);
  EXPECT_EQ(a[3].axis, 2);
  EXPECT_EQ(a[3].direction, -1);
  EXPECT_EQ(a[3].seconds, 0.25);
  EXPECT_EQ(a[3].feed, 0.0);  // the axis's default jog speed
  EXPECT_EQ(a[4].direction, 1);
  EXPECT_EQ(a[4].distance, 10.0);
  EXPECT_DOUBLE_EQ(a[4].feed, 10.0);
  // G20 applies to jog distances too: one inch becomes 25.4 mm. The jog before it was read in
  // millimetres.
  EXPECT_DOUBLE_EQ(a[5].distance, 25.4);  // G20
  EXPECT_EQ(a[6].kind, ActionKind::kWheel);
  EXPECT_EQ(a[6].axis, 3);
  // The wheel's sign stays in the count, whereas a jog holds its sign apart in direction.
  EXPECT_EQ(a[6].counts, -40);
  EXPECT_EQ(a[6].seconds, 2.0);
  EXPECT_EQ(a[6].step, 0.1);
  EXPECT_EQ(a[7].kind, ActionKind::kReset);
  EXPECT_EQ(a[8].kind, ActionKind::kWait);
  EXPECT_EQ(a[8].seconds, 1.5);
}

// The line is 7 + 300 + 1 = 308 characters long, and the error points at column 257, the first
// character past 256. Comment text counts towards the length, even though the code outside it is
// short.
TEST(GcodeTest, LinesLongerThanTheLimitAreRefused) {
  const std::string line = "G0 X1 (" + std::string(300, 'c') + ")";
  try {
    Interpret(line);
    FAIL();
  } catch (const SourceError& e) {
    EXPECT_EQ(e.loc.column, 257);
  }
}

}  // namespace
}  // namespace qmx::tool
