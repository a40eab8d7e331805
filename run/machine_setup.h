// The simulated machine as a user describes it: axes in their own units,
// switches and their card input pins, the probe surface, the spindle, the
// card's FIFO and the faults to inject (the program reads it from a TOML
// machine file over the defaults of the small mill, machine_file.h). It
// also turns that description into the simulated world's configuration and
// the host's tuning and signal tables, so the host always matches the
// machine it drives.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "card/card_simulator.h"
#include "job_actions.h"
#include "source_error.h"
#include "world.h"

namespace qmx::testhost {
class TestHost;
}

namespace qmx::tool {

// The card FIFO depths accepted, in 4 ms records: from 64 ms to 4.1 s of
// motion, what a card's controller could hold (1024 records are 11 KB).
// Far deeper, everything the plug-in sent plays on after a stop for
// seconds: homing then runs past the limit switches.
inline constexpr int64_t kMinFifoDepth = 16;
inline constexpr int64_t kMaxFifoDepth = 1024;

struct AxisSpec {
  bool enabled = true;
  double stepsPerUnit = 200;
  double maxVelocity = 25;    // units per second
  double acceleration = 250;  // units per second squared
  double softMin = 0, softMax = 0;
  double home = 0;  // the home switch's position and the position homing gives
  bool homeNegative = false;
  int homeSpeedPercent = 10;
  double minusLimit = 0, plusLimit = 0;                      // limit switch positions
  double start = 0;                                          // physical position at power-on
  uint8_t homePin = 0, plusLimitPin = 0, minusLimitPin = 0;  // 0: not wired
  bool activeLow = false;
};

// Active high: the card's own stop on contact watches for a high level.
struct ProbeSpec {
  uint8_t pin = 5;
  double surfaceZ = -60;                                        // touches at or below this Z ...
  double xMin = -1e30, xMax = 1e30, yMin = -1e30, yMax = 1e30;  // ... inside this box
};

struct FaultSpec {
  enum class Kind : uint8_t { kUnplug, kShortWrites, kFailCalls, kPowerLoss };
  Kind kind = Kind::kUnplug;
  double atSeconds = 0;        // simulated time from power-on
  double durationSeconds = 0;  // unplug: plugged back after this; 0 = never
  sim::ShortWritePlan shortWrites{};
  sim::DriverCall call = sim::DriverCall::kWrite;
  uint32_t count = 1;
  std::string Describe() const;
};

struct MachineSetup {
  std::string name = "the default mill";
  bool inches = false;  // the unit of every length: mm or inch
  std::array<AxisSpec, kAxes> axis{};
  ProbeSpec probe;
  double spindleMaxRpm = 24000;
  uint8_t spindlePin = 1;  // card output pin of the host's spindle signal
  bool spindlePwm = true;  // the host controls the speed through the PWM
  uint8_t coolantPin = 2;
  size_t fifoDepth = 64;  // kMinFifoDepth..kMaxFifoDepth
  // Slices the card plays on after the probe touches (sim::CardConfig).
  uint32_t probeRunOnSlices = 0;
  double jogRatePercent = 100;
  bool dwellInMilliseconds = false;
  double chordTolerance = 0.005;  // arcs as chords within this, machine units
  double toolChangeSeconds = 5;   // the pause of M6
  bool constantVelocity = true;   // the path mode a job starts in: G64, else G61
  std::vector<FaultSpec> faults;
};

// Host output signals the runner drives: the test host's numbering.
inline constexpr size_t kSpindleSignal = 0;
inline constexpr size_t kCoolantSignal = 1;

// The small mill of the card simulator, described in millimetres.
MachineSetup DefaultMill();

sim::WorldConfig WorldFor(const MachineSetup& m);
JobLimits LimitsFor(const MachineSetup& m);
// Tuning, soft limits, input and output signals of the host, as the
// machine is built.
void ConfigureHost(testhost::TestHost& host, const MachineSetup& m);

inline int32_t ToSteps(const AxisSpec& a, double units) {
  return static_cast<int32_t>(std::llround(units * a.stepsPerUnit));
}

}  // namespace qmx::tool
