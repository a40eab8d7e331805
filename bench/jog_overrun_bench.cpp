// How far a jog runs on after JogOff, on the simulated mill through the
// real loading path: the card plays what it already holds, so the overrun
// grows with its FIFO depth. Reported per depth in steps and milliseconds.
#include <benchmark/benchmark.h>

#include "host/host_blocks.h"
#include "testhost/test_host.h"
#include "world.h"

namespace qmx {
namespace {

namespace f = host::field;

void BM_JogOverrunAfterRelease(benchmark::State& state) {
  const auto depth = static_cast<size_t>(state.range(0));
  double steps = 0, ms = 0, speed = 0;
  for (auto _ : state) {
    sim::WorldConfig config;
    config.card.fifoDepth = depth;
    testhost::TestHost host(config);
    testhost::AxisTuning t;  // 200 steps/mm, 50 mm/s, 500 mm/s^2
    host.ConfigureAxis(0, t);
    host.Start();
    host.RunFor(200);
    host.api().JogOn(0, 0, 0.0);
    host.RunFor(2000);  // at full speed
    host.api().JogOff(0);
    const double releasedMs = host.NowMs();
    const int64_t releasedAt = sim::TheWorld().Lock().machine().PositionSteps(0);
    speed = sim::TheWorld().Lock().card().VelocitySteps(0);
    int64_t last = releasedAt;
    double stoppedMs = releasedMs;
    for (int i = 0; i < 400; ++i) {
      host.RunFor(5);
      const int64_t now = sim::TheWorld().Lock().machine().PositionSteps(0);
      if (now != last) stoppedMs = host.NowMs();
      last = now;
    }
    steps = static_cast<double>(last - releasedAt);
    ms = stoppedMs - releasedMs;
    host.Stop();
  }
  state.counters["fifo_records"] = static_cast<double>(depth);
  state.counters["speed_steps_per_slice"] = speed;
  state.counters["overrun_steps"] = steps;
  state.counters["overrun_ms"] = ms;
}
BENCHMARK(BM_JogOverrunAfterRelease)
    ->Arg(25)
    ->Arg(64)
    ->Arg(128)
    ->Arg(512)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qmx

BENCHMARK_MAIN();
