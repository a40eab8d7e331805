// Cost of one connected control cycle in each activity (idle, streaming 25
// ring entries, jogging, homing, probing), against the simulated card in
// process, with the heap allocations made per cycle; and the plug-in's own
// work alone (a jog packet, a streamed packet) with a driver that accepts
// every write at once.
//
// Each cycle is the simulated time passing (the card playing what it got)
// and then one TimerTick. "Time" covers both; tick_ns is the TimerTick
// alone, which still includes the simulated card's driver calls.
// bench/callgrind.sh splits the instruction counts the same way.
//
// --cycles=N runs every case for exactly N cycles, once, so that two runs
// under callgrind differ only by the cycles between them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "link/device.h"
#include "link/driver.h"
#include "motion/motion.h"
#include "optimized_build.h"
#include "platform/platform.h"
#include "plugin/plugin.h"
#include "world.h"

namespace {
std::atomic<uint64_t> g_allocations{0};

void* CountedAlloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// The replaced operators pair malloc with free; GCC cannot see that the
// operator new below is ours once it is inlined. The array forms forward
// to these by default; the aligned forms are counted too.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  return CountedAlloc(n);
}
void* operator new(size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const size_t align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}

extern "C" {
using qmx::link::FtHandle;
uint32_t FT_OpenEx(void*, uint32_t, FtHandle*);
uint32_t FT_CyclePort(FtHandle);
uint32_t FT_SetLatencyTimer(FtHandle, uint8_t);
uint32_t FT_Write(FtHandle, void*, uint32_t, uint32_t*);
uint32_t FT_Read(FtHandle, void*, uint32_t, uint32_t*);
uint32_t FT_GetStatus(FtHandle, uint32_t*, uint32_t*, uint32_t*);
uint32_t FT_Purge(FtHandle, uint32_t);
uint32_t FT_Close(FtHandle);
}

namespace qmx {
namespace {

namespace f = host::field;
using Clock = std::chrono::steady_clock;

// The simulated world's clock, and the simulated card as the driver.
class BenchPlatform final : public platform::Platform {
 public:
  uint32_t StartPeriodicTimer(uint32_t, platform::TimerCallback, void*) override { return 1; }
  void KillTimer(uint32_t) override {}
  uint32_t TickCount() override { return sim::TheWorld().TickCountMs(); }
  void Sleep(uint32_t ms) override { sim::TheWorld().AdvanceUs(ms * 1000ull); }
  bool CurrentDirectory(char*, uint32_t) override { return false; }
  std::string ModuleTitle() override { return "QMX7K"; }
  void AppendMenuItem(uint32_t, int, int32_t, const char*) override {}
  void OpenDebugFile(const char*) override {}
  void CloseDebugFile() override {}
  bool LoadDriver(link::DriverApi& api, std::string&) override {
    api.openEx = FT_OpenEx;
    api.cyclePort = FT_CyclePort;
    api.setLatencyTimer = FT_SetLatencyTimer;
    api.write = FT_Write;
    api.read = FT_Read;
    api.getStatus = FT_GetStatus;
    api.purge = FT_Purge;
    api.close = FT_Close;
    return true;
  }
};

struct Rig {
  Rig()
      : motion(host::kMotionBlockSize),
        settings(host::kSettingsBlockSize),
        planner(host::kPlannerBlockSize),
        view(host::kViewBlockSize),
        plugin(platform) {
    sim::ResetWorld();
    plugin.InitControl(motion.data(), settings.data(), planner.data(), view.data());
    const host::HostBlocks& h = plugin.core().host;
    for (int i = 0; i < 6; ++i) {
      h.SetAt(f::stepsPerUnit, i, 200.0);
      h.SetAt(f::maxVelocity, i, 25.0);
      h.SetAt(f::acceleration, i, 250.0);
      h.SetAt(f::homeSpeedPercent, i, 50);
      h.SetAt(f::axisEnabled, i, 1);
    }
    h.Set(f::jogAllowed, 1);
    h.Set(f::jogRatePercent, 100.0);
    h.Set(f::probeFeed, 5.0);
    for (size_t n = 0; n < host::field::kRingSize; ++n)
      for (int j = 0; j < 4; ++j)
        h.Set(host::Field<double>{host::Block::Planner, f::trajSliceDelta0.At(n) + 8 * j}, 1.0);
    plugin.PostInitControl();
    plugin.Update();
    Tick(25);  // connects
  }
  Core& core() { return plugin.core(); }
  int32_t motionState() { return core().motion.state.motionState; }
  // The card plays `ms` of what it holds, then one control cycle runs.
  void Tick(uint32_t ms) {
    sim::TheWorld().AdvanceUs(ms * 1000ull);
    plugin.Update();
    plugin.TimerTick(1);
  }
  // The same, with the time spent in the control cycle added to tickNs.
  void TimedTick(uint32_t ms) {
    sim::TheWorld().AdvanceUs(ms * 1000ull);
    plugin.Update();
    const Clock::time_point start = Clock::now();
    plugin.TimerTick(1);
    tickNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  std::vector<uint8_t> motion, settings, planner, view;
  BenchPlatform platform;
  Plugin plugin;
  double tickNs = 0;
};

uint64_t RecordsReceived() {
  return sim::TheWorld().Lock().card().Stats().motionRecords.packets;
}

// What every cycle case reports, and a check that it measured the
// activity it names rather than a machine that fell idle.
class CycleReport {
 public:
  explicit CycleReport(Rig& rig) : rig_(rig) {}
  void Finish(benchmark::State& state, int32_t expectedState) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["allocs_per_cycle"] = static_cast<double>(g_allocations - allocations_) / n;
    state.counters["records_per_cycle"] = static_cast<double>(RecordsReceived() - records_) / n;
    state.counters["tick_ns"] = rig_.tickNs / n;
    if (rig_.motionState() != expectedState)
      state.SkipWithError(("ended in motion state " + std::to_string(rig_.motionState())).c_str());
  }

