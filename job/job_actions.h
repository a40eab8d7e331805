// What a job asks of the machine, one action at a time, in machine units,
// whichever reader made it (rs274's canonical commands or an operator
// word), and what a reader must know of the machine to check a job.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/host_blocks.h"
#include "source_error.h"

namespace qmx::tool {

inline constexpr int kAxes = host::kDrivenAxes;  // X, Y, Z, A: the axes the card drives
inline constexpr char kAxisLetters[] = "XYZA";

enum class ActionKind : uint8_t {
  kMove,          // target, rapid or feed
  kDwell,         // seconds (as written: the host's dwell unit)
  kProbe,         // target (X, Y, Z), feed
  kSpindleOn,     // rpm
  kSpindleSpeed,  // rpm, spindle already on
  kSpindleOff,
  kCoolantOn,
  kCoolantOff,
  kHome,   // axes[0..axisCount)
  kJog,    // axis, direction, seconds or distance, feed (0: default)
  kWheel,  // axis, counts, seconds, step
  kReset,
  kWait,        // seconds
  kToolChange,  // tool: the host's M6, a pause in the time line
  kPause,       // M0 or M1: the operator presses cycle start again at once
  kMessage,     // text: a message or warning of the job, shown as an event
  kEnd,
};

struct Action {
  ActionKind kind = ActionKind::kEnd;
  SourceLoc loc;  // the word that asked for it
  // Moves and probes: absolute target in machine units for every axis,
  // and where each axis word stood (0 when the axis was not written).
  std::array<double, kAxes> target{};
  std::array<int, kAxes> axisColumn{};
  // Moves and probes: the work, G92 and tool length offsets in force, machine
  // units; the target less them is where the program put it.
  std::array<double, kAxes> workOffset{};
  bool rapid = false;
  bool exactStop = true;  // G61/G61.1: stop at the end of the move; G64: blend
  double feed = 0;        // machine units per second; 0 for a jog's default speed
  double rotaryFeed = 0;  // degrees per second, for a move of A alone
  double seconds = 0;
  double distance = 0;  // jog distance, machine units
  int axis = 0;
  int direction = 1;  // +1 or -1
  int axisCount = 0;
  std::array<int, kAxes> axes{};
  double rpm = 0;
  int32_t counts = 0;
  double step = 0;  // handwheel units per count
  int tool = 0;
  std::string text;
};

// What the reader must know of the machine to check a job.
struct JobLimits {
  bool machineInches = false;  // the machine's linear unit
  std::array<bool, kAxes> enabled{true, true, true, true};
  std::array<double, kAxes> stepsPerUnit{200, 200, 200, 100};
  double maxRpm = 24000;
  bool hasProbe = true;
  std::array<bool, kAxes> hasHomeSwitch{true, true, true, true};
  bool dwellInMilliseconds = false;  // the host reads G4 P in ms
  double chordTolerance = 0.005;     // arcs become chords this close, machine units
  double toolChangeSeconds = 5;      // how long the host pauses for M6
  bool constantVelocity = true;      // the host's path mode before G61/G64: G64
};

}  // namespace qmx::tool
