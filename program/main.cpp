// qmx7k-sim: runs a G-code job through the plug-in, loaded by its real
// path, on the simulated card and machine, and reports what the machine
// did. Without a job it runs the default job (examples/demo.ngc, built in).
//
// Exit status: 0 the job ran to its end, a card was connected and it
// played every step the host commanded; 1 it stopped on a fault found while
// running, the card's positions differ or no card was connected (the report
// says where); 2 bad input: the command line, the job or the machine file,
// with nothing run; 3 the run was as for 0 but an output (the trace or the
// plot) could not be written in full; 130 interrupted, after the report once
// the run has begun.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "demo_job.h"
#include "machine_file.h"
#include "machine_setup.h"
#include "options.h"
#include "plot.h"
#include "progress.h"
#include "report.h"
#include "runner.h"
#include "trace.h"

namespace {

using qmx::tool::Command;

volatile std::sig_atomic_t interrupted = 0;

// The first Ctrl-C (or SIGTERM) stops the run where it stands and still
// writes the report, trace and plot; a second one ends the program at once.
extern "C" void OnInterrupt(int sig) {
  interrupted = 1;
  std::signal(sig, SIG_DFL);
}

// --check: what was found, and whether the job would be refused.
int PrintCheck(const Command& c, const qmx::tool::JobSource& job, int lines,
               const qmx::tool::CheckFindings& findings) {
  const std::string machineName = c.machinePath.empty() ? "the default mill" : c.machinePath;
  if (!c.options.runJob) {  // --idle: no job, only the machine file
    for (const std::string& w : findings.warnings) std::printf("%s\n", w.c_str());
    std::printf("%s: read, fine\n", machineName.c_str());
    return 0;
  }
  for (const std::string& e : findings.errors) std::fprintf(stderr, "%s\n", e.c_str());
  for (const std::string& w : findings.warnings) std::printf("%s\n", w.c_str());
  std::printf("%s: read, %s\n", machineName.c_str(),
              findings.warnings.empty() || findings.warnings[0].rfind("machine file", 0) != 0
                  ? "fine"
                  : "with warnings");
  std::printf("%s: %d lines, %s\n", job.name.c_str(), lines,
              findings.errors.empty() ? "fine" : "refused at its soft limits");
  return findings.errors.empty() ? 0 : 2;
}

// The run with its trace and plot, then the report; an output that fails
// is named after the report, which is never lost for it.
int RunAndReport(Command& c, const qmx::tool::JobSource& job,
                 const qmx::tool::MachineSetup& machine, int lines) {
  using namespace qmx::tool;
  RunOptions& options = c.options;
  // The output files are opened before the run, so that a bad path
  // costs no simulation.
  std::unique_ptr<CsvTrace> trace;
  std::unique_ptr<SvgPlot> plot;
  if (!c.tracePath.empty()) {
    trace = std::make_unique<CsvTrace>(c.tracePath, machine.inches, c.traceEveryMs);
    options.sinks.push_back(trace.get());
  }
  if (!c.plotPath.empty()) {
    plot = std::make_unique<SvgPlot>(
        c.plotPath, machine.inches,
        c.plotFrame == "machine" ? PlotFrame::kMachine : PlotFrame::kWork);
    plot->SetProbePin(machine.probe.pin);
    options.sinks.push_back(plot.get());
  }
  if (!options.sinks.empty()) options.sampleMs = 4;  // a row per slice while idle too
  ProgressBar progress(lines, c.noProgress ? nullptr : stderr);
  options.progress = [&](int line, double simMs) { progress.Update(line, simMs); };
  options.interrupted = &interrupted;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  RunResult r = RunJob(job, machine, options);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  progress.Finish();
  r.jobLines = lines;
  std::string traceFailure, plotFailure;
  if (trace) try {
      trace->Close();
    } catch (const std::exception& e) {
      traceFailure = e.what();
    }
  if (plot) try {
      plot->SetEvents(r.events);
      plot->Write("qmx7k-sim: " + job.name + " on " + machine.name);
    } catch (const std::exception& e) {
      plotFailure = e.what();
    }
  PrintReport(r, stdout);
  if (trace && traceFailure.empty())
    std::printf("Trace: %s, %llu rows, %.1f MB\n", c.tracePath.c_str(),
                static_cast<unsigned long long>(trace->rows()),
                static_cast<double>(trace->bytes()) / 1e6);
  if (plot && plotFailure.empty()) std::printf("Plot:  %s\n", c.plotPath.c_str());
  std::fflush(stdout);
  for (const std::string* failure : {&traceFailure, &plotFailure})
    if (!failure->empty()) std::fprintf(stderr, "qmx7k-sim: %s\n", failure->c_str());
  const bool outputsFailed = !traceFailure.empty() || !plotFailure.empty();
  return r.ok() ? (outputsFailed ? 3 : 0) : r.interrupted ? 130 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qmx::tool;
  CLI::App app{
      "Runs a G-code job through the QMX-7K plug-in on a simulated card and machine, and "
      "reports what the machine did. Without JOB it runs the default job (examples/demo.ngc)."};
  Command c;
  AddOptions(app, c);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  c.options.runJob = !c.idle;
  if (const std::string conflict = Conflict(c); !conflict.empty()) {
    std::fprintf(stderr, "qmx7k-sim: %s\n", conflict.c_str());
    return 2;
  }
  if (c.jobPath.size() > 5 && c.jobPath.compare(c.jobPath.size() - 5, 5, ".toml") == 0) {
    std::fprintf(stderr,
                 "%s: this looks like a machine file, not a G-code job; give it with --machine "
                 "%s\n",
                 c.jobPath.c_str(), c.jobPath.c_str());
    return 2;
  }

  try {
    const MachineSetup machine =
        c.machinePath.empty() ? DefaultMill() : LoadMachineFile(c.machinePath);
    JobSource job;
    if (c.jobPath.empty()) {
      job.name = "examples/demo.ngc [built in]";
      job.text = kDemoJob;
      job.inMemory = true;
    } else {
      job.name = c.jobPath;
      job.path = c.jobPath;
    }
    CheckFindings findings;
    // Ctrl-C or SIGTERM in the read of the job before the run ends it too.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const int lines = c.options.runJob ? CheckJob(job, machine, &findings, &interrupted) : 0;
    if (interrupted) {
      std::fprintf(stderr, "%s: interrupted while the job was read, before the run\n",
                   job.name.c_str());
      return 130;
    }
    if (c.check) return PrintCheck(c, job, lines, findings);
    // What runs but perhaps not as meant (a feed the axes cannot reach, a
    // feed in single steps) is said before the run, as --check says it.
    for (const std::string& w : findings.warnings) std::fprintf(stderr, "%s\n", w.c_str());
    return RunAndReport(c, job, machine, lines);
  } catch (const InputError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return interrupted ? 130 : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmx7k-sim: %s\n", e.what());
    return 2;
  }
}
