// The operator words as the job reader takes them, a line at a time
// (ScanJobLine, then OperatorWords, as NgcReader does): what each turns
// into and every error's place and wording. The G-code between them is
// rs274's: ngc_front_test.cpp.
#include "operator_words.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ngc_front.h"

namespace qmx::tool {
namespace {

// Runs every line of `text` through the reader's scan and a fresh word
// interpreter, in the program units `inches`; returns the words' actions.
std::vector<Action> Interpret(const std::string& text, JobLimits limits = {}, bool inches = false) {
  std::istringstream in(text);
  // One interpreter serves the whole text, and its units are set once before the first line: a G20
  // or G21 inside the text would not change them here, since G-code lines never reach Execute.
  OperatorWords words(limits);
  words.SetInches(inches);
  std::vector<Action> all;
  std::string row;
  // Lines count from 1, as SourceError reports them. getline removes only the newline, so a CR
  // before it stays in the row and the scan has to cope with it.
  for (int line = 1; std::getline(in, row); ++line) {
    // Every line is scanned, G-code too, so a scan error is thrown even for a line that holds no
    // operator word.
    const ScannedLine l = ScanJobLine(row, line, limits.dwellInMilliseconds);
    if (l.translated.operatorWord) words.Execute(l.word, all);
  }
  return all;
}

// Line and column count from 1. The message is only a part of the expected wording, looked up as a
// substring.
struct BadLine {
  const char* job;
  int line, column;
  const char* message;
};

class BadWordTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadWordTest, ErrorNamesTheLineAndColumn) {
  const BadLine& c = GetParam();
  try {
    // The returned actions do not matter: the error must leave Interpret, or FAIL ends the test.
    Interpret(c.job);
    FAIL() << "no error for: " << c.job;
  } catch (const SourceError& e) {
    EXPECT_EQ(e.loc.line, c.line) << c.job;
    EXPECT_EQ(e.loc.column, c.column) << c.job;
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
        << "message '" << e.what() << "' lacks '" << c.message << "'";
  }
}

// The column is that of the offending character: in "JOG X+ T1.2.3" the second point is the 12th.
// An unclosed comment is reported at its opening parenthesis, a T without digits at the T, but a
// number too long at its first digit.
INSTANTIATE_TEST_SUITE_P(
    Syntax, BadWordTest,
    ::testing::Values(BadLine{"G0 X1\nJOG X+ T.\n", 2, 8, "'T' needs a number"},
                      BadLine{"JOG X+ T1.2.3", 1, 12, "unexpected '.'"},
                      BadLine{"WAIT T1,5", 1, 8, "unexpected ','"},
                      BadLine{"HOME X (a comment", 1, 8, "comment not closed"},
                      BadLine{"HOME (a (nested) comment)", 1, 9, "'(' inside a comment"},
                      BadLine{"HOME X )", 1, 8, "')' without '('"},
                      BadLine{"HOME X %", 1, 8, "'%' must stand alone"},
                      BadLine{"N123456 HOME X", 1, 1, "N must be a whole number"},
                      BadLine{"HOME X\x01", 1, 7, "unexpected byte 0x01"},
                      BadLine{"WAIT T123456789012345678901234567", 1, 7, "number too long"}));

// These lines scan well but make no sense as words, under the default limits. Something missing
// altogether is reported at the word itself (column 1 for "WAIT"), something wrong at the item: in
// "JOG X+ T1 D2" the D at column 11, because T was already given.
INSTANTIATE_TEST_SUITE_P(
    JobWords, BadWordTest,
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

TEST(OperatorWordsTest, DisabledAxesAreRefusedWhereverTheyAreNamed) {
  JobLimits limits;
  // Axes are indexed X, Y, Z, A from 0, so 3 is A.
  limits.enabled[3] = false;
  for (const char* job : {"HOME A", "JOG A+ T1", "WHEEL A10"}) {
    try {
      Interpret(job, limits);
      ADD_FAILURE() << job;
    } catch (const SourceError& e) {
      EXPECT_NE(std::string(e.what()).find("A axis is disabled"), std::string::npos) << job;
    }
  }
}

TEST(OperatorWordsTest, HomeAllSkipsAxesWithoutAHomeSwitchAndHomingOneIsRefused) {
  JobLimits limits;
  // A stays enabled here; only its switch is missing, which HOME ALL tolerates and a HOME naming A
  // does not.
  limits.hasHomeSwitch[3] = false;
  const auto a = Interpret("HOME ALL", limits);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].axisCount, 3);
  try {
    Interpret("HOME X A", limits);
    FAIL();
  } catch (const SourceError& e) {
    EXPECT_EQ(e.loc.column, 8);
    // The whole text is compared, so what() carries no line or column; those are in loc alone.
    EXPECT_STREQ(e.what(), "HOME: the machine's A axis has no home switch");
  }
}

