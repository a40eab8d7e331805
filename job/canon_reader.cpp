// rs274's canonical commands made the host's actions: moves in machine
// units with the offsets and path mode in force, arcs as chords within the
// machine's tolerance, dwells, the spindle, the coolant, tool changes and
// pauses, and the state the interpreter reports carried along for the next
// stretch. Pure: it reads text and returns actions, no I/O.
#include "canon_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <sstream>
#include <string_view>
#include <utility>

#include "common/numeric.h"
#include "decimal.h"
#include "stretch_text.h"

namespace qmx::tool {

using namespace ngc_detail;

namespace {

// Signed 24 bits reach 8,388,607, so this leaves 388,607 steps to spare. Motion holds the absolute
// target against it, offsets included, not the length of a move.
constexpr double kMaxTargetSteps = 8000000;  // the card's counters carry 24 signed bits
constexpr double kMaxArcChords = 1000000;

// Collects the numbers in the order they stand. Where ReadDecimal consumes nothing, one character
// is skipped and the reading tried again, so separators need no parsing: "1, 0.5, 2" gives {1,
// 0.5, 2}. Text without a number gives an empty vector, so callers check the size before they
// index.
std::vector<double> Numbers(const std::string& args) {
  std::vector<double> v;
  const char* p = args.c_str();
  while (*p) {
    char* end = nullptr;
    const double d = ReadDecimal(p, &end);
    if (end == p) {
      ++p;
      continue;
    }
    v.push_back(d);
    p = end;
  }
  return v;
}

// The text between the first pair of double quotes.
std::string Quoted(const std::string& args) {
  // The closing quote is sought from the right, so quotes within the text survive. With no quote,
  // or just one (a equals b), the arguments come back unchanged.
  const size_t a = args.find('"'), b = args.rfind('"');
  if (a == std::string::npos || b <= a) return args;
  std::string s = args.substr(a + 1, b - a - 1);
  // Leading spaces go because Canon compares whole texts and prefixes from position 0; a text of
  // spaces alone becomes empty.
  const size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace

namespace {

// The canonical commands the reader acts on, looked up once per line.
enum class Canonical {
  kOther,
  kArcFeed,
  kChangeTool,
  kComment,
  kDwell,
  kFloodOff,
  kFloodOn,
  kMessage,
  kMistOff,
  kMistOn,
  kOptionalProgramStop,
  kProgramEnd,
  kProgramStop,
  kSelectPlane,
  kSetFeedRate,
  kSetG5xOffset,
  kSetG92Offset,
  kSetMotionControlMode,
  kSetSpindleSpeed,
  kStartSpindleClockwise,
  kStartSpindleCounterclockwise,
  kStopSpindleTurning,
  kStraightFeed,
  kStraightProbe,
  kStraightTraverse,
  kUseLengthUnits,
  kUseToolLengthOffset,
};

// A name that is not in the table gives kOther, which Canon passes over without an action or a
// change of state.
Canonical CanonicalOf(std::string_view name) {
  static constexpr std::pair<std::string_view, Canonical> kNames[] = {
      {"ARC_FEED", Canonical::kArcFeed},
      {"CHANGE_TOOL", Canonical::kChangeTool},
      {"COMMENT", Canonical::kComment},
      {"DWELL", Canonical::kDwell},
      {"FLOOD_OFF", Canonical::kFloodOff},
      {"FLOOD_ON", Canonical::kFloodOn},
      {"MESSAGE", Canonical::kMessage},
      {"MIST_OFF", Canonical::kMistOff},
      {"MIST_ON", Canonical::kMistOn},
      {"OPTIONAL_PROGRAM_STOP", Canonical::kOptionalProgramStop},
      {"PROGRAM_END", Canonical::kProgramEnd},
      {"PROGRAM_STOP", Canonical::kProgramStop},
      {"SELECT_PLANE", Canonical::kSelectPlane},
      {"SET_FEED_RATE", Canonical::kSetFeedRate},
      {"SET_G5X_OFFSET", Canonical::kSetG5xOffset},
      {"SET_G92_OFFSET", Canonical::kSetG92Offset},
      {"SET_MOTION_CONTROL_MODE", Canonical::kSetMotionControlMode},
      {"SET_SPINDLE_SPEED", Canonical::kSetSpindleSpeed},
      {"START_SPINDLE_CLOCKWISE", Canonical::kStartSpindleClockwise},
      {"START_SPINDLE_COUNTERCLOCKWISE", Canonical::kStartSpindleCounterclockwise},
      {"STOP_SPINDLE_TURNING", Canonical::kStopSpindleTurning},
      {"STRAIGHT_FEED", Canonical::kStraightFeed},
      {"STRAIGHT_PROBE", Canonical::kStraightProbe},
      {"STRAIGHT_TRAVERSE", Canonical::kStraightTraverse},
      {"USE_LENGTH_UNITS", Canonical::kUseLengthUnits},
      {"USE_TOOL_LENGTH_OFFSET", Canonical::kUseToolLengthOffset},
  };
  for (const auto& [text, command] : kNames)
    if (name == text) return command;
  return Canonical::kOther;
}

}  // namespace

// Throws, so it never returns to its caller. The code after a check relies on that: Arc indexes
// v[0] to v[5] straight after testing the size.
void CanonReader::Fail(int line, const std::string& message) const {
  throw SourceError({line, 0}, message);
}

// Multiplying by this takes a length from the program's units to the machine's; dividing goes
// back. A program in inches on a millimetre machine gives 25.4, so 2 becomes 50.8.
double CanonReader::Factor() const {
  if (state_.inches == limits_.machineInches) return 1.0;
  return state_.inches ? 25.4 : 1.0 / 25.4;
}

// Only X, Y and Z are scaled; a rotary axis has no length unit. The offsets are already in machine
// units and so are added after the scaling: X 2 in inches with an offset of 10 mm gives 60.8 mm.
std::array<double, kAxes> CanonReader::ToMachine(const std::array<double, 6>& prog) const {
  std::array<double, kAxes> m;
  for (int i = 0; i < kAxes; ++i) m[i] = prog[i] * (i < 3 ? Factor() : 1.0) + state_.offset[i];
  return m;
}

// Appends to out and never clears it: a command may add no action, one, or, for an arc, one per
// chord. The order of the branches matters: units, plane, offsets, feed, path mode and speed are
// tracked before the body begins as well, while what follows the inBody test acts only within it.
void CanonReader::Canon(int line, const std::string& name, const std::string& args,
                        std::vector<Action>& out) {
  const Canonical command = CanonicalOf(name);
  // The reference points into out, and the next push_back may move the elements, so fill in the
  // action before adding another.
  auto action = [&](ActionKind kind) -> Action& {
    Action a;
    a.kind = kind;
    a.loc = {line, 0};
    out.push_back(a);
    return out.back();
  };
  // rs274 refuses what would compute to infinity; a number that is not
  // finite all the same must not reach the machine.
  auto numbers = [&](const std::string& text) {
    std::vector<double> v = Numbers(text);
    for (double d : v)
      if (!std::isfinite(d))
        Fail(line, "the interpreter gave " + name + " a number that is not finite");
    return v;
  };
  if (command == Canonical::kComment) {
    const std::string c = Quoted(args);
    if (c == kBegin) state_.inBody = true;
    if (c == kEnd) state_.sawEnd = true;
    return;
  }
  if (command == Canonical::kMessage) {
    const std::string m = Quoted(args);
    if (m.rfind(kState, 0) == 0) {
      // Reading starts after the prefix, so digits in the prefix itself could not be taken for
      // values. With fewer than seven numbers the modal state stays as it was and haveModal is not
      // set.
      const std::vector<double> v = Numbers(m.substr(std::strlen(kState)));
      if (v.size() >= 7) {
        state_.modal.motion = TruncToInt32(v[0]);
        state_.modal.incremental = v[1] != 0;
        state_.modal.feed = v[2];
        state_.modal.rpm = v[3];
        state_.modal.tool = TruncToInt32(v[4]);
        state_.modal.ccomp = TruncToInt32(v[5]);
        state_.modal.inverseTime = v[6] != 0;
        state_.haveModal = true;
      }
    } else if (m.rfind(kGlobal, 0) == 0) {
      std::istringstream in(m.substr(std::strlen(kGlobal)));
      std::string global;
      double value = 0;
      // A global reported again overwrites its entry, so each name stands once in the list, with
      // its latest value. A report without a readable name and value is dropped.
      if (in >> global >> value) {
        bool found = false;
        for (auto& [n, v] : state_.globalValues)
          if (n == global) v = value, found = true;
        if (!found) state_.globalValues.emplace_back(global, value);
      }
    } else if (m.rfind("qmx7k-sim warn ", 0) == 0) {
      const char* rest = m.c_str() + std::strlen("qmx7k-sim warn ");
      char* end = nullptr;
      const long at = std::strtol(rest, &end, 10);
      Action& a = action(ActionKind::kMessage);
      a.loc.line = static_cast<int>(at);
      a.text = std::string("warning: ") + (end && *end == ' ' ? end + 1 : end);
    } else if (state_.inBody) {
      action(ActionKind::kMessage).text = m;
    }
    return;
  }
  if (command == Canonical::kUseLengthUnits) {
    state_.inches = args.find("INCHES") != std::string::npos;
    return;
  }
  if (command == Canonical::kSelectPlane) {
    state_.plane = args.find("XZ") != std::string::npos   ? 18
                   : args.find("YZ") != std::string::npos ? 19
                                                          : 17;
    return;
  }
  if (command == Canonical::kSetG5xOffset || command == Canonical::kSetG92Offset ||
      command == Canonical::kUseToolLengthOffset) {
    // Any non-finite number is refused here, before it could enter an offset that each later
    // target adds.
    std::vector<double> v = numbers(args);
    if (command == Canonical::kSetG5xOffset && !v.empty())
      v.erase(v.begin());  // the system's number
    // The three offsets are kept apart so that a new one replaces only its own kind. Each is
    // converted with the units in force now, so a later change of units leaves it valid.
    std::array<double, 6>& o = command == Canonical::kSetG5xOffset   ? state_.g5x
                               : command == Canonical::kSetG92Offset ? state_.g92
                                                                     : state_.tlo;
    for (int i = 0; i < 6; ++i)
      o[i] = i < static_cast<int>(v.size()) ? v[i] * (i < 3 ? Factor() : 1.0) : 0.0;
    // The sum is rebuilt from its parts, not adjusted: a g5x X of 100 with a g92 X of -5 and no
    // tool offset gives 95.
    for (int i = 0; i < 6; ++i) state_.offset[i] = state_.g5x[i] + state_.g92[i] + state_.tlo[i];
    return;
  }
  if (command == Canonical::kSetFeedRate) {
    const std::vector<double> v = numbers(args);
    // Kept in program units per minute, as given; Motion converts it for each move.
    if (!v.empty()) state_.feed = v[0];
    return;
  }
  if (command == Canonical::kSetMotionControlMode) {
    // Only CONTINUOUS clears exactStop. EXACT_STOP and the remaining case both set it and differ
    // in pathMode alone, 611 against 61.
    state_.exactStop = args.find("CONTINUOUS") == std::string::npos;
    state_.pathMode = args.find("EXACT_STOP") != std::string::npos   ? 611
                      : args.find("CONTINUOUS") != std::string::npos ? 64
                                                                     : 61;
    return;
  }
  if (command == Canonical::kSetSpindleSpeed) {
    const std::vector<double> v = numbers(args);
    if (v.size() < 2) return;
    if (v[1] > limits_.maxRpm)
      Fail(line, "S " + Short(v[1]) + " is out of range: the spindle turns 0 to " +
                     Short(limits_.maxRpm) + " rpm");
    // Compared before rpm is overwritten. A new speed makes an action only within the body and
    // with the spindle on; otherwise it is just stored, and the next start command uses it.
    const bool changed = v[1] != state_.rpm;
    state_.rpm = v[1];
    if (state_.inBody && state_.spindleOn && changed)
      action(ActionKind::kSpindleSpeed).rpm = state_.rpm;
    return;
  }
  if (!state_.inBody) {
    // The preamble's moves only put the interpreter where the machine is.
    if (command == Canonical::kStraightTraverse || command == Canonical::kStraightFeed) {
      // Only prog is set, in program units; machine stays untouched, since no move is sent.
      const std::vector<double> v = numbers(args);
      for (int i = 0; i < 6 && i < static_cast<int>(v.size()); ++i) state_.prog[i] = v[i];
    }
    return;
  }
  if (command == Canonical::kStraightTraverse || command == Canonical::kStraightFeed ||
      command == Canonical::kStraightProbe) {
    const std::vector<double> v = numbers(args);
    // Coordinates the command leaves out keep their last programmed value.
    std::array<double, 6> p = state_.prog;
    for (int i = 0; i < 6 && i < static_cast<int>(v.size()); ++i) p[i] = v[i];
    Motion(line, p, command == Canonical::kStraightTraverse,
           command == Canonical::kStraightProbe ? ActionKind::kProbe : ActionKind::kMove, out);
  } else if (command == Canonical::kArcFeed) {
    Arc(line, numbers(args), out);
  } else if (command == Canonical::kDwell) {
    const std::vector<double> v = numbers(args);
    const double s = v.empty() ? 0 : v[0];
    action(ActionKind::kDwell).seconds = limits_.dwellInMilliseconds ? s * 1000 : s;
  } else if (command == Canonical::kStartSpindleClockwise ||
             command == Canonical::kStartSpindleCounterclockwise) {
    if (command == Canonical::kStartSpindleCounterclockwise)
      action(ActionKind::kMessage).text =
          "warning: M4: the card turns the spindle one way only; it runs as M3";
    // A start while the spindle is on becomes a change of speed, and is dropped if the speed is 0.
    // A start while it is off always goes out, even at 0.
    if (state_.rpm > 0 || !state_.spindleOn) {
      action(state_.spindleOn ? ActionKind::kSpindleSpeed : ActionKind::kSpindleOn).rpm =
          state_.rpm;
      state_.spindleOn = true;
    }
  } else if (command == Canonical::kStopSpindleTurning) {
    if (state_.spindleOn) action(ActionKind::kSpindleOff);
    state_.spindleOn = false;
  } else if (command == Canonical::kFloodOn || command == Canonical::kMistOn ||
             command == Canonical::kFloodOff || command == Canonical::kMistOff) {
    // Flood and mist share the machine's one coolant output.
    const bool was = state_.flood || state_.mist;
    (name[0] == 'F' ? state_.flood : state_.mist) = name.ends_with("_ON");
    // Only a change of the combined output makes an action: flood on, then mist on, switches it
    // once, and flood off then does nothing, as mist still needs it.
    if (was != (state_.flood || state_.mist))
      action(state_.flood || state_.mist ? ActionKind::kCoolantOn : ActionKind::kCoolantOff);
  } else if (command == Canonical::kChangeTool) {
    const std::vector<double> v = numbers(args);
    // The interpreter names the tool by its entry in the tool table.
    const int entry = v.empty() ? 0 : TruncToInt32(v[0]);
    // Entries count from 1: with a table of {5, 12}, entry 2 gives tool 12. An entry outside the
    // table, 0 included, is passed on as it is.
    action(ActionKind::kToolChange).tool =
        entry >= 1 && static_cast<size_t>(entry) <= toolTable_.size()
            ? toolTable_[static_cast<size_t>(entry) - 1]
            : entry;
  } else if (command == Canonical::kProgramStop || command == Canonical::kOptionalProgramStop) {
    action(ActionKind::kPause).text = command == Canonical::kProgramStop ? "M0" : "M1";
  } else if (command == Canonical::kProgramEnd) {
    action(ActionKind::kEnd);
    state_.ended = true;
  }
}

// Every check comes before the push and the state update, so a refused move adds no action and
// leaves prog and machine as they were.
void CanonReader::Motion(int line, const std::array<double, 6>& prog, bool rapid, ActionKind kind,
                         std::vector<Action>& out) {
  for (int i = 4; i < 6; ++i)
    if (std::fabs(prog[i] - state_.prog[i]) > 1e-9)
      Fail(line, std::string("the machine has no ") + (i == 4 ? 'B' : 'C') +
                     " axis (it has X, Y, Z and A)");
  const std::array<double, kAxes> target = ToMachine(prog);
  for (int i = 0; i < kAxes; ++i) {
    // Compared in machine coordinates, so a changed offset counts as movement of a disabled axis
    // even if the program repeats the same coordinate.
    if (!limits_.enabled[i] && std::fabs(target[i] - state_.machine[i]) > 1e-9)
      Fail(line, std::string("the machine's ") + kAxisLetters[i] + " axis is disabled");
    // At 400 steps per unit the limit lies 20,000 units either side of 0.
    if (std::fabs(target[i] * limits_.stepsPerUnit[i]) > kMaxTargetSteps)
      Fail(line, std::string(1, kAxisLetters[i]) + " " + Num(target[i]) +
                     " is out of range: beyond the card's counters (" +
                     Num(kMaxTargetSteps / limits_.stepsPerUnit[i]) + " units from 0)");
  }
  if (kind == ActionKind::kProbe) {
    if (!limits_.hasProbe) Fail(line, "G31: the machine has no probe");
    if (std::fabs(prog[3] - state_.prog[3]) > 1e-9) Fail(line, "G31 probes with X, Y and Z only");
  }
  Action a;
  a.kind = kind;
  a.loc = {line, 0};
  a.rapid = rapid;
  a.exactStop = state_.exactStop;
  a.target = target;
  std::copy_n(state_.offset.begin(), kAxes, a.workOffset.begin());
  // Per minute becomes per second, in machine units: 10 inches a minute on a millimetre machine is
  // 254 / 60, about 4.23 mm/s. The rotary feed takes the same division but no length factor.
  a.feed = state_.feed * Factor() / 60.0;
  a.rotaryFeed = state_.feed / 60.0;
  out.push_back(a);
  // The next arc starts from prog, and the next disabled-axis check compares with machine, so both
  // must follow each move sent.
  state_.prog = prog;
  state_.machine = target;
}

// Works in program units and sends each chord through Motion, which converts it and checks it
// against the limits. The numbers are the end on the two plane axes, the centre on both, the
// turns, the end on the helix axis, then the ends of the other axes.
void CanonReader::Arc(int line, const std::vector<double>& v, std::vector<Action>& out) {
  if (v.size() < 6) Fail(line, "the interpreter gave an arc without its end");
  // The plane's first and second axis and the axis of a helix; the
  // canonical arc names them in this order.
  const int p1 = state_.plane == 18 ? 2 : state_.plane == 19 ? 1 : 0;
  // Plane 18 takes Z before X, so the indices run cyclically in each plane (0 1 2, 2 0 1, 1 2 0)
  // and a positive sweep has the same sense in all three.
  const int p2 = state_.plane == 18 ? 0 : state_.plane == 19 ? 2 : 1;
  const int ax = state_.plane == 18 ? 1 : state_.plane == 19 ? 0 : 2;
  const std::array<double, 6> start = state_.prog;
  std::array<double, 6> end = state_.prog;
  end[p1] = v[0];
  end[p2] = v[1];
  end[ax] = v[5];
  for (int i = 3; i < 6; ++i)
    if (static_cast<int>(v.size()) > i + 3) end[i] = v[i + 3];
  const double c1 = v[2], c2 = v[3];
  // In whole turns, as a double: any finite count, however absurd, is
  // refused below by its chords, not wrapped on the way.
  const double turns = std::round(v[4]);
  // The two radii may differ slightly; the loop below blends from r0 to r1, so the path meets both
  // ends without a jump.
  const double r0 = std::hypot(start[p1] - c1, start[p2] - c2);
  const double r1 = std::hypot(end[p1] - c1, end[p2] - c2);
  const double a0 = std::atan2(start[p2] - c2, start[p1] - c1);
  const double a1 = std::atan2(end[p2] - c2, end[p1] - c1);
  constexpr double kTwoPi = 2 * std::numbers::pi;
  double sweep = a1 - a0;
  if (turns > 0) {
    while (sweep <= 1e-12) sweep += kTwoPi;
    // The loop above gave the first turn, and a full circle where start and end coincide. From 0
    // to 90 degrees, one turn sweeps 90 and two sweep 450.
    sweep += (turns - 1) * kTwoPi;
  } else {
    while (sweep >= -1e-12) sweep -= kTwoPi;
    // The same quarter taken the other way: -1 turn sweeps -270 degrees, and -2 sweeps -630.
    sweep -= (-turns - 1) * kTwoPi;
  }
  // The tolerance is in machine units and the radii are in program units, hence the division.
  const double tol = limits_.chordTolerance / Factor();
  const double r = std::max(r0, r1);
  int n = 1;
  if (r > tol) {
    // A chord spanning the angle s strays r * (1 - cos(s / 2)) from its arc; solved for s at the
    // tolerance, this is the widest step allowed. With r 10 and tol 0.01 it is about 0.0894
    // radians, so a full circle takes 71 chords. The test r > tol keeps the argument of acos
    // between 0 and 1.
    const double step = 2 * std::acos(1 - tol / r);
    // If tol is too small against r to change the 1, step is 0 and chords infinite. The negated
    // comparison below refuses that, and a NaN as well, before the conversion to int.
    const double chords = std::ceil(std::fabs(sweep) / step);
    // Far more than any arc needs: its moves would fill the memory before
    // the machine moved.
    if (!(chords <= kMaxArcChords))
      Fail(line, "the arc would take " + Short(chords) + " chords, more than " +
                     Short(kMaxArcChords) + ": too many turns (P), or chord_tolerance too fine");
    n = std::max(1, TruncToInt32(chords));
  }
  const bool stop = state_.exactStop;
  for (int k = 1; k <= n; ++k) {
    const double f = static_cast<double>(k) / n;
    // The last chord keeps the given end untouched, so no rounding from the sine and cosine
    // carries into the next move.
    std::array<double, 6> p = end;
    if (k < n) {
      const double a = a0 + sweep * f, rr = r0 + (r1 - r0) * f;
      p[p1] = c1 + rr * std::cos(a);
      p[p2] = c2 + rr * std::sin(a);
      p[ax] = start[ax] + (end[ax] - start[ax]) * f;
      for (int i = 3; i < 6; ++i) p[i] = start[i] + (end[i] - start[i]) * f;
    }
    // The chords of one arc are one path: only its end may stop.
    state_.exactStop = k == n && stop;
    Motion(line, p, false, ActionKind::kMove, out);
  }
  state_.exactStop = stop;
}

}  // namespace qmx::tool
