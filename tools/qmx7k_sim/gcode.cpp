// The job language's lexer and interpreter: strict, so that a typing
// mistake stops the job before the machine moves rather than doing
// something nobody asked for.
#include "gcode.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "job_chars.h"

namespace qmx::tool {

namespace {

constexpr size_t kMaxLineLength = 256;
constexpr size_t kMaxNumberLength = 24;
// The card's position counters carry 24 signed bits.
constexpr double kMaxTargetSteps = 8000000;
constexpr double kMaxValue = 1e6;

std::string Describe(char c) {
  char buf[32];
  if (c > ' ' && c < 127)
    std::snprintf(buf, sizeof buf, "'%c'", c);
  else
    std::snprintf(buf, sizeof buf, "byte 0x%02X", static_cast<unsigned char>(c));
  return buf;
}

std::string Num(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string WordText(const Word& w) {
  if (!w.name.empty()) return w.name;
  std::string s(1, w.letter);
  if (w.hasNumber) s += Num(w.value);
  if (w.sign) s += w.sign;
  return s;
}

[[noreturn]] void Fail(int line, int column, const std::string& message) {
  throw SourceError({line, column}, message);
}

int AxisIndex(char letter) {
  for (int i = 0; i < kAxes; ++i)
    if (kAxisLetters[i] == letter) return i;
  return -1;
}

bool IsInteger(double v) {
  return std::floor(v) == v;
}

}  // namespace

// ---------------------------------------------------------------- lexer

void ParseLine(std::string_view text, int line, Block& out) {
  out.line = line;
  out.keyword.clear();
  out.keywordColumn = 0;
  out.words.clear();
  if (text.size() > kMaxLineLength)
    Fail(line, static_cast<int>(kMaxLineLength) + 1,
         "line longer than " + std::to_string(kMaxLineLength) + " characters");
  const size_t n = text.size();
  auto col = [](size_t i) { return static_cast<int>(i) + 1; };
  bool sawAnything = false;  // a word, N or keyword
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '(') {
      size_t j = i + 1;
      while (j < n && text[j] != ')') {
        if (text[j] == '(') Fail(line, col(j), "'(' inside a comment");
        ++j;
      }
      if (j == n) Fail(line, col(i), "comment not closed: no ')' on this line");
      i = j + 1;
      continue;
    }
    if (c == ')') Fail(line, col(i), "')' without '('");
    if (c == ';') break;
    if (c == '%') {
      if (sawAnything) Fail(line, col(i), "'%' must stand alone on its line");
      for (size_t j = i + 1; j < n; ++j)
        if (text[j] != ' ' && text[j] != '\t')
          Fail(line, col(j), "'%' must stand alone on its line");
      break;
    }
    if (!IsLetter(c)) Fail(line, col(i), "unexpected " + Describe(c));

    const size_t start = i;
    if (i + 1 < n && IsLetter(text[i + 1])) {
      // A word of letters: a job word at the start of a line, or an argument of one.
      std::string name;
      while (i < n && IsLetter(text[i])) name += Upper(text[i++]);
      if (out.keyword.empty()) {
        if (!out.words.empty()) Fail(line, col(start), "unknown word '" + name + "'");
        out.keyword = name;
        out.keywordColumn = col(start);
      } else {
        Word w;
        w.name = name;
        w.column = col(start);
        out.words.push_back(w);
      }
      sawAnything = true;
    } else {
      Word w;
      w.letter = Upper(c);
      w.column = col(start);
      ++i;
      const size_t numStart = i;
      if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
      size_t digits = 0;
      while (i < n && IsDigit(text[i])) ++i, ++digits;
      if (i < n && text[i] == '.') {
        ++i;
        while (i < n && IsDigit(text[i])) ++i, ++digits;
      }
      if (digits == 0) {
        // Job words take a bare letter (HOME X) or a letter and a sign (JOG X+).
        const bool bare = i == numStart;
        const bool signOnly = i == numStart + 1 && text[numStart] != '.';
        if (out.keyword.empty() || !(bare || signOnly))
          Fail(line, col(start), std::string("'") + w.letter + "' needs a number");
        if (signOnly) w.sign = text[numStart];
      } else {
        if (i - numStart > kMaxNumberLength) Fail(line, col(numStart), "number too long");
        size_t from = numStart;
        if (text[from] == '+') ++from;
        double v = 0;
        const auto r = std::from_chars(text.data() + from, text.data() + i, v);
        if (r.ec != std::errc() || r.ptr != text.data() + i || !std::isfinite(v))
          Fail(line, col(numStart), "bad number");
        w.value = v;
        w.hasNumber = true;
      }
      if (i < n && text[i] != ' ' && text[i] != '\t' && text[i] != '(' && text[i] != ';' &&
          !IsLetter(text[i]))
        Fail(line, col(i), "unexpected " + Describe(text[i]));
      if (w.letter == 'N' && out.keyword.empty()) {
        if (sawAnything) Fail(line, w.column, "N, the line number, must start the line");
        if (!w.hasNumber || !IsInteger(w.value) || w.value < 0 || w.value > 99999)
          Fail(line, w.column, "N must be a whole number from 0 to 99999");
        sawAnything = true;
        continue;  // line numbers are for people
      }
      out.words.push_back(w);
      sawAnything = true;
    }
  }
}

