// How long the plug-in's entry points keep the host's thread while the
// card's writes block. A host of its own loads QMX7K.so through dlopen; the
// plug-in runs its real 25 ms OS timer (this program exports no system
// hooks) and finds, as libftd2xx.so through this program's DT_RPATH, the
// slow driver of slow_card_driver.cpp: the simulated card on the real
// clock, each motion-packet write blocking 80 ms.
//
// Two scenarios, each in a child process with a fresh plug-in: X jogging
// (JogOn on axis 0, held), and streaming the host's trajectory ring. On the
// main thread, in every 5 ms: Update and one of JogOn(1), Notify(3),
// JogOff(1), Notify(4) in turn, one in each half of the 5 ms in random
// order, each at a random point of its half: 5 ms divides the 25 ms cycle,
// so fixed times would keep one phase against it, and one entry point
// would always meet the blocked write and the others never. Every 64th of
// those turns is SetProName or InitControl instead, as a host that reloads
// its profile or initialises the plug-in again. At the end the motion
// writes block for --hung-ms (3 s unless told), and StopPlug is timed once
// one of them has begun. Each call is timed on the steady clock; a call
// that falls due while an earlier one is held up is skipped, as a host's
// timer skips it. Printed per run and, over the runs, min / median / max
// of each figure, as Markdown tables.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "host/host_blocks.h"
#include "host/host_string.h"
#include "optimized_build.h"
#include "planner.h"
#include "platform/system_hooks.h"
#include "testhost/plugin_api.h"

namespace {

namespace f = qmx::host::field;
using Clock = std::chrono::steady_clock;
using qmx::host::HostStringHeader;

constexpr char kTool[] = "entry_latency_bench";
constexpr auto kHalfSlot = std::chrono::microseconds(2500);

enum Entry : size_t {
  kUpdate,
  kJogOn,
  kNotify3,
  kJogOff,
  kNotify4,
  kSetProName,
  kInitControl,
  kStopPlug,
  kEntries
};
constexpr const char* kEntryNames[kEntries] = {
    "Update",    "JogOn(1)",   "Notify(3)",   "JogOff(1)",
    "Notify(4)", "SetProName", "InitControl", "StopPlug, a write hung"};
constexpr Entry kTurns[] = {kJogOn, kNotify3, kJogOff, kNotify4};

enum Scenario : size_t { kJog, kStream, kScenarios };
constexpr const char* kScenarioNames[kScenarios] = {"jog X", "streaming"};

struct Options {
  int runs = 3;
  double seconds = 5;
  uint32_t blockMs = 80;
  uint32_t hungMs = 3000;
  std::string plugin;
};

struct Figures {
  uint32_t calls = 0;
  double p50Us = 0, p99Us = 0, maxUs = 0;
};

// Brought back from the child through a pipe: plain data only.
struct ScenarioResult {
  bool ok = false;
  Figures entry[kEntries];
  uint64_t blockedWrites = 0;  // motion-packet writes that blocked during the window
  uint32_t skippedCalls = 0;   // due while an earlier call was held up
  char driver[256] = {};
  char error[200] = {};
};

// The seven callbacks, answered as a host with nothing switched on would.
// The timer thread calls them too, so they keep no state.
double CbGetDro(int32_t) {
  return 0.0;
}
void CbSetDro(int32_t, double) {}
bool CbGetLed(int32_t) {
  return false;
}
void CbSetLed(int32_t, bool) {}
void CbDoButton(int32_t) {}
void CbCode(const char*) {}
int32_t CbMenuRange(int32_t) {
  return 40000;
}

// Host strings on the C heap. Unlike the test host's manager it keeps no
// counts, so the plug-in may post from either thread.
class HostStrings final : public qmx::host::IHostStringManager {
 public:
  HostStrings() : nil_(New(0)) { nil_->refs = -1; }
  ~HostStrings() { std::free(nil_); }
  HostStrings(const HostStrings&) = delete;
  HostStrings& operator=(const HostStrings&) = delete;

  HostStringHeader* Allocate(int32_t characters, int32_t charSize) override {
    return characters < 0 || charSize != 1 ? nullptr : New(characters);
  }
  void Free(HostStringHeader* header) override {
    if (header != nil_) std::free(header);
  }
  HostStringHeader* Reallocate(HostStringHeader* header, int32_t characters,
                               int32_t charSize) override {
    HostStringHeader* fresh = Allocate(characters, charSize);
    if (!fresh) return nullptr;
    fresh->dataLength = std::min(header->dataLength, characters);
    std::memcpy(qmx::host::CharsOf(fresh), qmx::host::CharsOf(header),
                static_cast<size_t>(fresh->dataLength));
    Free(header);
    return fresh;
  }
  HostStringHeader* GetNilString() override { return nil_; }
  IHostStringManager* Clone() override { return this; }

