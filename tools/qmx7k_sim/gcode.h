// Our operator words, for what an operator does with buttons and keys,
// read one line at a time:
//
//   HOME [axes | ALL]                    home axes, in the order given
//   JOG <axis>+|- T<seconds> [F<feed>]   hold the jog key for a time
//   JOG <axis>+|- D<distance> [F<feed>]  jog about a distance
//   WHEEL <axis><counts> [T<s>] [P<step>] turn the handwheel
//   RESET                                the host's Reset button
//   WAIT T<seconds>                      let the machine idle
//
// ParseLine splits a line into words; the Interpreter turns an operator
// word into an action in machine units. Both throw SourceError with the
// line and column of the offending word. The job's G-code is read by rs274
// (ngc_front.h); the Interpreter's own strict G-code subset (G0, G1, G4,
// G31, G20/G21, G90/G91, M3/M5, M8/M9, M2/M30) and JobReader remain for
// the fuzz target only and are not the program's front end.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "source_error.h"

namespace qmx::tool {

inline constexpr int kAxes = 4;  // X, Y, Z, A
inline constexpr char kAxisLetters[] = "XYZA";

struct Word {
  char letter = 0;   // upper case
  double value = 0;  // the number, when hasNumber
  bool hasNumber = false;
  char sign = 0;  // '+' or '-' written alone after the letter (JOG X+)
  int column = 0;
  std::string name;  // a whole word of letters in a job-word line (ALL)
};

struct Block {
  int line = 0;
  std::string keyword;  // HOME, JOG, ...; empty for a G-code block
  int keywordColumn = 0;
  std::vector<Word> words;  // in the order written, N excluded
};

// Parses one line (without its end of line) into `out`, reusing its storage.
void ParseLine(std::string_view text, int line, Block& out);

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

// What the interpreter must know of the machine to check a job.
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

class Interpreter {
 public:
  explicit Interpreter(const JobLimits& limits);

  // Appends the actions of `b` to `out` in the order they take effect.
  void Execute(const Block& b, std::vector<Action>& out);

  // The program's units, for the numbers of a job word.
  void SetInches(bool inches) { inches_ = inches; }
  // The machine moved by itself (homing, jogging, probing): continue from here.
  void SetPosition(const std::array<double, kAxes>& p) { position_ = p; }
  const std::array<double, kAxes>& position() const { return position_; }
  bool ended() const { return ended_; }

 private:
  void ExecuteGcode(const Block& b, std::vector<Action>& out);
  void ExecuteKeyword(const Block& b, std::vector<Action>& out);
  double LinearFactor() const;  // program linear unit to machine unit

  JobLimits limits_;
  std::array<double, kAxes> position_{};
  int motion_ = -1;  // 0 or 1 once set
  bool inches_ = false;
  bool incremental_ = false;
  double feed_ = 0;  // program units per minute, 0 until set
  bool feedInches_ = false;
  double speed_ = -1;  // rpm, -1 until set
  bool spindleOn_ = false;
  bool ended_ = false;
};

// Reads a job line by line; Next() fills `out` with the next line's
// actions and returns false at the end of the job (or of the file).
class JobReader {
 public:
  JobReader(std::istream& in, const JobLimits& limits);
  bool Next(std::vector<Action>& out);
  Interpreter& interpreter() { return interpreter_; }
  int line() const { return line_; }

 private:
  std::istream& in_;
  Interpreter interpreter_;
  std::string text_;
  Block block_;
  int line_ = 0;
};

}  // namespace qmx::tool
