// Accuracy of the platform's real periodic timer, the one that drives the
// control cycle: it is started at 25 ms through SystemPlatform() exactly as
// the plug-in starts it, every tick is time-stamped on the steady clock,
// and the run reports the deviation of each period from 25 ms (median,
// p99, max), each tick's lateness behind the ideal 25 ms grid, the ticks
// missed (skipped because the previous one came too late) and the drift of
// the ticks against that grid over the run. Run idle, then with every core kept busy
// by spinning threads at normal priority. The first callback reads its own
// thread's scheduling policy, so the table shows what the platform got.
//
// This program exports no system hooks, so the OS timer is what runs.
// 10 000 ticks take 250 s per run; --ticks shortens it. --priority=normal
// takes the real-time permission from the process first, so the Linux
// platform's request for it fails as for an unprivileged user.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "optimized_build.h"
#include "platform/platform.h"
#include "platform/system_hooks.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "real_time_permission.h"

#include <fstream>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPeriodMs = 25;
constexpr int64_t kPeriodNs = kPeriodMs * 1000000LL;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

bool HostHooksPresent() {
#if defined(_WIN32)
  return GetProcAddress(GetModuleHandleA(nullptr), kQmxSystemHooksSymbol) != nullptr;
#else
  return dlsym(RTLD_DEFAULT, kQmxSystemHooksSymbol) != nullptr;
#endif
}

// CPU time the whole machine spent busy and in total (jiffies), so a run
// says how idle "idle" was: other work on a shared machine shows up here.
struct CpuTimes {
  double busy = 0, total = 0;
};
CpuTimes ReadCpuTimes() {
  CpuTimes c;
#if defined(__linux__)
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double v[8] = {};
  if (stat >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7]) {
    for (double x : v) c.total += x;
    c.busy = c.total - v[3] - v[4];  // minus idle and iowait
  }
#endif
  return c;
}

// Filled by the timer thread; read by the main thread once `count` says
// every stamp is in (release/acquire on `count`).
struct Recorder {
  Recorder(qmx::platform::Platform& p, size_t n, size_t stall)
      : platform(p), stamps(n), deadlines(n), stallEvery(stall) {}
  qmx::platform::Platform& platform;
  std::vector<int64_t> stamps;
  std::vector<int64_t> deadlines;  // as the platform tells them, 0 if it cannot
  std::atomic<size_t> count{0};
  size_t stallEvery;   // 0, or every that many ticks the callback takes 40 ms
  std::string policy;  // the timer thread's, read in the first tick
};

// The calling thread's scheduling policy and priority, e.g. "FIFO 10".
std::string ThreadPolicy() {
#if defined(__linux__)
  int policy = 0;
  sched_param p{};
  if (pthread_getschedparam(pthread_self(), &policy, &p) != 0) return "?";
  switch (policy) {
    case SCHED_OTHER:
      return "OTHER";
    case SCHED_BATCH:
      return "BATCH";
    case SCHED_IDLE:
      return "IDLE";
    case SCHED_FIFO:
      return "FIFO " + std::to_string(p.sched_priority);
    case SCHED_RR:
      return "RR " + std::to_string(p.sched_priority);
  }
  return std::to_string(policy);
#else
  return "-";
#endif
}

void OnTick(uint32_t, void* context) {
  auto* r = static_cast<Recorder*>(context);
  const int64_t now = NowNs();
  const size_t i = r->count.load(std::memory_order_relaxed);
  if (i >= r->stamps.size()) return;
  if (i == 0) r->policy = ThreadPolicy();
  r->stamps[i] = now;
  r->deadlines[i] = static_cast<int64_t>(r->platform.TickDeadlineNs());
  r->count.store(i + 1, std::memory_order_release);
  if (r->stallEvery && (i + 1) % r->stallEvery == 0)
    while (NowNs() - now < 40000000) {  // longer than a period: the next tick is skipped
    }
}

// Spinning threads on every core, stopped by the flag or, whatever
// happens, after `limit`.
class Load {
 public:
  Load(unsigned threads, Clock::duration limit) {
    const Clock::time_point end = Clock::now() + limit;
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this, end] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 100000; ++k) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
          if (Clock::now() > end) break;
        }
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
  }
  ~Load() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

