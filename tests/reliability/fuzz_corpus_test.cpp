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
    {"status_frame", StatusFrame},
    {"stream_parser", StreamParser},
    {"host_profile", HostProfile},
    {"ini_file", IniFile},
#if defined(QMX_FUZZ_SIM_TOOL)
    {"gcode", Gcode},
    {"machine_file", MachineFile},
#endif
};

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& param) {
                           return std::string(param.param.name);
                         });

#if defined(QMX_FUZZ_SIM_TOOL)
// The job reader converted every word's number to int before looking at
// its letter, which is undefined for an axis word beyond the int range.
// Found by fuzzing the job reader (under UBSan).
TEST(FuzzFindingTest, AnAxisWordBeyondTheIntRangeReadsAsANumber) {
  const std::string job = "G21 G90\nG0 Z99999999999999999999999\nG0 Z-1e22 X1e300\nM30\n";
  EXPECT_NO_THROW(Gcode(reinterpret_cast<const uint8_t*>(job.data()), job.size()));
}
#endif

}  // namespace
}  // namespace qmx::fuzz
