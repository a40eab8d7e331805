// The machine description's translations: the defaults of the small mill,
// the simulated world's configuration, what the job reader must know of the
// machine, and the host's tuning and signal tables, so the host always
// matches the machine it drives. The machine file's reader is the
// program's (machine_file.cpp).
#include "machine_setup.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "host/host_blocks.h"
#include "testhost/test_host.h"

namespace qmx::tool {

namespace f = host::field;

// The text is built from the field that belongs to `kind`, with the others ignored. An unplug with
// a duration of 2.5 reads "card unplugged for 2.500 s"; with 0 it names no time.
std::string FaultSpec::Describe() const {
  // Indexed by the number of `call`, so the names must stand in the order of sim::DriverCall's
  // enumerators: a call added or moved there needs the same change here.
  static constexpr const char* kCalls[] = {"FT_OpenEx",          "FT_CyclePort", "FT_ResetPort",
                                           "FT_SetLatencyTimer", "FT_Write",     "FT_Read",
                                           "FT_GetStatus",       "FT_Purge",     "FT_Close"};
  char buf[160];
  switch (kind) {
    case Kind::kUnplug:
      if (durationSeconds > 0)
        std::snprintf(buf, sizeof buf, "card unplugged for %.3f s", durationSeconds);
      else
        std::snprintf(buf, sizeof buf, "card unplugged");
      break;
    case Kind::kShortWrites:
      std::snprintf(buf, sizeof buf, "the next %u writes cut short by %u bytes", shortWrites.writes,
                    shortWrites.fewerBy);
      break;
    case Kind::kFailCalls:
      std::snprintf(buf, sizeof buf, "the next %u %s calls fail", count,
                    kCalls[static_cast<size_t>(call)]);
      break;
    case Kind::kPowerLoss:
      std::snprintf(buf, sizeof buf, "the card's controller loses power and restarts");
      break;
  }
  return buf;
}

// Sets the axes only; the probe, spindle, FIFO and the rest keep the initial values of
// MachineSetup.
MachineSetup DefaultMill() {
  MachineSetup m;
  struct Row {
    double spu, minus, plus, home, start;
  };
  // Millimetres (A: degrees); the switches of sim::DefaultMachine.
  static constexpr Row kRows[kAxes] = {{200, -10, 310, 300, 150},
                                       {200, -10, 210, 200, 100},
                                       {200, -110, 10, 0, -50},
                                       {100, -20, 380, 360, 180}};
  for (int i = 0; i < kAxes; ++i) {
    AxisSpec& a = m.axis[i];
    const Row& r = kRows[i];
    a.stepsPerUnit = r.spu;
    a.minusLimit = r.minus;
    a.plusLimit = r.plus;
    a.home = r.home;
    // 200 steps are 1 mm on X (200 steps per mm), giving -9 to 309, but 2 degrees on A (100 per
    // degree), giving -18 to 378. Each home position lies within the result.
    a.start = r.start;
    // 200 steps inside the limit switches, like the end-to-end tests' host.
    a.softMin = r.minus + 200 / r.spu;
    a.softMax = r.plus - 200 / r.spu;
    // Home switches take pins 1 to 4, plus limits 6, 8, 10 and 12, minus limits 7, 9, 11 and 13.
    // Pin 5 stays free for the probe's default.
    a.homePin = static_cast<uint8_t>(1 + i);
    a.plusLimitPin = static_cast<uint8_t>(6 + 2 * i);
    a.minusLimitPin = static_cast<uint8_t>(7 + 2 * i);
  }
  return m;
}

// Positions become whole steps through ToSteps, as in ConfigureHost, so world and host round
// alike: X's home of 300 mm is step 60000 in both. `enabled` is not carried over: an axis switched
// off still has its place and switches in the world.
sim::WorldConfig WorldFor(const MachineSetup& m) {
  sim::WorldConfig w;
  w.card.fifoDepth = m.fifoDepth;
  // The same pin as the probe input below: the card's stop must watch the pin the probe drives.
  w.card.probeStopPin = m.probe.pin;
  w.card.probeRunOnSlices = m.probeRunOnSlices;
  for (int i = 0; i < kAxes; ++i) {
    const AxisSpec& a = m.axis[i];
    sim::AxisSetup& s = w.machine.axis[i];
    s.stepsPerUnit = a.stepsPerUnit;
    s.startSteps = ToSteps(a, a.start);
    s.homeSteps = ToSteps(a, a.home);
    s.homeNegative = a.homeNegative;
    s.minusLimitSteps = ToSteps(a, a.minusLimit);
    s.plusLimitSteps = ToSteps(a, a.plusLimit);
    s.home = {a.homePin, a.activeLow};
    s.plusLimit = {a.plusLimitPin, a.activeLow};
    s.minusLimit = {a.minusLimitPin, a.activeLow};
  }
  sim::ProbeSetup& p = w.machine.probe;
  p.pin = {m.probe.pin, false};
  p.surfaceZSteps = ToSteps(m.axis[2], m.probe.surfaceZ);
  // An open side of the box, 1e30 by default, would not fit the int32_t of ToSteps, so from 1e29
  // up it becomes the int64_t extreme the caller names.
  auto bound = [](const AxisSpec& a, double v, int64_t infinite) {
    return std::fabs(v) >= 1e29 ? infinite : int64_t{ToSteps(a, v)};
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  p.xMinSteps = bound(m.axis[0], m.probe.xMin, kMin);
  p.xMaxSteps = bound(m.axis[0], m.probe.xMax, kMax);
  p.yMinSteps = bound(m.axis[1], m.probe.yMin, kMin);
  p.yMaxSteps = bound(m.axis[1], m.probe.yMax, kMax);
  w.machine.spindle.maxRpm = static_cast<uint32_t>(m.spindleMaxRpm);
  return w;
}

// CheckJob and Run both take their limits from here, so a check judges a job by the limits of a
// run. Pin 0, not wired, becomes "no home switch" or "no probe".
JobLimits LimitsFor(const MachineSetup& m) {
  JobLimits l;
  l.machineInches = m.inches;
  for (int i = 0; i < kAxes; ++i) {
    l.enabled[i] = m.axis[i].enabled;
    l.stepsPerUnit[i] = m.axis[i].stepsPerUnit;
    l.hasHomeSwitch[i] = m.axis[i].homePin != 0;
  }
  l.maxRpm = m.spindleMaxRpm;
  l.hasProbe = m.probe.pin != 0;
  l.dwellInMilliseconds = m.dwellInMilliseconds;
  l.chordTolerance = m.chordTolerance;
  l.toolChangeSeconds = m.toolChangeSeconds;
  l.constantVelocity = m.constantVelocity;
  return l;
}

// An axis switched off is tuned too, with `enabled` false. A signal whose pin is 0 is not
// configured at all.
void ConfigureHost(testhost::TestHost& host, const MachineSetup& m) {
  for (int i = 0; i < kAxes; ++i) {
    const AxisSpec& a = m.axis[i];
    testhost::AxisTuning t;
    t.stepsPerUnit = a.stepsPerUnit;
    t.maxVelocity = a.maxVelocity;
    t.acceleration = a.acceleration;
    t.homeSpeedPercent = a.homeSpeedPercent;
    t.homeNegative = a.homeNegative;
    t.homeStepPosition = ToSteps(a, a.home);
    // X's default soft limits of -9 and 309 mm become steps -1800 and 61800, 200 steps inside the
    // switches WorldFor places at -2000 and 62000.
    t.softLimitMin = ToSteps(a, a.softMin);
    t.softLimitMax = ToSteps(a, a.softMax);
    t.enabled = a.enabled;
    host.ConfigureAxis(i, t);
    if (a.homePin) host.ConfigureInput(f::HomeSignal(i), a.homePin, a.activeLow);
    if (a.plusLimitPin) host.ConfigureInput(f::PlusLimitSignal(i), a.plusLimitPin, a.activeLow);
    if (a.minusLimitPin) host.ConfigureInput(f::MinusLimitSignal(i), a.minusLimitPin, a.activeLow);
  }
  if (m.probe.pin) host.ConfigureInput(f::kProbeSignal, m.probe.pin);
  if (m.spindlePin) host.ConfigureOutput(kSpindleSignal, static_cast<int8_t>(m.spindlePin));
  if (m.coolantPin) host.ConfigureOutput(kCoolantSignal, static_cast<int8_t>(m.coolantPin));
  host.blocks().Set(f::jogRatePercent, m.jogRatePercent);
  host.blocks().Set(f::dwellInMilliseconds, m.dwellInMilliseconds ? 1 : 0);
  // Speed control and PWM follow the one setting and change together.
  host.blocks().Set(f::spindleSpeedControl, m.spindlePwm ? 1 : 0);
  host.blocks().Set(f::spindlePwmEnabled, m.spindlePwm ? 1 : 0);
}

}  // namespace qmx::tool