double Percentile(std::vector<double> v, double p) {  // nearest rank
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

struct Result {
  size_t ticks = 0;
  double wallSeconds = 0;
  double devMedianUs = 0, devP99Us = 0, devMaxUs = 0;  // |period - 25 ms|
  bool exactGrid = false;                              // deadlines told by the platform, not fitted
  double machineBusyPercent = -1;                      // over the run, all cores; -1 unknown
  double lateMedianUs = 0, lateP99Us = 0, lateMaxUs = 0;
  int64_t missed = 0;
  double meanPeriodNs = 0;
  double driftUs = 0;
  std::string policy;  // the timer thread's scheduling
};

// Leaves the process as an unprivileged user's, so that the platform's
// request for real-time fails. False if it failed.
bool DropRealTimePermission() {
#if defined(__linux__)
  return qmx::test::DropRealTimePermission();
#else
  return false;
#endif
}

Result Measure(size_t ticks, size_t stallEvery, const char* label) {
  qmx::platform::Platform& platform = qmx::platform::SystemPlatform();
  Recorder rec(platform, ticks + 1, stallEvery);  // n + 1 stamps give n periods
  std::fprintf(stderr, "%s: %zu ticks, about %.0f s...\n", label, ticks,
               static_cast<double>(ticks + 1) * kPeriodMs / 1000.0);
  const CpuTimes cpuBefore = ReadCpuTimes();
  const int64_t start = NowNs();
  const uint32_t id = platform.StartPeriodicTimer(kPeriodMs, OnTick, &rec);
  if (id == 0) {
    std::fprintf(stderr, "timer_accuracy: no timer could be started\n");
    std::exit(1);
  }
  while (rec.count.load(std::memory_order_acquire) < rec.stamps.size())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform.KillTimer(id);
  const CpuTimes cpuAfter = ReadCpuTimes();

  const std::vector<int64_t>& t = rec.stamps;
  const size_t n = t.size();
  Result r;
  r.ticks = ticks;
  r.policy = rec.policy;
  r.wallSeconds = static_cast<double>(t.back() - start) / 1e9;
  if (cpuAfter.total > cpuBefore.total)
    r.machineBusyPercent =
        100.0 * (cpuAfter.busy - cpuBefore.busy) / (cpuAfter.total - cpuBefore.total);
  std::vector<double> dev;
  for (size_t i = 1; i < n; ++i)
    dev.push_back(std::fabs(static_cast<double>(t[i] - t[i - 1] - kPeriodNs)) / 1000.0);
  r.devMedianUs = Percentile(dev, 50);
  r.devP99Us = Percentile(dev, 99);
  r.devMaxUs = Percentile(dev, 100);

  // Lateness behind each tick's deadline, and the grid slot it was due in:
  // a slot without a tick was skipped.
  std::vector<double> late(n), slot(n);
  r.exactGrid =
      std::all_of(rec.deadlines.begin(), rec.deadlines.end(), [](int64_t d) { return d != 0; });
  if (r.exactGrid) {
    for (size_t i = 0; i < n; ++i) {
      late[i] = static_cast<double>(t[i] - rec.deadlines[i]) / 1000.0;
      slot[i] = static_cast<double>((rec.deadlines[i] - rec.deadlines[0]) / kPeriodNs);
    }
  } else {
    // The platform keeps its deadlines to itself, so the grid is fitted to
    // the ticks: of their phases (time since `start` modulo the period),
    // the one that makes the mean lateness least, which is near the
    // earliest tick of the bulk and never a very late one that wrapped
    // round. Ticks earlier than it count as almost a period late.
    std::vector<double> phase(n);
    for (size_t i = 0; i < n; ++i)
      phase[i] = std::fmod(static_cast<double>(t[i] - start), kPeriodNs);
    std::sort(phase.begin(), phase.end());
    double sum = 0;
    for (double p : phase) sum += p;
    double offset = phase[0], best = 1e300;
    for (size_t j = 0; j < n; ++j) {
      // Sum over i of (phase[i] - phase[j]) mod period.
      const double cost =
          sum - static_cast<double>(n) * phase[j] + static_cast<double>(j) * kPeriodNs;
      if (cost < best) best = cost, offset = phase[j];
    }
    for (size_t i = 0; i < n; ++i) {
      const double since = static_cast<double>(t[i] - start) - offset;
      slot[i] = std::floor(since / kPeriodNs);
      late[i] = (since - slot[i] * kPeriodNs) / 1000.0;
    }
  }
  r.missed = static_cast<int64_t>(slot.back() - slot.front()) - static_cast<int64_t>(n - 1);
  r.meanPeriodNs = static_cast<double>(t.back() - t.front()) / (slot.back() - slot.front());
  // Drift: the lateness of the last tenth of the run against the first
  // tenth. Absolute deadlines keep it within the jitter; sleeps of one
  // period each would add their overshoot every tick.
  const size_t tenth = std::max<size_t>(1, n / 10);
  const std::vector<double> first(late.begin(), late.begin() + tenth);
  const std::vector<double> last(late.end() - tenth, late.end());
  r.driftUs = Percentile(last, 50) - Percentile(first, 50);
  r.lateMedianUs = Percentile(late, 50);
  r.lateP99Us = Percentile(late, 99);
  r.lateMaxUs = Percentile(late, 100);
  return r;
}

void Print(const char* label, const Result& r) {
  std::printf("%-8s %7zu %8.1f %9.1f %9.1f %9.1f %7" PRId64
              " %9.1f %9.1f %9.1f %14.1f %9.1f %-9s %s\n",
              label, r.ticks, r.wallSeconds, r.devMedianUs, r.devP99Us, r.devMaxUs, r.missed,
              r.lateMedianUs, r.lateP99Us, r.lateMaxUs, r.meanPeriodNs, r.driftUs,
              r.exactGrid ? "told" : "fitted", r.policy.c_str());
  if (r.machineBusyPercent >= 0)
    std::printf("%-8s machine busy %.0f%% of all cores during the run\n", label,
                r.machineBusyPercent);
}

int Usage() {
  std::fprintf(stderr,
               "usage: timer_accuracy [--ticks=N] [--mode=idle|loaded|both] [--threads=K]\n"
               "                      [--stall-every=K] [--priority=platform|normal]\n"
               "  --ticks        ticks per run (default 10000: 250 s)\n"
               "  --mode         idle, all cores busy, or both one after the other (default)\n"
               "  --threads      busy threads for the loaded run (default: one per core)\n"
               "  --stall-every  every K-th tick's callback takes 40 ms, so the tick after\n"
               "                 it is skipped: a check of the skipping and of `missed`\n"
               "  --priority     platform (default): the timer thread's scheduling as the\n"
               "                 platform sets it (on Linux real-time where permitted);\n"
               "                 normal: first take the real-time permission from the\n"
               "                 process (CAP_SYS_NICE, RLIMIT_RTPRIO), so the platform\n"
               "                 falls back to normal priority (Linux only)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qmx::bench::WarnIfUnoptimized("timer_accuracy");
  size_t ticks = 10000;
  size_t stallEvery = 0;
  bool normalPriority = false;
  std::string mode = "both";
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--ticks=", 0) == 0)
      ticks = std::strtoull(a.c_str() + 8, nullptr, 10);
    else if (a.rfind("--mode=", 0) == 0)
      mode = a.substr(7);
    else if (a.rfind("--stall-every=", 0) == 0)
      stallEvery = std::strtoull(a.c_str() + 14, nullptr, 10);
    else if (a == "--priority=platform")
      normalPriority = false;
    else if (a == "--priority=normal")
      normalPriority = true;
    else if (a.rfind("--threads=", 0) == 0)
      threads = static_cast<unsigned>(std::strtoul(a.c_str() + 10, nullptr, 10));
    else
      return Usage();
  }
  if (ticks < 2 || threads < 1 || (mode != "idle" && mode != "loaded" && mode != "both"))
    return Usage();
  if (HostHooksPresent()) {
    std::fprintf(stderr, "timer_accuracy: this process exports %s; the OS timer would not run\n",
                 kQmxSystemHooksSymbol);
    return 1;
  }
  if (normalPriority && !DropRealTimePermission()) {
    std::fprintf(stderr, "timer_accuracy: could not take the real-time permission away\n");
    return 1;
  }

  std::vector<std::pair<std::string, Result>> results;
  if (mode != "loaded") results.emplace_back("idle", Measure(ticks, stallEvery, "idle"));
  if (mode != "idle") {
    const std::string label = "loaded";
    const auto limit = std::chrono::milliseconds((ticks + 1) * kPeriodMs * 2 + 10000);
    Load load(threads, limit);
    std::fprintf(stderr, "%u busy threads\n", threads);
    results.emplace_back(label, Measure(ticks, stallEvery, "loaded"));
  }
  std::printf(
      "Platform timer at %u ms%s, times in us. dev: |period - %u ms|. late: tick - its deadline\n"
      "(deadlines told by the platform, or a grid fitted to the ticks). drift: late of the\n"
      "last tenth of the run minus late of the first tenth. policy: the timer thread's.\n",
      kPeriodMs, normalPriority ? " (real-time permission taken away)" : "", kPeriodMs);
  std::printf("%-8s %7s %8s %9s %9s %9s %7s %9s %9s %9s %14s %9s %-9s %s\n", "run", "ticks",
              "wall s", "dev med", "dev p99", "dev max", "missed", "late med", "late p99",
              "late max", "mean period ns", "drift", "deadlines", "policy");
  for (const auto& [label, r] : results) Print(label.c_str(), r);
  if (mode != "idle")
    std::printf("loaded: %u threads spinning, %u cores\n", threads,
                std::thread::hardware_concurrency());
  return 0;
}
