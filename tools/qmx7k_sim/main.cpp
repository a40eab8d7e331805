// qmx7k-sim: runs a G-code job through the plug-in, loaded by its real
// path, on the simulated card and machine, and reports what the machine
// did. Without a job it runs the default job (examples/demo.ngc, built in).
//
// Exit status: 0 the job ran to its end and the card played every step
// the host commanded; 1 it stopped on a fault found while running, or the
// card's positions differ (the report says where); 2 bad input: the command
// line, the job or the machine file, with nothing run.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <memory>

#include "demo_job.h"
#include "machine_setup.h"
#include "report.h"
#include "runner.h"

int main(int argc, char** argv) {
  using namespace qmx::tool;
  CLI::App app{
      "Runs a G-code job through the QMX-7K plug-in on a simulated card and machine, and "
      "reports what the machine did. Without JOB it runs the default job (examples/demo.ngc)."};
  std::string jobPath, machinePath;
  RunOptions options;
  bool idle = false, check = false;
  app.add_option("job", jobPath, "the G-code job to run");
  app.add_option("-m,--machine", machinePath, "machine file (TOML); default: the default mill");
  app.add_option("--seconds", options.idleSeconds, "simulated seconds to idle after the job")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_flag("--idle", idle, "run no job: start up, idle, report");
  app.add_flag("--check", check, "check the job and the machine file, run nothing");
  app.add_flag("--unplugged", options.unplugged, "start with the card unplugged");
  app.add_option("--fifo", options.fifoDepth, "the card's motion FIFO depth in records")
      ->check(CLI::Range(1, 100000));
  app.add_option("--plugin", options.pluginPath, "path of QMX7K.so (default: beside this program)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  options.runJob = !idle;

  try {
    const MachineSetup machine = machinePath.empty() ? DefaultMill() : LoadMachineFile(machinePath);
    JobSource job;
    if (jobPath.empty()) {
      job.name = "examples/demo.ngc [built in]";
      job.text = kDemoJob;
      job.inMemory = true;
    } else {
      job.name = jobPath;
      job.path = jobPath;
    }
    if (options.runJob || check) CheckJob(job, machine);
    if (check) {
      std::printf("%s: fine\n", job.name.c_str());
      return 0;
    }
    const RunResult r = RunJob(job, machine, options);
    PrintReport(r, stdout);
    return r.ok() ? 0 : 1;
  } catch (const InputError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmx7k-sim: %s\n", e.what());
    return 2;
  }
}
