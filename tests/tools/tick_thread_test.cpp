// The plug-in's timer ticks on the host's thread unless told otherwise;
// the two-thread form must give the same run to the byte: the report and
// the trace of every example job, faults and a stuck reconnect included.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "machine_file.h"
#include "machine_setup.h"
#include "report.h"
#include "run_text.h"
#include "runner.h"
#include "support/scratch_dir.h"
#include "trace.h"

namespace qmx::tool {
namespace {

struct Output {
  std::string report;
  std::string trace;
};

Output RunExample(const std::string& jobName, const MachineSetup& machine, bool timerThread) {
  JobSource job;
  job.name = jobName;
  job.path = std::string(QMX_EXAMPLES_DIR) + "/" + jobName;
  CheckJob(job, machine);
  const test::ScratchDir dir("qmx-tick-thread");
  const std::string tracePath = dir.File("trace.csv");
  Output out;
  {
    CsvTrace trace(tracePath, machine.inches, 0);
    RunOptions options;
    options.timerThread = timerThread;
    options.sinks.push_back(&trace);
    const RunResult r = RunJob(job, machine, options);
    trace.Close();
    out.report = ReportText(r);
  }
  out.trace = ReadFile(tracePath);
  return out;
}

MachineSetup Machine(const char* file) {
  return file ? LoadMachineFile(std::string(QMX_EXAMPLES_DIR) + "/" + file) : DefaultMill();
}

// The card unplugged for good while the job cuts: the plug-in's cycle
// retries without end, and the runner plugs the card in again from the
// host's side while that cycle is still inside its retry loop.
MachineSetup UnpluggedForGood() {
  MachineSetup m = DefaultMill();
  FaultSpec unplug;
  unplug.kind = FaultSpec::Kind::kUnplug;
  unplug.atSeconds = 140;
  m.faults.push_back(unplug);
  return m;
}

struct Case {
  const char* job;
  const char* machineFile;  // nullptr: the default mill
};

// "pocket_faults": the job's name, and the machine file's when not the default.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* part : {info.param.job, info.param.machineFile}) {
    if (!part) continue;
    if (!name.empty()) name += '_';
    for (const char* c = part; *c && *c != '.'; ++c)
      name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

class TickThreadTest : public ::testing::TestWithParam<Case> {};

TEST_P(TickThreadTest, ReportAndTraceAreTheSameOnEitherThread) {
  const MachineSetup machine = Machine(GetParam().machineFile);
  const Output host = RunExample(GetParam().job, machine, false);
  const Output timer = RunExample(GetParam().job, machine, true);
  ASSERT_FALSE(host.trace.empty());
  EXPECT_EQ(host.report, timer.report);
  EXPECT_TRUE(host.trace == timer.trace) << "the traces differ";
}

INSTANTIATE_TEST_SUITE_P(Examples, TickThreadTest,
                         ::testing::Values(Case{"demo.ngc", nullptr}, Case{"pocket.ngc", nullptr},
                                           Case{"probe_grid.ngc", nullptr},
                                           Case{"handwheel.ngc", nullptr},
                                           Case{"bracket.ngc", nullptr},
                                           Case{"router_inch.ngc", "router_inch.toml"},
                                           Case{"pocket.ngc", "faults.toml"}),
                         CaseName);

TEST(TickThreadStuckTest, AReconnectThatNeverEndsIsEndedTheSameWay) {
  const MachineSetup machine = UnpluggedForGood();
  const Output host = RunExample("pocket.ngc", machine, false);
  const Output timer = RunExample("pocket.ngc", machine, true);
  EXPECT_NE(host.report.find("plugged in again to let the plug-in's control cycle return"),
            std::string::npos)
      << host.report;
  EXPECT_EQ(host.report, timer.report);
  EXPECT_TRUE(host.trace == timer.trace) << "the traces differ";
}

}  // namespace
}  // namespace qmx::tool