 private:
  Rig& rig_;
  uint64_t allocations_ = g_allocations;
  uint64_t records_ = RecordsReceived();
};

void BM_CycleIdle(benchmark::State& state) {
  Rig rig;
  CycleReport report(rig);
  for (auto _ : state) rig.TimedTick(25);
  report.Finish(state, state::kIdle);
}

void BM_CycleStreaming25(benchmark::State& state) {
  Rig rig;
  const host::HostBlocks& h = rig.core().host;
  CycleReport report(rig);
  for (auto _ : state) {
    h.Set(f::trajWriteIndex, (h.Get(f::trajReadIndex) + 25) & f::kRingMask);
    rig.TimedTick(100);  // the card plays what it got, so writes never wait
  }
  report.Finish(state, state::kIdle);
}

// A keyboard jog at full speed: the jog generator fills one 25-slice
// packet per cycle.
void BM_CycleJogPacket(benchmark::State& state) {
  Rig rig;
  rig.plugin.JogOn(0, 0, 0.0);
  CycleReport report(rig);
  for (auto _ : state) rig.TimedTick(100);
  report.Finish(state, state::kJog);
}

// Homing's seek phase, its longest: no home switch is wired, so the axis
// seeks for as long as the benchmark runs, one jog packet per cycle.
void BM_CycleHoming(benchmark::State& state) {
  Rig rig;
  rig.plugin.Home(0);
  CycleReport report(rig);
  for (auto _ : state) rig.TimedTick(100);
  report.Finish(state, state::kHomeSeek);
}

// A probe move of X, Y and Z that never touches: the probe input is not
// wired, so the move phase lasts for as long as the benchmark runs.
void BM_CycleProbe(benchmark::State& state) {
  Rig rig;
  {
    Core& core = rig.core();
    for (int i = 0; i < 3; ++i) core.host.SetAt(f::probeTarget, i, 1.0e6);
    StartProbe(core.motion);
  }
  CycleReport report(rig);
  for (auto _ : state) rig.TimedTick(100);
  report.Finish(state, state::kProbeMove);
}

// The plug-in's own work, with a driver that accepts every write at once.
uint32_t NullWrite(FtHandle, void*, uint32_t length, uint32_t* written) {
  *written = length;
  return 0;
}

struct AloneRig : Rig {
  AloneRig() { core().link.driver.write = NullWrite; }
};

void BM_SendJogPacket(benchmark::State& state) {
  AloneRig rig;
  Core& core = rig.core();
  rig.plugin.JogOn(1, 0, 0.0);
  const uint64_t before = g_allocations;
  for (auto _ : state) {
    SendJogPacket(core.motion);
    benchmark::DoNotOptimize(core.link.device->txBuffer[14]);
  }
  state.counters["allocs_per_cycle"] =
      static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations());
}

void BM_StreamTrajectoryAlone(benchmark::State& state) {
  AloneRig rig;
  Core& core = rig.core();
  const host::HostBlocks& h = core.host;
  const uint64_t before = g_allocations;
  for (auto _ : state) {
    h.Set(f::trajWriteIndex, (h.Get(f::trajReadIndex) + 25) & f::kRingMask);
    StreamTrajectory(core.motion);
  }
  state.counters["allocs_per_cycle"] =
      static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * 25);  // ring entries
}

struct Case {
  const char* name;
  void (*fn)(benchmark::State&);
};
constexpr Case kCases[] = {
    {"BM_CycleIdle", BM_CycleIdle},
    {"BM_CycleStreaming25", BM_CycleStreaming25},
    {"BM_CycleJogPacket", BM_CycleJogPacket},
    {"BM_CycleHoming", BM_CycleHoming},
    {"BM_CycleProbe", BM_CycleProbe},
    {"BM_SendJogPacket", BM_SendJogPacket},
    {"BM_StreamTrajectoryAlone", BM_StreamTrajectoryAlone},
};

}  // namespace
}  // namespace qmx

int main(int argc, char** argv) {
  qmx::bench::WarnIfUnoptimized("cycle_bench");
  // --cycles=N is ours; everything else goes to the benchmark library.
  benchmark::IterationCount cycles = 0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--cycles=", 9) == 0)
      cycles = std::strtoll(argv[i] + 9, nullptr, 10);
    else
      args.push_back(argv[i]);
  }
  for (const qmx::Case& c : qmx::kCases) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(c.name, c.fn);
    if (cycles > 0) b->Iterations(cycles);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