// ---------------------------------------------------------------- interpreter

Interpreter::Interpreter(const JobLimits& limits) : limits_(limits) {}

double Interpreter::LinearFactor() const {
  if (inches_ == limits_.machineInches) return 1.0;
  return inches_ ? 25.4 : 1.0 / 25.4;
}

void Interpreter::Execute(const Block& b, std::vector<Action>& out) {
  if (ended_) return;
  if (!b.keyword.empty())
    ExecuteKeyword(b, out);
  else if (!b.words.empty())
    ExecuteGcode(b, out);
}

void Interpreter::ExecuteGcode(const Block& b, std::vector<Action>& out) {
  const int line = b.line;
  const Word* axis[kAxes] = {};
  const Word* f = nullptr;
  const Word* s = nullptr;
  const Word* p = nullptr;
  const Word* motion = nullptr;  // G0, G1 or G31
  const Word* dwell = nullptr;
  const Word* units = nullptr;
  const Word* distance = nullptr;
  const Word* spindle = nullptr;
  const Word* coolant = nullptr;
  const Word* end = nullptr;
  auto once = [&](const Word*& slot, const Word& w, const char* what) {
    if (slot)
      Fail(line, w.column, WordText(w) + " and " + WordText(*slot) + " in one line: both " + what);
    slot = &w;
  };
  for (const Word& w : b.words) {
    // Only G and M words use it, after their range checks; any other word
    // may hold a number no int can (converting it would be undefined).
    const int code = std::fabs(w.value) <= 1000 ? static_cast<int>(w.value) : -1;
    switch (w.letter) {
      case 'G':
        if (!IsInteger(w.value) || w.value < 0 || w.value > 1000)
          Fail(line, w.column, WordText(w) + " is not supported");
        if (code == 0 || code == 1 || code == 31)
          once(motion, w, "set the motion");
        else if (code == 4)
          once(dwell, w, "dwell");
        else if (code == 20 || code == 21)
          once(units, w, "set the units");
        else if (code == 90 || code == 91)
          once(distance, w, "set the distance mode");
        else if (code == 2 || code == 3)
          Fail(line, w.column, WordText(w) + " is not supported: arcs must be written as G1 lines");
        else
          Fail(line, w.column, WordText(w) + " is not supported");
        break;
      case 'M':
        if (!IsInteger(w.value) || w.value < 0 || w.value > 1000)
          Fail(line, w.column, WordText(w) + " is not supported");
        if (code == 3 || code == 5)
          once(spindle, w, "switch the spindle");
        else if (code == 8 || code == 9)
          once(coolant, w, "switch the coolant");
        else if (code == 2 || code == 30)
          once(end, w, "end the program");
        else if (code == 4)
          Fail(line, w.column, "M4 is not supported: the spindle turns one way only (M3)");
        else
          Fail(line, w.column, WordText(w) + " is not supported");
        break;
      case 'F':
        once(f, w, "give the feed");
        if (w.value <= 0 || w.value > kMaxValue)
          Fail(line, w.column, "F must be greater than 0 and at most 1000000, not " + Num(w.value));
        break;
      case 'S':
        once(s, w, "give the spindle speed");
        if (w.value < 0 || w.value > limits_.maxRpm)
          Fail(line, w.column,
               "S " + Num(w.value) + " is out of range: the spindle turns 0 to " +
                   Num(limits_.maxRpm) + " rpm");
        break;
      case 'P':
        once(p, w, "give the dwell");
        if (w.value < 0 || w.value > 100000)
          Fail(line, w.column, "P must be from 0 to 100000, not " + Num(w.value));
        break;
      default: {
        const int a = AxisIndex(w.letter);
        if (a >= 0) {
          if (axis[a]) Fail(line, w.column, std::string(1, w.letter) + " given twice in one line");
          if (!limits_.enabled[a])
            Fail(line, w.column, std::string("the machine's ") + w.letter + " axis is disabled");
          if (std::fabs(w.value) > kMaxValue)
            Fail(line, w.column, WordText(w) + " is out of range");
          axis[a] = &w;
        } else if (w.letter == 'B' || w.letter == 'C') {
          Fail(line, w.column,
               std::string("the machine has no ") + w.letter + " axis (it has X, Y, Z and A)");
        } else {
          Fail(line, w.column, "unknown word '" + WordText(w) + "'");
        }
      }
    }
  }

  // In the order the words take effect; the units first, so that every
  // number of the line is read in them.
  if (units) inches_ = units->value == 20;
  if (f) {
    feed_ = f->value;
    feedInches_ = inches_;
  }
  if (s) {
    speed_ = s->value;
    if (spindleOn_ && !spindle) {
      Action a;
      a.kind = ActionKind::kSpindleSpeed;
      a.loc = {line, s->column};
      a.rpm = speed_;
      out.push_back(a);
    }
  }
  if (spindle) {
    Action a;
    a.loc = {line, spindle->column};
    if (spindle->value == 3) {
      if (speed_ < 0) Fail(line, spindle->column, "M3 needs a spindle speed: no S in force");
      a.kind = ActionKind::kSpindleOn;
      a.rpm = speed_;
      spindleOn_ = true;
    } else {
      a.kind = ActionKind::kSpindleOff;
      spindleOn_ = false;
    }
    out.push_back(a);
  }
  if (coolant) {
    Action a;
    a.loc = {line, coolant->column};
    a.kind = coolant->value == 8 ? ActionKind::kCoolantOn : ActionKind::kCoolantOff;
    out.push_back(a);
  }
  const Word* firstAxis = nullptr;
  for (const Word* w : axis)
    if (w && (!firstAxis || w->column < firstAxis->column)) firstAxis = w;
  if (p && !dwell) Fail(line, p->column, "P is only used with G4");
  if (dwell) {
    if (!p) Fail(line, dwell->column, "G4 needs P, the dwell time");
    if (firstAxis) Fail(line, firstAxis->column, "G4 takes no axis words");
    if (motion) Fail(line, motion->column, WordText(*motion) + " and G4 in one line");
    Action a;
    a.kind = ActionKind::kDwell;
    a.loc = {line, dwell->column};
    a.seconds = p->value;
    out.push_back(a);
  }
  if (distance) incremental_ = distance->value == 91;

  const bool probe = motion && motion->value == 31;
  if (motion && !probe) motion_ = static_cast<int>(motion->value);
  if (firstAxis || probe) {
    if (probe && !firstAxis) Fail(line, motion->column, "G31 needs a target: X, Y or Z");
    if (probe && axis[3]) Fail(line, axis[3]->column, "G31 probes with X, Y and Z only");
    if (!probe && motion_ < 0)
      Fail(line, firstAxis->column, "axis words without a motion: no G0 or G1 in force");
    const bool rapid = !probe && motion_ == 0;
    if (!rapid && feed_ <= 0)
      Fail(line, motion ? motion->column : firstAxis->column,
           std::string(probe ? "G31" : "G1") + " needs a feed rate: no F in force");
    Action a;
    a.kind = probe ? ActionKind::kProbe : ActionKind::kMove;
    a.loc = {line, motion ? motion->column : firstAxis->column};
    a.rapid = rapid;
    const double lin = LinearFactor();
    for (int i = 0; i < kAxes; ++i) {
      a.target[i] = position_[i];
      if (!axis[i]) continue;
      const double v = axis[i]->value * (i < 3 ? lin : 1.0);
      a.target[i] = incremental_ ? position_[i] + v : v;
      a.axisColumn[i] = axis[i]->column;
      if (std::fabs(a.target[i] * limits_.stepsPerUnit[i]) > kMaxTargetSteps)
        Fail(line, axis[i]->column,
             WordText(*axis[i]) + " is out of range: beyond the card's counters (" +
                 Num(kMaxTargetSteps / limits_.stepsPerUnit[i]) + " units from 0)");
    }
    // The feed is along X, Y and Z, or in degrees for A alone.
    const double feedFactor = feedInches_ == limits_.machineInches ? 1.0
                              : feedInches_                        ? 25.4
                                                                   : 1.0 / 25.4;
    a.feed = feed_ * feedFactor / 60.0;
    a.rotaryFeed = feed_ / 60.0;
    if (probe && !limits_.hasProbe) Fail(line, motion->column, "G31: the machine has no probe");
    out.push_back(a);
    position_ = a.target;
  }
  if (end) {
    Action a;
    a.kind = ActionKind::kEnd;
    a.loc = {line, end->column};
    out.push_back(a);
    ended_ = true;
  }
}

