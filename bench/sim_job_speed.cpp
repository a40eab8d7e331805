// Speed and memory of the simulator on long jobs: the plug-in, loaded by
// its real path into the test host, streams a job of straight moves (a
// 10 x 10 mm square traced over and over, with small Z steps) to the
// simulated card and mill, which play them in virtual time. Reported per
// job: simulated seconds, wall seconds of the job, simulated seconds per
// wall second, control cycles, the bound (the wall time of the cycles' own
// work: plug-in, card and machine, timed in the same run) and the wall
// time as a multiple of it, and the peak resident memory of the process
// that ran it. Each job runs in a child process of its own, so the peaks
// of jobs ten and a hundred times longer can be compared: they must not
// grow with the job.
//
// Usage: sim_job_speed [--moves=N] [--idle-seconds=S] [--timer-thread]
//   runs N, 10 N and 100 N moves (default N = 100), then an idle run of
//   S simulated seconds (default 3600), each in its own process; with
//   --timer-thread the plug-in's ticks run on a thread of their own, in
//   lock step with the host's, as the test host once always ran them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"
#include "host/host_blocks.h"
#include "optimized_build.h"
#include "testhost/test_host.h"
#include "world.h"

namespace {

namespace f = qmx::host::field;
using qmx::testhost::StepVector;
using qmx::testhost::TestHost;

struct JobResult {
  double simulatedS = 0;
  double wallS = 0;
  double cycleWallS = 0;  // the control cycles' own work: the bound
  long cycles = 0;
  long peakRssKiB = 0;
  long rssAfterStartKiB = 0;  // before the job: the plug-in and sim loaded
  bool positionsAgree = false;
  bool finished = false;
};

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // KiB on Linux
}

// `moves` straight moves, or none and `idleSeconds` of idling.
bool g_timerThread = false;  // ticks on a timer thread of their own

JobResult RunJob(long moves, double idleSeconds) {
  JobResult r;
  TestHost host;
  host.TimeCycles(true);
  host.timers().UseTimerThread(g_timerThread);
  host.Start();
  host.RunFor(200);  // connected
  r.rssAfterStartKiB = PeakRssKiB();
  const double startMs = host.NowMs();
  const int startTicks = host.timers().ticksRun();
  const uint64_t startCycleNs = host.CycleWallNs();
  const auto wallStart = std::chrono::steady_clock::now();

  const StepVector corners[] = {
      {2000, 0, 0, 0}, {2000, 2000, -400, 0}, {0, 2000, -400, 0}, {0, 0, 0, 0}};
  long queued = 0;
  int32_t tag = 1;
  const qmx::host::HostBlocks& h = host.blocks();
  // Each move takes about a third of a second; far beyond that, it hangs.
  const double limitMs = startMs + 60000.0 + static_cast<double>(moves) * 10000.0;
  while (host.NowMs() < limitMs) {
    // A few moves ahead of the plug-in, as a host's planner would keep;
    // queueing the whole job at once would measure the queue instead.
    while (queued < moves && host.planner().PendingMoves() < 3) {
      host.QueueMove(corners[queued % 4], 8000.0, 100000.0, tag++);
      ++queued;
    }
    if (queued == moves && host.planner().Done() &&
        h.Get(f::trajReadIndex) == h.Get(f::trajWriteIndex) && h.Get(f::cardBusy) == 0 &&
        qmx::sim::TheWorld().Lock().card().Idle()) {
      r.finished = true;
      break;
    }
    host.RunFor(100);
  }
  if (idleSeconds > 0) host.RunFor(idleSeconds * 1000.0);

  r.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  r.simulatedS = (host.NowMs() - startMs) / 1000.0;
  r.cycles = host.timers().ticksRun() - startTicks;
  r.cycleWallS = static_cast<double>(host.CycleWallNs() - startCycleNs) / 1e9;
  {
    auto world = qmx::sim::TheWorld().Lock();
    r.positionsAgree = true;
    for (int i = 0; i < 4; ++i)
      r.positionsAgree &= world.card().Counter(i) == h.Get(f::axisStepPosition, i);
  }
  host.Stop();
  r.peakRssKiB = PeakRssKiB();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  qmx::bench::WarnIfUnoptimized("sim_job_speed");
  long moves = 100;
  double idleSeconds = 3600;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--moves=", 8) == 0) {
      moves = std::strtol(argv[i] + 8, nullptr, 10);
    } else if (std::strncmp(argv[i], "--idle-seconds=", 15) == 0) {
      idleSeconds = std::strtod(argv[i] + 15, nullptr);
    } else if (std::strcmp(argv[i], "--timer-thread") == 0) {
      g_timerThread = true;
    } else {
      std::fprintf(stderr,
                   "usage: sim_job_speed [--moves=N] [--idle-seconds=S] [--timer-thread]\n");
      return 2;
    }
  }
  if (moves < 1 || idleSeconds < 0) return 2;

  std::printf("%-14s %10s %9s %14s %10s %9s %8s %14s %14s %10s\n", "job", "sim s", "wall s",
              "sim s/wall s", "cycles", "bound s", "x bound", "RSS start KiB", "peak RSS KiB",
              "positions");
  bool ok = true;
  auto row = [&](const std::string& name, long m, double idle) {
    JobResult r;
    if (!qmx::bench::RunInChild(
            "sim_job_speed", [&] { return RunJob(m, idle); },
            [](const JobResult& j) { return j.finished; }, r)) {
      std::printf("%-14s failed\n", name.c_str());
      ok = false;
      return;
    }
    std::printf("%-14s %10.1f %9.3f %14.0f %10ld %9.3f %8.2f %14ld %14ld %10s\n", name.c_str(),
                r.simulatedS, r.wallS, r.simulatedS / r.wallS, r.cycles, r.cycleWallS,
                r.wallS / r.cycleWallS, r.rssAfterStartKiB, r.peakRssKiB,
                r.positionsAgree ? "agree" : "DIFFER");
    std::fflush(stdout);
    ok &= r.positionsAgree;
  };
  for (long m = moves; m <= moves * 100; m *= 10) row(std::to_string(m) + " moves", m, 0);
  if (idleSeconds > 0)
    row("idle " + std::to_string(static_cast<long>(idleSeconds)) + " s", 0, idleSeconds);
  return ok ? 0 : 1;
}
