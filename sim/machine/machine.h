// The simulated machine around the card: four axes whose motors follow the
// records the card plays, their home and limit switches, a probe, a
// handwheel and a spindle with an encoder, all wired to the card's inputs.
//
// It keeps the physical position of each axis apart from the card's
// counters, so a probe packet or a power loss restarts the counters but
// never moves the machine. Not thread-safe: the World locks around it.
//
// Default machine (DefaultMachine), a three-axis mill with a rotary A:
//
//   axis  steps/unit  travel (steps)    home switch        limits (steps)   start
//   X     200 /mm     0 .. 60000        +, at 60000        -2000, +62000    30000
//   Y     200 /mm     0 .. 40000        +, at 40000        -2000, +42000    20000
//   Z     200 /mm     -20000 .. 0       +, at 0 (top)      -22000, +2000   -10000
//   A     100 /deg    0 .. 36000        +, at 36000        -2000, +38000    18000
//
//   probe: touches while Z <= -12000 (60 mm below the top), anywhere in XY
//
// Input pins, all active high (level 1 while the switch is active):
//
//   1 X home   2 Y home   3 Z home   4 A home   5 probe
//   6 X+ limit   7 X- limit   8 Y+ limit   9 Y- limit
//   10 Z+ limit  11 Z- limit  12 A+ limit  13 A- limit
//
// Unwired pins read what the card was told (SetInputPin), 0 by default.
//
// Spindle: 24000 rpm at spindle byte 200, an encoder of 600 pulses per
// revolution, and the card's spindle count is the number of pulses in the
// last complete 100 ms window (windows start at multiples of 100 ms of
// virtual time). With these numbers the count reads the speed in rpm.
#pragma once

#include <cstdint>
#include <limits>

#include "card/card_simulator.h"
#include "card/virtual_clock.h"

namespace qmx::sim {

// A switch's wiring: input pin 1..32, 0 = not wired.
struct SwitchPin {
  uint8_t pin = 0;
  bool activeLow = false;
};

struct AxisSetup {
  double stepsPerUnit = 200.0;  // for reporting only
  int64_t startSteps = 0;       // physical position at Reset
  // Home switch: active while the axis is at or past homeSteps in its
  // homing direction (>= homing positive, <= homing negative).
  int64_t homeSteps = 0;
  bool homeNegative = false;
  // Limit switches just beyond travel: + active while pos >= plusLimitSteps,
  // - active while pos <= minusLimitSteps.
  int64_t minusLimitSteps = std::numeric_limits<int64_t>::min();
  int64_t plusLimitSteps = std::numeric_limits<int64_t>::max();
  SwitchPin home;
  SwitchPin minusLimit;
  SwitchPin plusLimit;
};

struct ProbeSetup {
  SwitchPin pin;
  // Touches while Z is at or below the surface and X, Y inside the box.
  int64_t surfaceZSteps = std::numeric_limits<int64_t>::min();
  int64_t xMinSteps = std::numeric_limits<int64_t>::min();
  int64_t xMaxSteps = std::numeric_limits<int64_t>::max();
  int64_t yMinSteps = std::numeric_limits<int64_t>::min();
  int64_t yMaxSteps = std::numeric_limits<int64_t>::max();
};

struct SpindleSetup {
  uint32_t maxRpm = 24000;  // at spindle byte 200
  uint32_t pulsesPerRev = 600;
  uint32_t windowMs = 100;  // spindle count = pulses in the last full window
};

struct MachineConfig {
  AxisSetup axis[4];
  ProbeSetup probe;
  SpindleSetup spindle;
};

// The mill described at the top of this file.
MachineConfig DefaultMachine();

class Machine : public CardWiring {
 public:
  Machine(const VirtualClock& clock, CardSimulator& card,
          const MachineConfig& config = DefaultMachine());
  ~Machine() override { card_.Wire(nullptr); }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  // Back to the start positions, handwheel still, spindle window restarted.
  void Reset(const MachineConfig& config);
  // The wiring may be changed at any time; it applies from the next frame.
  MachineConfig& Config() { return config_; }
  const MachineConfig& Config() const { return config_; }

  // Physical position, independent of the card's counters.
  int64_t PositionSteps(int axis) const { return position_[axis]; }
  double Position(int axis) const {
    return static_cast<double>(position_[axis]) / config_.axis[axis].stepsPerUnit;
  }
  // Moves an axis by hand: the card's counters do not see it.
  void MoveTo(int axis, int64_t steps);

  bool HomeActive(int axis) const;
  bool PlusLimitActive(int axis) const;
  bool MinusLimitActive(int axis) const;
  bool ProbeTouching() const;
  // Recomputes the input pins from the positions and drives the card's.
  void RefreshInputs();

  // Handwheel: turned at once, by a number of counts with every status
  // frame (0 stops), or by a total spread evenly over virtual time.
  void TurnHandwheel(int32_t counts) { card_.AddHandwheelCounts(counts); }
  void TurnHandwheelPerFrame(int32_t counts) { handwheelPerFrame_ = counts; }
  void SpinHandwheel(int32_t total, uint64_t overUs);

  // Where and when (the end of the card's slice) a switch last changed:
  // the home switch either way, a limit switch becoming active. A stop's
  // run-on is measured from it.
  struct SwitchEdge {
    bool seen = false;
    uint64_t us = 0;
    int64_t position = 0;
  };
  const SwitchEdge& LastHomeEdge(int axis) const { return homeEdge_[axis]; }
  const SwitchEdge& LastLimitEdge(int axis) const { return limitEdge_[axis]; }
  // Where the axes stood after the slice in which the probe last began to
  // touch, and when that slice ended.
  struct ProbeContact {
    bool seen = false;
    uint64_t us = 0;
    int64_t position[4] = {};
  };
  const ProbeContact& LastProbeContact() const { return probeContact_; }
  // The end of the last slice that moved the axis; 0 before any.
  uint64_t LastMoveUs(int axis) const { return lastMoveUs_[axis]; }

  // Commanded from the card's spindle byte (clamped to 200).
  uint32_t SpindleRpm() const;

  // CardWiring
  void OnSlice(const int32_t steps[4]) override;
  void OnTime(uint64_t nowUs) override;
  void BeforeFrame() override;

 private:
  void AdvanceSpindle(uint64_t nowUs);
  void AdvanceHandwheel(uint64_t nowUs);

  const VirtualClock& clock_;
  CardSimulator& card_;
  MachineConfig config_;
  int64_t position_[4] = {};
  SwitchEdge homeEdge_[4], limitEdge_[4];
  uint64_t lastMoveUs_[4] = {};
  ProbeContact probeContact_;

  int32_t handwheelPerFrame_ = 0;
  int64_t spinTotal_ = 0;  // a spread turn: total, already given, span
  int64_t spinGiven_ = 0;
  uint64_t spinStartUs_ = 0;
  uint64_t spinOverUs_ = 0;

  uint64_t spindleUs_ = 0;      // time the spindle was followed up to
  uint64_t windowStartUs_ = 0;  // start of the window being counted
  uint64_t windowPulses_ = 0;   // pulses in it so far
  uint64_t subPulses_ = 0;      // fraction of a pulse, in kPulseUnit
};

}  // namespace qmx::sim
