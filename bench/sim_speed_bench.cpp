// Speed and memory of qmx7k-sim's job runner on long G-code jobs: the
// plug-in, loaded by its real path, runs a job of many short moves (2 mm
// zig-zags at 10 mm/s, with a dwell now and then), read by the interpreter
// from a file, on the simulated mill. Per job: simulated seconds, wall
// seconds, simulated seconds per wall second, control cycles, the bound
// (the wall time of the cycles' own work: plug-in, card and machine,
// timed in the same run) and the wall time as a multiple of it, the CPU
// time of the interpreter's processes (they run beside the simulator),
// and the peak resident memory of the process that ran the job. Each job
// runs in a child process of its own, so the peaks of jobs of different
// lengths can be compared: they must not grow with the job, with or
// without a trace and a plot.
//
// Usage: sim_speed_bench [--minutes=M]
//   runs jobs of M/10, M and 4 M minutes of machining (default M = 60),
//   then the M-minute job again writing --trace and --plot files.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "machine_setup.h"
#include "optimized_build.h"
#include "plot.h"
#include "runner.h"
#include "trace.h"

namespace {

using namespace qmx::tool;

struct JobFigures {
  double simulatedS = 0;
  double wallS = 0;
  double cycleWallS = 0;    // the control cycles' own work: the bound
  double interpreterS = 0;  // CPU time of the interpreter's processes
  long peakRssKiB = 0;
  long moves = 0;
  long cycles = 0;
  bool ok = false;
};

double ChildrenCpuS() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // KiB on Linux
}

// About `minutes` of machining: 2 mm moves at 10 mm/s take 0.24 s each.
std::string WriteJob(double minutes) {
  char path[] = "/tmp/qmx7k_sim_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  std::FILE* f = fdopen(fd, "w");
  const long moves = static_cast<long>(minutes * 60 / 0.24);
  std::fprintf(f, "( %ld short moves )\nG21 G90\nG0 X0 Y0\nG1 F600\n", moves);
  for (long k = 0; k < moves; ++k) {
    const int row = static_cast<int>(k / 20 % 20);
    const int col = static_cast<int>(k % 20);
    const int x = row % 2 ? 40 - 2 * col : 2 * col;
    std::fprintf(f, "N%ld X%d Y%d\n", k % 99999, x, 2 * row);
    if (k % 1000 == 999) std::fprintf(f, "G4 P0.1\n");
  }
  std::fprintf(f, "G0 X0 Y0\nM30\n");
  std::fclose(f);
  return path;
}

JobFigures RunOne(const std::string& jobPath, bool outputs) {
  JobFigures fig;
  const MachineSetup machine = DefaultMill();
  JobSource job;
  job.name = jobPath;
  job.path = jobPath;
  CheckJob(job, machine);
  RunOptions options;
  options.timeCycles = true;
  const std::string trace = jobPath + ".csv", plot = jobPath + ".svg";
  std::unique_ptr<CsvTrace> csv;
  std::unique_ptr<SvgPlot> svg;
  if (outputs) {
    csv = std::make_unique<CsvTrace>(trace, false);
    svg = std::make_unique<SvgPlot>(plot, false);
    options.sinks = {csv.get(), svg.get()};
    options.sampleMs = 4;
  }
  const double childrenBefore = ChildrenCpuS();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = RunJob(job, machine, options);
  if (outputs) {
    csv->Close();
    svg->Write("bench");
  }
  fig.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fig.interpreterS = ChildrenCpuS() - childrenBefore;
  fig.simulatedS = r.simulatedMs / 1000;
  fig.cycleWallS = r.cycleWallS;
  fig.cycles = r.cycles;
  fig.moves = static_cast<long>(r.moves);
  fig.ok = r.ok();
  if (!r.ok()) std::fprintf(stderr, "sim_speed_bench: %s\n", r.failure.c_str());
  fig.peakRssKiB = PeakRssKiB();
  std::filesystem::remove(trace);
  std::filesystem::remove(plot);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  qmx::bench::WarnIfUnoptimized("sim_speed_bench");
  double minutes = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--minutes=", 10) == 0) {
      minutes = std::strtod(argv[i] + 10, nullptr);
    } else {
      std::fprintf(stderr, "usage: sim_speed_bench [--minutes=M]\n");
      return 2;
    }
  }
  if (!(minutes > 0)) return 2;

  std::printf("%-26s %8s %10s %9s %12s %8s %9s %8s %10s %12s\n", "job", "moves", "sim s", "wall s",
              "sim s/wall s", "cycles", "bound s", "x bound", "rs274 s", "peak RSS KiB");
  bool ok = true;
  double slowest = 1e300;
  auto row = [&](const std::string& name, double m, bool outputs) {
    const std::string job = WriteJob(m);
    JobFigures fig;
    const bool ran = !job.empty() && qmx::bench::RunInChild(
                                         "sim_speed_bench", [&] { return RunOne(job, outputs); },
                                         [](const JobFigures& j) { return j.ok; }, fig);
    std::filesystem::remove(job);
    if (!ran) {
      std::printf("%-26s failed\n", name.c_str());
      ok = false;
      return;
    }
    const double ratio = fig.simulatedS / fig.wallS;
    slowest = std::min(slowest, ratio);
    std::printf("%-26s %8ld %10.1f %9.3f %12.0f %8ld %9.3f %8.2f %10.3f %12ld\n", name.c_str(),
                fig.moves, fig.simulatedS, fig.wallS, ratio, fig.cycles, fig.cycleWallS,
                fig.wallS / fig.cycleWallS, fig.interpreterS, fig.peakRssKiB);
    std::fflush(stdout);
  };
  char name[64];
  for (double m : {minutes / 10, minutes, minutes * 4}) {
    std::snprintf(name, sizeof name, "%.0f min", m);
    row(name, m, false);
  }
  std::snprintf(name, sizeof name, "%.0f min, trace and plot", minutes);
  row(name, minutes, true);
  if (ok) std::printf("slowest: %.0f times real time\n", slowest);
  return ok ? 0 : 1;
}
