// The reader of rs274's canonical output: each command made the host's
// actions, in machine units, and the interpreter's state as the commands
// tell it, which the next stretch's preamble carries on. While a stretch
// runs it is the pump thread's (ngc_front.h); between stretches, and for
// the fuzz target, the caller's.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "job_actions.h"

namespace qmx::tool {

// The modes a stretch's end reported, as the interpreter's parameters.
struct Modal {
  int motion = -1;  // G-code number x10, as #<_motion_mode>; -1 unknown
  bool incremental = false;
  double feed = 0;  // program units per minute
  double rpm = 0;
  int tool = 0;
  int ccomp = 400;
  bool inverseTime = false;
};

// The interpreter's state as its canonical commands tell it.
struct CanonState {
  bool inches = false;  // the program's length unit
  int plane = 17;
  bool exactStop = true;
  int pathMode = 61;               // 61, 611 (61.1) or 64
  std::array<double, 6> offset{};  // work + G92 + tool offsets, machine units
  std::array<double, 6> g5x{}, g92{}, tlo{};
  std::array<double, 6> prog{};         // the last canonical position, program units
  std::array<double, kAxes> machine{};  // where the machine stands, machine units
  double feed = 0;                      // program units per minute
  bool spindleOn = false;
  bool flood = false, mist = false;
  double rpm = 0;
  Modal modal;  // as the last stretch's end reported it
  bool haveModal = false;
  std::vector<std::pair<std::string, double>> globalValues;  // as the last stretch left them
  bool inBody = false;                                       // past the preamble's marker
  bool sawEnd = false;                                       // the stretch's end marker
  bool ended = false;                                        // M2 or M30
};

class CanonReader {
 public:
  explicit CanonReader(const JobLimits& limits) : limits_(limits) {}

  // The tool numbers in the interpreter's table, in order: CHANGE_TOOL
  // names a tool by its entry.
  void SetToolTable(std::vector<int> tools) { toolTable_ = std::move(tools); }
  // One command, for the job's `line`: its actions appended to `out`.
  // Throws SourceError for what the machine cannot do.
  void Canon(int line, const std::string& name, const std::string& args, std::vector<Action>& out);
  // A stretch's output begins, with its preamble.
  void BeginStretch() {
    state_.inBody = false;
    state_.sawEnd = false;
  }
  // The machine stands here now (machine units).
  void SetMachinePosition(const std::array<double, kAxes>& p) { state_.machine = p; }
  const CanonState& state() const { return state_; }
  double Factor() const;  // program length unit to machine unit

 private:
  void Motion(int line, const std::array<double, 6>& prog, bool rapid, ActionKind kind,
              std::vector<Action>& out);
  void Arc(int line, const std::vector<double>& v, std::vector<Action>& out);
  std::array<double, kAxes> ToMachine(const std::array<double, 6>& prog) const;
  [[noreturn]] void Fail(int line, const std::string& message) const;

  JobLimits limits_;
  std::vector<int> toolTable_;
  CanonState state_;
};

}  // namespace qmx::tool
