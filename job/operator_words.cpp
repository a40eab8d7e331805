// The operator words' lexer and interpreter: strict, so that a typing
// mistake stops the job before the machine moves rather than doing
// something nobody asked for.
#include "operator_words.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "job_chars.h"

namespace qmx::tool {

namespace {

// The limit is inclusive: 256 characters pass, and a 257th is refused at column 257.
constexpr size_t kMaxLineLength = 256;
// Counts every character of the number, its sign and decimal point included.
constexpr size_t kMaxNumberLength = 24;
// Bounds JOG's D and F as the job writes them, before any conversion to machine units.
constexpr double kMaxValue = 1e6;

// Spaces, control bytes and bytes from 127 up come out in hex whether char is signed or not. The
// cast keeps a byte such as 0xC3 from being sign-extended to 0xFFFFFFC3.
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

// Expects a capital, which ParseLine guarantees by storing every letter through Upper; -1 means
// the letter names no axis.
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
  // Every field is reset first, so one Block can be reused from line to line. After a throw it may
  // hold the words read before the error.
  out.line = line;
  out.keyword.clear();
  out.keywordColumn = 0;
  out.words.clear();
  if (text.size() > kMaxLineLength)
    Fail(line, static_cast<int>(kMaxLineLength) + 1,
         "line longer than " + std::to_string(kMaxLineLength) + " characters");
  const size_t n = text.size();
  auto col = [](size_t i) { return static_cast<int>(i) + 1; };
  // Spaces and comments leave this false, so N10 may follow a comment, while a second N or a '%'
  // after a word is refused.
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
    // Two adjacent letters always start a name, so HOME XY yields one name, XY, which Execute
    // refuses; the axes must be written apart, as X Y. After a number a letter may follow
    // directly, as in X100T2.
    if (i + 1 < n && IsLetter(text[i + 1])) {
      // A word of letters: a job word at the start of a line, or an argument of one.
      std::string name;
      while (i < n && IsLetter(text[i])) name += Upper(text[i++]);
      // Only the first name can be the keyword, and only when no letter word came before it. A
      // leading N10 does not count, because it is never stored in out.words.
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
      // Digits are counted on both sides of the point, so .5 and 5. are numbers while a lone point
      // is not.
      size_t digits = 0;
      while (i < n && IsDigit(text[i])) ++i, ++digits;
      if (i < n && text[i] == '.') {
        ++i;
        while (i < n && IsDigit(text[i])) ++i, ++digits;
      }
      if (digits == 0) {
        // Job words take a bare letter (HOME X) or a letter and a sign (JOG X+).
        const bool bare = i == numStart;
        // For X+ exactly one character was consumed after the letter. A lone point also consumes
        // one, hence the second test, and X+. consumes two, so it is refused as well.
        const bool signOnly = i == numStart + 1 && text[numStart] != '.';
        if (out.keyword.empty() || !(bare || signOnly))
          Fail(line, col(start), std::string("'") + w.letter + "' needs a number");
        if (signOnly) w.sign = text[numStart];
      } else {
        if (i - numStart > kMaxNumberLength) Fail(line, col(numStart), "number too long");
        size_t from = numStart;
        // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over.
        if (text[from] == '+') ++from;
        double v = 0;
        const auto r = std::from_chars(text.data() + from, text.data() + i, v);
        if (r.ec != std::errc() || r.ptr != text.data() + i || !std::isfinite(v))
          Fail(line, col(numStart), "bad number");
        w.value = v;
        w.hasNumber = true;
      }
      // Catches what the number scan stopped at: X1.2.3 fails at its second point, and X+-5 at the
      // minus.
      if (i < n && text[i] != ' ' && text[i] != '\t' && text[i] != '(' && text[i] != ';' &&
          !IsLetter(text[i]))
        Fail(line, col(i), "unexpected " + Describe(text[i]));
      // N is a line number only before the keyword; after it, N is stored like any other letter
      // and left for Execute to judge.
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

OperatorWords::OperatorWords(const JobLimits& limits) : limits_(limits) {}

// Multiplies a length in the job's units into machine units: with the job in inches on a metric
// machine, 2 becomes 50.8.
double OperatorWords::LinearFactor() const {
  if (inches_ == limits_.machineInches) return 1.0;
  return inches_ ? 25.4 : 1.0 / 25.4;
}

// Appends at most one action, and only after every check has passed, so a refused block leaves
// `out` as it was. A block without a keyword, such as a comment line, adds nothing.
void OperatorWords::Execute(const Block& b, std::vector<Action>& out) {
  if (b.keyword.empty()) return;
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
    // The range is tested on the value as written; callers convert units afterwards.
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
      // ALL counts only when it stands alone; beside other words it falls through to the refusal
      // below.
      if (w.name == "ALL" && b.words.size() == 1) {
        all = true;
        break;
      }
      if (!w.name.empty() || w.hasNumber || w.sign)
        Fail(line, w.column, "HOME takes axis letters or ALL, not '" + WordText(w) + "'");
      const int i = axisOf(w);
      // Refusing repeats also keeps axisCount from passing kAxes.
      for (int j = 0; j < a.axisCount; ++j)
        if (a.axes[j] == i) Fail(line, w.column, std::string(1, w.letter) + " given twice");
      a.axes[a.axisCount++] = i;
    }
    if (all) {
      // Axes that are disabled or have no home switch are left out silently here, whereas naming
      // one is an error.
      a.axisCount = 0;
      for (int i : {2, 0, 1, 3})  // Z first, clear of the work
        if (limits_.enabled[i] && limits_.hasHomeSwitch[i]) a.axes[a.axisCount++] = i;
    } else {
      // Each word added exactly one axis, in order, so index n serves both lists.
      for (size_t n = 0; n < b.words.size(); ++n)
        if (!limits_.hasHomeSwitch[a.axes[n]])
          Fail(line, b.words[n].column,
               std::string("HOME: the machine's ") + kAxisLetters[a.axes[n]] +
                   " axis has no home switch");
    }
  } else if (k == "JOG") {
    a.kind = ActionKind::kJog;
    // ParseLine sets sign only when no digits follow, so JOG X+5 is refused here.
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
      // Only the first three axes are scaled between inches and millimetres; the fourth keeps its
      // number as written.
      const double factor = a.axis < 3 ? lin : 1.0;
      if (w.letter == 'T' && !t) {
        t = &w;
        a.seconds = number(w, 0, true, 3600, "more than 0 and at most 3600 seconds");
      } else if (w.letter == 'D' && !d) {
        d = &w;
        a.distance = number(w, 0, true, kMaxValue, "more than 0") * factor;
      } else if (w.letter == 'F' && a.feed == 0) {
        // Per minute becomes per second: F600 gives 10 when no unit conversion applies. Zero marks
        // F as not yet given, which works because number() refuses 0; a second F therefore reaches
        // bad().
        a.feed = number(w, 0, true, kMaxValue, "more than 0 units per minute") * factor / 60.0;
      } else {
        bad(w);
      }
    }
    if (t && d) Fail(line, d->column, "JOG takes a time T or a distance D, not both");
    if (!t && !d) Fail(line, b.keywordColumn, "JOG needs a time T or a distance D");
  } else if (k == "WHEEL") {
    a.kind = ActionKind::kWheel;
    // These defaults stand when T or P is absent. Since they are not zero, flags rather than the
    // values detect a repeated T or P.
    a.seconds = 1.0;
    a.step = 0.01;
    if (b.words.empty() || !b.words[0].hasNumber || !b.words[0].name.empty())
      Fail(line, b.words.empty() ? b.keywordColumn : b.words[0].column,
           "WHEEL needs an axis and a number of counts first, like X100 or Y-50");
    a.axis = axisOf(b.words[0]);
    const double c = b.words[0].value;
    // The range check must precede the cast to int32_t, which is undefined for a double out of
    // range.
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
      // Unlike the other times, 0 is allowed here, so WAIT T0 passes.
      a.seconds = number(w, 0, false, 86400, "0 to 86400 seconds");
    }
    if (!sawT) Fail(line, b.keywordColumn, "WAIT needs a time T in seconds");
  } else {
    Fail(line, b.keywordColumn, "unknown word '" + k + "'");
  }
  out.push_back(a);
}

}  // namespace qmx::tool
