// The test host's simulated time as a run's clock: time passes only when
// the runner lets it, as fast as the machine can be simulated, so a run
// takes the same simulated time however loaded the computer is.
#pragma once

#include <functional>
#include <utility>

#include "run_clock.h"
#include "testhost/test_host.h"

namespace qmx::tool {

class SimulatedClock final : public RunClock {
 public:
  explicit SimulatedClock(testhost::TestHost& host) : host_(host) {}

  double NowMs() const override { return host_.NowMs(); }
  void RunFor(double ms) override { host_.RunFor(ms); }
  void At(double atMs, std::function<void()> action) override { host_.At(atMs, std::move(action)); }

 private:
  testhost::TestHost& host_;
};

}  // namespace qmx::tool
