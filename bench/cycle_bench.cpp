// Cost of one connected control cycle in each activity, against the
// simulated card in process, with the heap allocations made per cycle.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "link/device.h"
#include "link/driver.h"
#include "motion/motion.h"
#include "platform/platform.h"
#include "plugin/plugin.h"
#include "world.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replaced operators pair malloc with free; GCC cannot see that the
// operator new below is ours once it is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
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
      h.SetAt(f::axisEnabled, i, 1);
    }
    h.Set(f::jogAllowed, 1);
    h.Set(f::jogRatePercent, 100.0);
    for (size_t n = 0; n < host::field::kRingSize; ++n)
      for (int j = 0; j < 4; ++j)
        h.Set(host::Field<double>{host::Block::Planner, f::trajSliceDelta0.At(n) + 8 * j}, 1.0);
    plugin.PostInitControl();
    plugin.Update();
    Tick(25);  // connects
  }
  void Tick(uint32_t ms) {
    sim::TheWorld().AdvanceUs(ms * 1000ull);
    plugin.Update();
    plugin.TimerTick(1);
  }
  std::vector<uint8_t> motion, settings, planner, view;
  BenchPlatform platform;
  Plugin plugin;
};

void Report(benchmark::State& state, uint64_t allocations) {
  state.counters["allocs_per_cycle"] = benchmark::Counter(static_cast<double>(allocations) /
                                                          static_cast<double>(state.iterations()));
}

void BM_CycleIdle(benchmark::State& state) {
  Rig rig;
  const uint64_t before = g_allocations;
  for (auto _ : state) rig.Tick(25);
  Report(state, g_allocations - before);
}
BENCHMARK(BM_CycleIdle);

void BM_CycleStreaming25(benchmark::State& state) {
  Rig rig;
  const host::HostBlocks& h = rig.plugin.core().host;
  const uint64_t before = g_allocations;
  for (auto _ : state) {
    h.Set(f::trajWriteIndex, (h.Get(f::trajReadIndex) + 25) & 0xFFF);
    rig.Tick(100);  // the card plays what it got, so writes never wait
  }
  Report(state, g_allocations - before);
}
BENCHMARK(BM_CycleStreaming25);

void BM_CycleJogPacket(benchmark::State& state) {
  Rig rig;
  rig.plugin.JogOn(0, 0, 0.0);
  const uint64_t before = g_allocations;
  for (auto _ : state) rig.Tick(100);
  Report(state, g_allocations - before);
}
BENCHMARK(BM_CycleJogPacket);

// The plug-in's own work, with a driver that accepts every write at once.
uint32_t NullWrite(FtHandle, void*, uint32_t length, uint32_t* written) {
  *written = length;
  return 0;
}

struct AloneRig : Rig {
  AloneRig() { plugin.core().driver.write = NullWrite; }
};

void BM_SendJogPacket(benchmark::State& state) {
  AloneRig rig;
  Core& core = rig.plugin.core();
  rig.plugin.JogOn(1, 0, 0.0);
  const uint64_t before = g_allocations;
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lock(core.lock);
    SendJogPacket(core);
    benchmark::DoNotOptimize(core.device->txBuffer[14]);
  }
  Report(state, g_allocations - before);
}
BENCHMARK(BM_SendJogPacket);

void BM_StreamTrajectoryAlone(benchmark::State& state) {
  AloneRig rig;
  Core& core = rig.plugin.core();
  const host::HostBlocks& h = core.host;
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lock(core.lock);
    h.Set(f::trajWriteIndex, (h.Get(f::trajReadIndex) + 25) & 0xFFF);
    StreamTrajectory(core);
  }
  state.SetItemsProcessed(state.iterations() * 25);  // ring entries
}
BENCHMARK(BM_StreamTrajectoryAlone);

}  // namespace
}  // namespace qmx

BENCHMARK_MAIN();
