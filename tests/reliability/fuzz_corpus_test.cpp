// The fuzz targets in the normal build: every input of the committed
// corpora (the seeds, and the inputs of crashes found, kept as
// regression_*) runs through its target under this build's sanitizers,
// so a fixed crash stays fixed without clang or libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#if defined(QMX_FUZZ_SIM_TOOL)
#include "ngc_front.h"
#endif

namespace qmx::fuzz {
namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

class FuzzCorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpusTest, EveryCommittedInputKeepsTheInvariants) {
  const Target t = GetParam();
  const std::filesystem::path dir = std::filesystem::path(QMX_FUZZ_CORPUS_DIR) / t.name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_NO_THROW(t.run(bytes.data(), bytes.size()));
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
  // The empty input is a script too.
  EXPECT_NO_THROW(t.run(nullptr, 0));
}

const Target kTargets[] = {
    {"status_frame", StatusFrame}, {"stream_parser", StreamParser}, {"host_profile", HostProfile},
    {"ini_file", IniFile},
#if defined(QMX_FUZZ_SIM_TOOL)
    {"ngc_job", NgcJob},           {"ngc_canon", NgcCanon},         {"machine_file", MachineFile},
#endif
};

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& param) {
                           return std::string(param.param.name);
                         });

#if defined(QMX_FUZZ_SIM_TOOL)
// An earlier job reader converted every word's number to int before
// looking at its letter, which is undefined for an axis word beyond the
// int range (found by fuzzing it, under UBSan); the scan that replaced it
// must take such words too.
TEST(FuzzFindingTest, AnAxisWordBeyondTheIntRangeReadsAsANumber) {
  const std::string job = "G21 G90\nG0 Z99999999999999999999999\nG0 Z-1e22 X1e300\nM30\n";
  EXPECT_NO_THROW(NgcJob(reinterpret_cast<const uint8_t*>(job.data()), job.size()));
}

// The line number of a canonical command was read into an int digit by
// digit, overflowing (undefined) for more digits than an int holds; such a
// number names no line of the job. Found by fuzzing the canonical reader.
TEST(FuzzFindingTest, ACanonicalLineNumberBeyondTheIntRangeNamesNoLine) {
  for (const char* text : {"    1 N99999999999    DWELL(1.5000)",
                           "    2 N12345678901234567890 STRAIGHT_FEED(1, 0, 0, 0, 0, 0)"}) {
    tool::CanonLine c;
    ASSERT_TRUE(tool::ParseCanonLine(text, c)) << text;
    EXPECT_EQ(c.line, 0) << text;
  }
  tool::CanonLine c;
  ASSERT_TRUE(tool::ParseCanonLine("   7 N2147483639 DWELL(1)", c));
  EXPECT_EQ(c.line, 2147483639);
  EXPECT_EQ(c.name, "DWELL");
  EXPECT_EQ(c.args, "1");
}

// An arc of a hundred million turns (G2 ... P100000000, which rs274 takes)
// was cut into chords all at once, several gigabytes of moves before the
// first ran. Found by fuzzing the canonical reader.
TEST(FuzzFindingTest, AnArcOfTooManyChordsIsRefusedAtItsLine) {
  const std::string output =
      "    1 N..... COMMENT(\"qmx7k-sim begin\")\n"
      "    2 N5     ARC_FEED(10.0000, 0.0000, 5.0000, 0.0000, -100000000, 0.0000, 0.0000, 0.0000, "
      "0.0000)\n";
  std::vector<tool::Action> actions;
  try {
    tool::NgcReader::CanonActions(output, tool::JobLimits{}, actions);
    FAIL() << actions.size() << " actions";
  } catch (const tool::SourceError& e) {
    EXPECT_EQ(e.loc.line, 5);
    EXPECT_NE(std::string(e.what()).find("too many turns"), std::string::npos) << e.what();
  }
  // A helix of a thousand turns is a job's, and is played.
  const std::string helix =
      "    1 N..... COMMENT(\"qmx7k-sim begin\")\n"
      "    2 N5     ARC_FEED(10.0000, 0.0000, 5.0000, 0.0000, -1000, -10.0000, 0.0000, 0.0000, "
      "0.0000)\n";
  actions.clear();
  tool::NgcReader::CanonActions(helix, tool::JobLimits{}, actions);
  EXPECT_GT(actions.size(), 1000u);
}

// A number that is not finite in a canonical command (which rs274 itself
// refuses to compute) reached the actions: a NaN target passed the
// counters' range check. Found by fuzzing the canonical reader.
TEST(FuzzFindingTest, ANumberThatIsNotFiniteIsRefusedAtItsLine) {
  for (const char* command : {"STRAIGHT_FEED(nan, 0, 0, 0, 0, 0)", "DWELL(NAN)",
                              "SET_FEED_RATE(inf)", "SET_SPINDLE_SPEED(0, nan)"}) {
    const std::string output =
        std::string("    1 N..... COMMENT(\"qmx7k-sim begin\")\n    2 N7 ") + command + "\n";
    std::vector<tool::Action> actions;
    try {
      tool::NgcReader::CanonActions(output, tool::JobLimits{}, actions);
      ADD_FAILURE() << command << ": " << actions.size() << " actions";
    } catch (const tool::SourceError& e) {
      EXPECT_EQ(e.loc.line, 7) << command;
      EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos) << e.what();
    }
  }
}
#endif

}  // namespace
}  // namespace qmx::fuzz
