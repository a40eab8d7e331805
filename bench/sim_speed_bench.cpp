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
//   then the M-minute job again writing --trace and --plot files; first
//   the zig-zag job, then the same for a CAM job with arcs (see
//   WriteCamJob).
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

std::FILE* NewJobFile(std::string& path) {
  char name[] = "/tmp/qmx7k_sim_bench_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return nullptr;
  path = name;
  return fdopen(fd, "w");
}

// About `minutes` of machining as a CAM post-processor writes it: per
// layer a spiral pocket of half-circle arcs, then a contour with rounded
// corners (G3), at F1200 with N words, stepping down 0.2 mm a layer. A
// layer takes about 32 s.
std::string WriteCamJob(double minutes) {
  std::string path;
  std::FILE* f = NewJobFile(path);
  if (!f) return "";
  const long layers = std::max(1L, static_cast<long>(minutes * 60 / 32));
  long n = 10;
  std::fprintf(f, "%%\nO2001 (POCKET AND CONTOUR, %ld LAYERS)\n", layers);
  std::fprintf(f, "N%ld G90 G94 G17 G21 G40 G49 G80\nN%ld S10000 M3\nN%ld G0 X30. Y20. Z5.\n", n,
               n + 5, n + 10);
  n += 15;
  for (long layer = 0; layer < layers; ++layer) {
    const double z = -0.2 * static_cast<double>(1 + layer % 50);
    std::fprintf(f, "(LAYER %ld)\nN%ld G0 X30. Y20.\nN%ld G1 Z%.3f F300.\n", layer + 1, n, n + 5,
                 z);
    n += 10;
    // Half circles about the centre, each 0.5 mm wider than the last.
    double r = 0;
    for (int k = 0; k < 20; ++k) {
      const double next = r + 0.5;
      const double x = k % 2 ? 30 - next : 30 + next;
      const double i = k % 2 ? -(r + next) / 2 : (r + next) / 2;
      std::fprintf(f, "N%ld G2 X%.3f Y20. I%.3f J0. F1200.\n", n, x, i);
      n += 5;
      r = next;
    }
    // The contour, 60 x 40 with 5 mm corners.
    std::fprintf(f,
                 "N%ld G1 X5. Y0.\nN%ld G1 X55.\nN%ld G3 X60. Y5. I0. J5.\nN%ld G1 Y35.\n"
                 "N%ld G3 X55. Y40. I-5. J0.\nN%ld G1 X5.\nN%ld G3 X0. Y35. I0. J-5.\n"
                 "N%ld G1 Y5.\nN%ld G3 X5. Y0. I5. J0.\nN%ld G0 Z5.\n",
                 n, n + 5, n + 10, n + 15, n + 20, n + 25, n + 30, n + 35, n + 40, n + 45);
    n += 50;
    if (n > 99000) n = 10;
  }
  std::fprintf(f, "N%ld M5\nN%ld G0 X0. Y0.\nN%ld M30\n%%\n", n, n + 5, n + 10);
  std::fclose(f);
  return path;
}

// About `minutes` of machining: 2 mm moves at 10 mm/s take 0.24 s each.
std::string WriteJob(double minutes) {
  std::string path;
  std::FILE* f = NewJobFile(path);
  if (!f) return "";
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

  std::printf("%-30s %8s %10s %9s %12s %8s %9s %8s %10s %12s\n", "job", "moves", "sim s", "wall s",
              "sim s/wall s", "cycles", "bound s", "x bound", "rs274 s", "peak RSS KiB");
  bool ok = true;
  double slowest = 1e300;
  // A traced run captures every slice inside the card's play, which its
  // own timing would count as the cycles' work: its bound is the plain
  // run's of the same job instead (same cycles, by the runner's tests).
  double plainBound = 0;
  auto row = [&](const std::string& name, double m, bool outputs, bool cam) {
    const std::string job = cam ? WriteCamJob(m) : WriteJob(m);
    JobFigures fig;
    const bool ran = !job.empty() && qmx::bench::RunInChild(
                                         "sim_speed_bench", [&] { return RunOne(job, outputs); },
                                         [](const JobFigures& j) { return j.ok; }, fig);
    std::filesystem::remove(job);
    if (!ran) {
      std::printf("%-30s failed\n", name.c_str());
      ok = false;
      return;
    }
    const double ratio = fig.simulatedS / fig.wallS;
    slowest = std::min(slowest, ratio);
    const double bound = outputs ? plainBound : fig.cycleWallS;
    if (m == minutes && !outputs) plainBound = fig.cycleWallS;
    std::printf("%-30s %8ld %10.1f %9.3f %12.0f %8ld %9.3f %8.2f %10.3f %12ld\n", name.c_str(),
                fig.moves, fig.simulatedS, fig.wallS, ratio, fig.cycles, bound, fig.wallS / bound,
                fig.interpreterS, fig.peakRssKiB);
    std::fflush(stdout);
  };
  char name[64];
  for (bool cam : {false, true}) {
    for (double m : {minutes / 10, minutes, minutes * 4}) {
      std::snprintf(name, sizeof name, "%s%.0f min", cam ? "CAM, " : "", m);
      row(name, m, false, cam);
    }
    std::snprintf(name, sizeof name, "%s%.0f min, trace and plot", cam ? "CAM, " : "", minutes);
    row(name, minutes, true, cam);
  }
  if (ok) std::printf("slowest: %.0f times real time\n", slowest);
  return ok ? 0 : 1;
}