void Interpreter::ExecuteKeyword(const Block& b, std::vector<Action>& out) {
  const int line = b.line;
  const std::string& k = b.keyword;
  Action a;
  a.loc = {line, b.keywordColumn};
  auto axisOf = [&](const Word& w) {
    const int i = w.name.empty() ? AxisIndex(w.letter) : -1;
    if (i < 0) Fail(line, w.column, k + ": '" + WordText(w) + "' is not an axis (X, Y, Z or A)");
    if (!limits_.enabled[i])
      Fail(line, w.column, std::string("the machine's ") + w.letter + " axis is disabled");
    return i;
  };
  auto bad = [&](const Word& w) -> void {
    Fail(line, w.column, k + " does not take '" + WordText(w) + "'");
  };
  // A number from lo (exclusive when `above`) to hi.
  auto number = [&](const Word& w, double lo, bool above, double hi, const std::string& range) {
    if (!w.hasNumber || w.sign) Fail(line, w.column, std::string(1, w.letter) + " needs a number");
    if (w.value < lo || (above && w.value == lo) || w.value > hi)
      Fail(line, w.column,
           std::string(1, w.letter) + " " + Num(w.value) + " is out of range: " + range);
    return w.value;
  };
  const double lin = LinearFactor();

  if (k == "HOME") {
    a.kind = ActionKind::kHome;
    bool all = b.words.empty();
    for (const Word& w : b.words) {
      if (w.name == "ALL" && b.words.size() == 1) {
        all = true;
        break;
      }
      if (!w.name.empty() || w.hasNumber || w.sign)
        Fail(line, w.column, "HOME takes axis letters or ALL, not '" + WordText(w) + "'");
      const int i = axisOf(w);
      for (int j = 0; j < a.axisCount; ++j)
        if (a.axes[j] == i) Fail(line, w.column, std::string(1, w.letter) + " given twice");
      a.axes[a.axisCount++] = i;
    }
    if (all) {
      a.axisCount = 0;
      for (int i : {2, 0, 1, 3})  // Z first, clear of the work
        if (limits_.enabled[i] && limits_.hasHomeSwitch[i]) a.axes[a.axisCount++] = i;
    } else {
      for (size_t k = 0; k < b.words.size(); ++k)
        if (!limits_.hasHomeSwitch[a.axes[k]])
          Fail(line, b.words[k].column,
               std::string("HOME: the machine's ") + kAxisLetters[a.axes[k]] +
                   " axis has no home switch");
    }
  } else if (k == "JOG") {
    a.kind = ActionKind::kJog;
    if (b.words.empty() || !b.words[0].sign)
      Fail(line, b.words.empty() ? b.keywordColumn : b.words[0].column,
           "JOG needs an axis and a direction first, like X+ or Z-");
    a.axis = axisOf(b.words[0]);
    a.direction = b.words[0].sign == '+' ? 1 : -1;
    const Word* t = nullptr;
    const Word* d = nullptr;
    for (size_t i = 1; i < b.words.size(); ++i) {
      const Word& w = b.words[i];
      if (!w.name.empty()) bad(w);
      const double factor = a.axis < 3 ? lin : 1.0;
      if (w.letter == 'T' && !t) {
        t = &w;
        a.seconds = number(w, 0, true, 3600, "more than 0 and at most 3600 seconds");
      } else if (w.letter == 'D' && !d) {
        d = &w;
        a.distance = number(w, 0, true, kMaxValue, "more than 0") * factor;
      } else if (w.letter == 'F' && a.feed == 0) {
        a.feed = number(w, 0, true, kMaxValue, "more than 0 units per minute") * factor / 60.0;
      } else {
        bad(w);
      }
    }
    if (t && d) Fail(line, d->column, "JOG takes a time T or a distance D, not both");
    if (!t && !d) Fail(line, b.keywordColumn, "JOG needs a time T or a distance D");
  } else if (k == "WHEEL") {
    a.kind = ActionKind::kWheel;
    a.seconds = 1.0;
    a.step = 0.01;
    if (b.words.empty() || !b.words[0].hasNumber || !b.words[0].name.empty())
      Fail(line, b.words.empty() ? b.keywordColumn : b.words[0].column,
           "WHEEL needs an axis and a number of counts first, like X100 or Y-50");
    a.axis = axisOf(b.words[0]);
    const double c = b.words[0].value;
    if (!IsInteger(c) || c == 0 || std::fabs(c) > 1000000)
      Fail(line, b.words[0].column,
           "the handwheel counts must be a whole number from -1000000 to 1000000, not 0");
    a.counts = static_cast<int32_t>(c);
    bool sawT = false, sawP = false;
    for (size_t i = 1; i < b.words.size(); ++i) {
      const Word& w = b.words[i];
      if (!w.name.empty()) bad(w);
      if (w.letter == 'T' && !sawT) {
        sawT = true;
        a.seconds = number(w, 0, true, 3600, "more than 0 and at most 3600 seconds");
      } else if (w.letter == 'P' && !sawP) {
        sawP = true;
        a.step = number(w, 0, true, 1, "more than 0 and at most 1 unit per count");
      } else {
        bad(w);
      }
    }
  } else if (k == "RESET") {
    a.kind = ActionKind::kReset;
    if (!b.words.empty()) bad(b.words[0]);
  } else if (k == "WAIT") {
    a.kind = ActionKind::kWait;
    bool sawT = false;
    for (const Word& w : b.words) {
      if (w.letter != 'T' || sawT || !w.name.empty()) bad(w);
      sawT = true;
      a.seconds = number(w, 0, false, 86400, "0 to 86400 seconds");
    }
    if (!sawT) Fail(line, b.keywordColumn, "WAIT needs a time T in seconds");
  } else {
    Fail(line, b.keywordColumn, "unknown word '" + k + "'");
  }
  out.push_back(a);
}

// ---------------------------------------------------------------- reader

JobReader::JobReader(std::istream& in, const JobLimits& limits) : in_(in), interpreter_(limits) {}

bool JobReader::Next(std::vector<Action>& out) {
  out.clear();
  while (!interpreter_.ended()) {
    if (!std::getline(in_, text_)) {
      if (in_.bad()) Fail(line_ + 1, 0, "the file could not be read");
      return false;
    }
    ++line_;
    if (!text_.empty() && text_.back() == '\r') text_.pop_back();
    ParseLine(text_, line_, block_);
    interpreter_.Execute(block_, out);
    if (!out.empty()) return true;
  }
  return false;
}

}  // namespace qmx::tool