TEST(OperatorWordsTest, EachWordsAction) {
  const auto a = Interpret(
      "HOME\n"
      "HOME Y X\n"
      "home all\n"
      "N40 JOG Z- T0.25 (a comment)\n"
      "JOG X+ D10 F600 ; after a semicolon\n"
      "WHEEL A-40 T2 P0.1\n"
      "RESET\n"
      "\tWAIT T1.5\r\n");
  // One action for each line, in order: a[k] comes from line k + 1.
  ASSERT_EQ(a.size(), 8u);
  // HOME without axes means all of them, as HOME ALL does.
  EXPECT_EQ(a[0].axisCount, 4);
  EXPECT_EQ(a[0].axes[0], 2);  // Z first
  ASSERT_EQ(a[1].axisCount, 2);
  // Axes named one by one keep the order written, Y before X.
  EXPECT_EQ(a[1].axes[0], 1);
  EXPECT_EQ(a[1].axes[1], 0);
  EXPECT_EQ(a[2].axisCount, 4);
  EXPECT_EQ(a[3].kind, ActionKind::kJog);
  EXPECT_EQ(a[3].loc.line, 4);
  // The column is counted in the row as written, so "N40 " puts JOG at 5.
  EXPECT_EQ(a[3].loc.column, 5);
  EXPECT_EQ(a[3].axis, 2);
  EXPECT_EQ(a[3].direction, -1);
  EXPECT_EQ(a[3].seconds, 0.25);
  EXPECT_EQ(a[3].feed, 0.0);  // the axis's default jog speed
  EXPECT_EQ(a[4].direction, 1);
  EXPECT_EQ(a[4].distance, 10.0);
  // F is per minute and feed per second: 600 / 60 = 10.
  EXPECT_DOUBLE_EQ(a[4].feed, 10.0);
  EXPECT_EQ(a[5].kind, ActionKind::kWheel);
  EXPECT_EQ(a[5].axis, 3);
  // The sign of the counts carries the wheel's direction.
  EXPECT_EQ(a[5].counts, -40);
  EXPECT_EQ(a[5].seconds, 2.0);
  EXPECT_EQ(a[5].step, 0.1);
  EXPECT_EQ(a[6].kind, ActionKind::kReset);
  EXPECT_EQ(a[7].kind, ActionKind::kWait);
  EXPECT_EQ(a[7].seconds, 1.5);
}

// The first flag is the program's units, the second the machine's; distance and feed are what must
// come out after conversion.
struct UnitsCase {
  const char* job;
  bool inches, machineInches;
  double distance, feed;  // machine units, and per second
};

class WordUnitsTest : public ::testing::TestWithParam<UnitsCase> {};

// The program's units (G20/G21, as rs274 last said) apply to the linear
// axes' numbers; A's are degrees whatever the units.
TEST_P(WordUnitsTest, DistancesAndFeedsInMachineUnits) {
  const UnitsCase& c = GetParam();
  JobLimits limits;
  limits.machineInches = c.machineInches;
  const auto a = Interpret(c.job, limits, c.inches);
  ASSERT_EQ(a.size(), 1u);
  // The factor 25.4 and the division by 60 may round, hence a tolerance.
  EXPECT_NEAR(a[0].distance, c.distance, 1e-9) << c.job;
  EXPECT_NEAR(a[0].feed, c.feed, 1e-9) << c.job;
}

INSTANTIATE_TEST_SUITE_P(Units, WordUnitsTest,
                         ::testing::Values(UnitsCase{"JOG Y+ D1 F60", true, false, 25.4, 25.4},
                                           UnitsCase{"JOG Y+ D25.4 F1524", false, true, 1, 1},
                                           UnitsCase{"JOG Y+ D2 F60", true, true, 2, 1},
                                           UnitsCase{"JOG A+ D2 F60", true, false, 2, 1}));

TEST(OperatorWordsTest, LinesLongerThanTheLimitAreRefused) {
  // 8 + 300 + 1 = 309 characters in a properly closed comment, so nothing but the length can be
  // refused.
  const std::string line = "HOME X (" + std::string(300, 'c') + ")";
  try {
    Interpret(line);
    FAIL();
  } catch (const SourceError& e) {
    // The first character past 256.
    EXPECT_EQ(e.loc.column, 257);
  }
}

}  // namespace
}  // namespace qmx::tool
