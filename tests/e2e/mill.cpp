// The mill fixture: host tuning and signals wired like the simulated mill.
#include "mill.h"

namespace qmx::e2e {

namespace f = host::field;

void ConfigureMillHost(testhost::TestHost& host, const sim::MachineConfig& machine) {
  for (int i = 0; i < 4; ++i) {
    const sim::AxisSetup& a = machine.axis[i];
    testhost::AxisTuning t;
    t.stepsPerUnit = a.stepsPerUnit;
    t.maxVelocity = 25;    // units per second
    t.acceleration = 250;  // units per second squared
    t.homeSpeedPercent = 10;
    t.homeNegative = a.homeNegative;
    t.homeStepPosition = static_cast<int32_t>(a.homeSteps);
    t.softLimitMin = static_cast<int32_t>(a.minusLimitSteps + 200);
    t.softLimitMax = static_cast<int32_t>(a.plusLimitSteps - 200);
    host.ConfigureAxis(i, t);
    if (a.home.pin) host.ConfigureInput(f::HomeSignal(i), a.home.pin, a.home.activeLow);
    if (a.plusLimit.pin)
      host.ConfigureInput(f::PlusLimitSignal(i), a.plusLimit.pin, a.plusLimit.activeLow);
    if (a.minusLimit.pin)
      host.ConfigureInput(f::MinusLimitSignal(i), a.minusLimit.pin, a.minusLimit.activeLow);
  }
  if (machine.probe.pin.pin)
    host.ConfigureInput(f::kProbeSignal, machine.probe.pin.pin, machine.probe.pin.activeLow);
}

int32_t CardCounter(int axis) {
  return static_cast<int32_t>(sim::TheWorld().Lock().card().Counter(axis));
}

MillTest::MillTest(sim::WorldConfig config) : config_(config) {
  host_ = std::make_unique<testhost::TestHost>(config_);
  ConfigureMillHost(*host_, config_.machine);
}

void MillTest::StartConnected() {
  host_->Start();
  host_->RunFor(100);
}

int32_t MillTest::StepPosition(int axis) {
  return h().Get(f::axisStepPosition, axis);
}

}  // namespace qmx::e2e
