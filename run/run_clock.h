// The time a run goes by. The runner reads the time, lets it pass and
// schedules what is timed (the machine file's faults) through this alone,
// so what keeps the time is a choice made once, when the run starts: the
// test host's simulated time for the simulated card (SimulatedClock, the
// default), a wall clock for a card on the wire.
#pragma once

#include <functional>
#include <memory>

namespace qmx::testhost {
class TestHost;
}

namespace qmx::tool {

class RunClock {
 public:
  virtual ~RunClock() = default;
  // Milliseconds since the host's world started.
  virtual double NowMs() const = 0;
  // Lets `ms` pass with the host at its work throughout: its updates, the
  // trajectory ring kept filled, the plug-in's timer ticks and whatever
  // comes due.
  virtual void RunFor(double ms) = 0;
  // Runs `action` on the runner's thread once the time reaches `atMs`,
  // even in the middle of a control cycle.
  virtual void At(double atMs, std::function<void()> action) = 0;
};

// Makes a run's clock for the host it drives, once the host stands.
using MakeRunClock = std::function<std::unique_ptr<RunClock>(testhost::TestHost& host)>;

}  // namespace qmx::tool