  char* Make(std::string_view text) {
    HostStringHeader* h = New(static_cast<int32_t>(text.size()));
    if (!h) return nullptr;
    std::memcpy(qmx::host::CharsOf(h), text.data(), text.size());
    h->dataLength = static_cast<int32_t>(text.size());
    return qmx::host::CharsOf(h);
  }

 private:
  HostStringHeader* New(int32_t characters) {
    void* p =
        std::calloc(1, qmx::host::kHostStringHeaderSize + static_cast<size_t>(characters) + 1);
    auto* h = static_cast<HostStringHeader*>(p);
    if (!h) return nullptr;
    h->manager = this;
    h->allocLength = characters;
    h->refs = 1;
    return h;
  }
  HostStringHeader* nil_;
};

double Percentile(std::vector<double> v, double p) {  // nearest rank
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

ScenarioResult Failed(ScenarioResult r, const char* what) {
  std::snprintf(r.error, sizeof r.error, "%s", what);
  r.ok = false;
  return r;
}

struct Host {
  const qmx::testhost::PluginApi& api;
  HostStrings& strings;
  std::vector<uint8_t>* blocks[4];
};

void Call(const Host& host, Entry e) {
  const qmx::testhost::PluginApi& api = host.api;
  switch (e) {
    case kUpdate:
      return api.Update();
    case kJogOn:
      return api.JogOn(1, 0, 0.0);
    case kNotify3:
      return api.Notify(3);
    case kJogOff:
      return api.JogOff(1);
    case kNotify4:
      return api.Notify(4);
    case kSetProName:
      api.SetProName(host.strings.Make("Mach3Mill.xml"));
      return;
    case kInitControl:
      api.InitControl(host.blocks[0]->data(), host.blocks[1]->data(), host.blocks[2]->data(),
                      host.blocks[3]->data());
      return;
    case kStopPlug:
      return api.StopPlug();
    case kEntries:
      break;
  }
}

// One scenario on a fresh plug-in; runs in a child process whose working
// directory is `dir` (the plug-in writes its profile and debug file there).
ScenarioResult Measure(Scenario scenario, const Options& o, const std::string& dir, uint32_t seed) {
  ScenarioResult r;
  if (chdir(dir.c_str()) != 0) return Failed(r, "cannot enter the working directory");

  // The four host blocks, set up as the test host sets them.
  std::vector<uint8_t> motion(qmx::host::kMotionBlockSize);
  std::vector<uint8_t> settings(qmx::host::kSettingsBlockSize);
  std::vector<uint8_t> planner(qmx::host::kPlannerBlockSize);
  std::vector<uint8_t> view(qmx::host::kViewBlockSize);
  std::vector<uint8_t> window(64);
  uint8_t jogBypass = 0;
  qmx::host::HostBlocks h;
  h.Attach(motion.data(), settings.data(), planner.data(), view.data());
  const uint32_t windowHandle = 0x00010ABC;
  std::memcpy(window.data() + f::kMainWindowHandleOffset, &windowHandle, sizeof windowHandle);
  h.Set(f::mainWindow, window.data());
  h.Set(f::jogPercentBypass, &jogBypass);
  h.Set(f::jogAllowed, 1);
  h.Set(f::jogRatePercent, 100.0);
  h.Set(f::probeFeed, 5.0);
  for (size_t i = 0; i < 6; ++i) {  // 200 steps/mm, 50 mm/s, 500 mm/s^2
    h.SetAt(f::stepsPerUnit, i, 200.0);
    h.SetAt(f::maxVelocity, i, 50.0);
    h.SetAt(f::acceleration, i, 500.0);
    h.SetAt(f::homeSpeedPercent, i, 50);
    h.SetAt(f::axisEnabled, i, 1);
  }
  HostStrings strings;
  h.Set(f::hostMessage, strings.Make(""));

  // The whole trajectory goes into the ring before the plug-in starts: the
  // ring is shared memory without synchronisation, so a host thread that
  // wrote it while the timer thread reads it would race. At 50 mm/s along
  // X it outlasts the window, even streamed a quarter faster than played.
  if (scenario == kStream) {
    const double feed = 10000, seconds = std::min(1.25 * o.seconds + 3.0, 15.0);  // steps/s
    qmx::testhost::Planner ring;
    ring.Queue({{static_cast<int32_t>(feed * seconds), 0, 0, 0}, feed, 100000, 1});
    ring.Fill(h, 4095);
  }

  qmx::testhost::PluginModule module(o.plugin);
  const qmx::testhost::PluginApi& api = module.api();
  api.SetGetDRO(CbGetDro);
  api.SetSetDRO(CbSetDro);
  api.SetGetLED(CbGetLed);
  api.SetSetLED(CbSetLed);
  api.SetDoButton(CbDoButton);
  api.SetCode(CbCode);
  api.SetGetMenuRange(CbMenuRange);
  api.SetProName(strings.Make("Mach3Mill.xml"));
  api.InitControl(motion.data(), settings.data(), planner.data(), view.data());
  api.PostInitControl();

  // The driver the plug-in loaded; the timer has not started yet (the
  // first Update starts it), so no motion packet has gone out.
  void* driver = dlopen("libftd2xx.so", RTLD_NOW | RTLD_NOLOAD);
  if (!driver) return Failed(r, "the plug-in loaded no libftd2xx.so");
  auto setBlockMs =
      reinterpret_cast<void (*)(uint32_t)>(dlsym(driver, "EntryLatencyDriverSetBlockMs"));
  auto blockedWrites =
      reinterpret_cast<uint64_t (*)()>(dlsym(driver, "EntryLatencyDriverBlockedWrites"));
  auto startedWrites =
      reinterpret_cast<uint64_t (*)()>(dlsym(driver, "EntryLatencyDriverStartedWrites"));
  if (!setBlockMs || !blockedWrites || !startedWrites)
    return Failed(r, "the plug-in's libftd2xx.so is not the slow driver");
  if (Dl_info info{}; dladdr(reinterpret_cast<void*>(blockedWrites), &info) && info.dli_fname)
    std::snprintf(r.driver, sizeof r.driver, "%s", info.dli_fname);
  setBlockMs(o.blockMs);

  // Until the first motion packet blocks: the card connects in the first
  // cycles, then the jog or the ring starts.
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
  Clock::time_point next = Clock::now();
  for (int i = 0; blockedWrites() == 0; ++i) {
    if (Clock::now() > giveUp) return Failed(r, "no motion packet reached the card in 10 s");
    api.Update();
    if (scenario == kJog && i % 20 == 0) api.JogOn(0, 0, 0.0);
    next += 2 * kHalfSlot;
    std::this_thread::sleep_until(next);
  }

  std::vector<double> us[kEntries];
  const auto span =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const auto slots = static_cast<size_t>(span / kHalfSlot) + 2;
  for (auto& v : us) v.reserve(slots);
  const uint64_t blockedBefore = blockedWrites();
  std::mt19937 random(seed);
  // A tenth of the half kept clear at each end: a call is skipped only
  // when one before it took longer than that.
  std::uniform_int_distribution<int64_t> within(kHalfSlot.count() / 10,
                                                kHalfSlot.count() * 9 / 10 - 1);
  const Clock::time_point t0 = Clock::now();
  const Host host{api, strings, {&motion, &settings, &planner, &view}};
  size_t turn = 0;
  bool updateFirst = true;
  for (int64_t n = 0; n * kHalfSlot < span; ++n) {
    if (n % 2 == 0) updateFirst = random() % 2 == 0;
    const Clock::time_point due = t0 + n * kHalfSlot + std::chrono::microseconds(within(random));
    Entry e = (n % 2 == 0) == updateFirst ? kUpdate : kTurns[turn % std::size(kTurns)];
    if (e != kUpdate && turn % 128 == 63) e = kSetProName;
    if (e != kUpdate && turn % 128 == 127) e = kInitControl;
    if (Clock::now() > due) {  // passed while an earlier call was held up
      ++r.skippedCalls;
      continue;
    }
    std::this_thread::sleep_until(due);
    const Clock::time_point a = Clock::now();
    Call(host, e);
    const Clock::time_point b = Clock::now();
    us[e].push_back(std::chrono::duration<double, std::micro>(b - a).count());
    if (e != kUpdate) ++turn;
  }
  r.blockedWrites = blockedWrites() - blockedBefore;

  // StopPlug with a write hung in the cycle: timed once one has begun.
  setBlockMs(o.hungMs);
  const uint64_t started = startedWrites();
  while (startedWrites() == started) {
    if (Clock::now() > giveUp + span + std::chrono::seconds(10))
      return Failed(r, "no motion packet was written at the end");
    api.Update();
    if (scenario == kJog) api.JogOn(0, 0, 0.0);
    std::this_thread::sleep_for(2 * kHalfSlot);
  }
  const Clock::time_point a = Clock::now();
  Call(host, kStopPlug);
  us[kStopPlug].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  // The hung write returns, and its cycle releases the card, before the
  // plug-in may be unloaded.
  while (blockedWrites() < startedWrites()) std::this_thread::sleep_for(kHalfSlot);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  qmx::host::ReleaseHostString(h.Get(f::hostMessage));
  dlclose(driver);

  for (size_t e = 0; e < kEntries; ++e) {
    r.entry[e].calls = static_cast<uint32_t>(us[e].size());
    r.entry[e].p50Us = Percentile(us[e], 50);
    r.entry[e].p99Us = Percentile(us[e], 99);
    r.entry[e].maxUs = Percentile(us[e], 100);
  }
  if (r.blockedWrites == 0) return Failed(r, "no card write blocked during the window");
  // The timer is stopped: the ring's read index is the host's to read again.
  if (scenario == kStream && h.Get(f::trajReadIndex) == 0)
    return Failed(r, "the plug-in did not stream the ring");
  r.ok = true;
  return r;
}

// Microseconds: one decimal below 100, whole numbers with a space between
// thousands above, as BENCHMARKS.md writes them.
std::string Us(double v) {
  char b[32];
  if (v < 100) {
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
  }
  std::snprintf(b, sizeof b, "%.0f", v);
  std::string s = b;
  if (s.size() > 4)
    for (size_t i = s.size(); i > 3; i -= 3) s.insert(i - 3, " ");
  return s;
}

std::string Count(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f", v);
  return b;
}

// "min / median / max" of one figure over the runs.
template <typename Get, typename Format>
std::string Spread(const std::vector<ScenarioResult>& runs, Get get, Format format) {
  std::vector<double> v;
  for (const ScenarioResult& r : runs) v.push_back(get(r));
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return format(v.front()) + " / " + format(median) + " / " + format(v.back());
}

void PrintRun(int run, const ScenarioResult (&s)[kScenarios]) {
  std::printf("\nRun %d, µs:\n\n", run);
  std::printf("| scenario | entry point | calls | p50 | p99 | max |\n|---|---|---|---|---|---|\n");
  for (size_t k = 0; k < kScenarios; ++k) {
    for (size_t e = 0; e < kEntries; ++e) {
      const Figures& x = s[k].entry[e];
      std::printf("| %s | `%s` | %u | %s | %s | %s |\n", kScenarioNames[k], kEntryNames[e], x.calls,
                  Us(x.p50Us).c_str(), Us(x.p99Us).c_str(), Us(x.maxUs).c_str());
    }
  }
  std::printf("\n");
  for (size_t k = 0; k < kScenarios; ++k)
    std::printf("- %s: %llu card writes blocked, %u calls skipped\n", kScenarioNames[k],
                static_cast<unsigned long long>(s[k].blockedWrites), s[k].skippedCalls);
}

void PrintSpread(const std::vector<ScenarioResult> (&runs)[kScenarios], int count) {
  std::printf("\nOver %d runs, min / median / max of each figure, µs:\n\n", count);
  std::printf("| scenario | entry point | calls | p50 | p99 | max |\n|---|---|---|---|---|---|\n");
  for (size_t k = 0; k < kScenarios; ++k) {
    for (size_t e = 0; e < kEntries; ++e) {
      const auto of = [&](double Figures::*figure) {
        return Spread(
            runs[k], [&](const ScenarioResult& r) { return r.entry[e].*figure; }, Us);
      };
      const std::string calls = Spread(
          runs[k], [&](const ScenarioResult& r) { return static_cast<double>(r.entry[e].calls); },
          Count);
      std::printf("| %s | `%s` | %s | %s | %s | %s |\n", kScenarioNames[k], kEntryNames[e],
                  calls.c_str(), of(&Figures::p50Us).c_str(), of(&Figures::p99Us).c_str(),
                  of(&Figures::maxUs).c_str());
    }
  }
  std::printf("\n");
  for (size_t k = 0; k < kScenarios; ++k) {
    const std::string blocked = Spread(
        runs[k], [](const ScenarioResult& r) { return static_cast<double>(r.blockedWrites); },
        Count);
    const std::string skipped = Spread(
        runs[k], [](const ScenarioResult& r) { return static_cast<double>(r.skippedCalls); },
        Count);
    std::printf("- %s: card writes blocked %s, calls skipped %s\n", kScenarioNames[k],
                blocked.c_str(), skipped.c_str());
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: entry_latency_bench [--runs=N] [--seconds=S] [--block-ms=MS] "
               "[--hung-ms=MS] [--plugin=PATH]\n"
               "  --runs      runs of both scenarios (default 3)\n"
               "  --seconds   measured seconds per scenario, 1 to 10 (default 5)\n"
               "  --block-ms  how long each motion-packet write blocks (default 80)\n"
               "  --hung-ms   how long the writes block when StopPlug is timed (default 3000)\n"
               "  --plugin    the plug-in to load (default QMX7K.so beside this program)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qmx::bench::WarnIfUnoptimized(kTool);
  Options o;
  o.plugin = qmx::testhost::DefaultPluginPath();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0)
      o.runs = std::atoi(a.c_str() + 7);
    else if (a.rfind("--seconds=", 0) == 0)
      o.seconds = std::atof(a.c_str() + 10);
    else if (a.rfind("--block-ms=", 0) == 0)
      o.blockMs = static_cast<uint32_t>(std::strtoul(a.c_str() + 11, nullptr, 10));
    else if (a.rfind("--hung-ms=", 0) == 0)
      o.hungMs = static_cast<uint32_t>(std::strtoul(a.c_str() + 10, nullptr, 10));
    else if (a.rfind("--plugin=", 0) == 0)
      o.plugin = a.substr(9);
    else
      return Usage();
  }
  if (o.runs < 1 || !(o.seconds >= 1 && o.seconds <= 10)) return Usage();
  if (dlsym(RTLD_DEFAULT, kQmxSystemHooksSymbol) != nullptr) {
    std::fprintf(stderr, "%s: this process exports %s; the OS timer would not run\n", kTool,
                 kQmxSystemHooksSymbol);
    return 1;
  }
  std::error_code ec;
  o.plugin = std::filesystem::absolute(o.plugin, ec).string();  // the child changes directory

  std::printf(
      "Entry-point latency while the card's writes block (%s)\n"
      "plug-in %s; each motion-packet write blocks %u ms; %.1f s per scenario, %d runs.\n"
      "Main thread: in every %.0f ms `Update` and one of `JogOn(1)`, `Notify(3)`, `JogOff(1)`,\n"
      "`Notify(4)` in turn, one in each %.1f ms half in random order, at a random point of it;\n"
      "every 64th turn `SetProName` or `InitControl` instead; calls that fall due while an\n"
      "earlier one is held up are skipped. At the end `StopPlug` once a write hangs %u ms.\n",
      kTool, o.plugin.c_str(), o.blockMs, o.seconds, o.runs,
      std::chrono::duration<double, std::milli>(2 * kHalfSlot).count(),
      std::chrono::duration<double, std::milli>(kHalfSlot).count(), o.hungMs);
  std::fflush(stdout);

  std::vector<ScenarioResult> runs[kScenarios];
  bool printedDriver = false;
  for (int run = 1; run <= o.runs; ++run) {
    ScenarioResult s[kScenarios];
    for (size_t k = 0; k < kScenarios; ++k) {
      std::fprintf(stderr, "%s: run %d of %d, %s...\n", kTool, run, o.runs, kScenarioNames[k]);
      char dir[] = "/tmp/entry_latency_bench.XXXXXX";
      if (!mkdtemp(dir)) {
        std::fprintf(stderr, "%s: cannot make a working directory\n", kTool);
        return 1;
      }
      const auto scenario = static_cast<Scenario>(k);
      const bool finished = qmx::bench::RunInChild(
          kTool, [&] { return Measure(scenario, o, dir, static_cast<uint32_t>(2 * run + k)); },
          [](const ScenarioResult& r) { return r.ok; }, s[k]);
      std::filesystem::remove_all(dir, ec);
      if (!finished) {
        std::fprintf(stderr, "%s: %s failed: %s\n", kTool, kScenarioNames[k],
                     s[k].error[0] ? s[k].error : "the child failed (see above) or crashed");
        return 1;
      }
      if (!printedDriver) {
        std::printf("driver %s\n", s[k].driver);
        printedDriver = true;
      }
      runs[k].push_back(s[k]);
    }
    PrintRun(run, s);
    std::fflush(stdout);
  }
  PrintSpread(runs, o.runs);
  return 0;
}
