// A homing that never finds its switch, through the real plug-in on the
// simulated mill: the failure says where the axis ran and which of its
// switches it met. The machines are built here, past the machine file's
// checks, which refuse such homes.
#include <gtest/gtest.h>

#include "machine_setup.h"
#include "runner.h"

namespace qmx::tool {
namespace {

struct HomingCase {
  double home;
  bool homeNegative;
  const char* says;
};

class HomingFailureTest : public ::testing::TestWithParam<HomingCase> {};

TEST_P(HomingFailureTest, NamesTheSwitchesActiveOnTheWay) {
  const HomingCase& c = GetParam();
  MachineSetup m = DefaultMill();
  AxisSpec& x = m.axis[0];  // limit switches at -10 and 310, from 150
  x.home = c.home;
  x.homeNegative = c.homeNegative;
  x.homeSpeedPercent = 100;  // keeps the run short
  JobSource job;
  job.name = "home.ngc";
  job.text = "HOME X\n";
  job.inMemory = true;
  const RunResult r = RunJob(job, m, RunOptions{});
  ASSERT_FALSE(r.finished());
  EXPECT_EQ(r.failure.rfind("home.ngc:1:1: HOME X: the home switch did not trip within ", 0), 0u)
      << r.failure;
  EXPECT_NE(r.failure.find("X ran from 150.000 mm to "), std::string::npos) << r.failure;
  EXPECT_NE(r.failure.find(c.says), std::string::npos) << r.failure;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HomingFailureTest,
    ::testing::Values(
        // Sought far beyond a limit switch: the time is up before it is found.
        HomingCase{5000, false,
                   "the + limit switch of X was active from "
                   "X 310.000 mm"},
        HomingCase{-5000, true, "the - limit switch of X was active from X -10.000 mm"},
        // Active everywhere: the slow back-off never leaves it.
        HomingCase{-20, false, "the home switch of X was active from X -20.000 mm"}));

}  // namespace
}  // namespace qmx::tool
