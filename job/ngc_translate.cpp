// A job line as rs274 gets it: the host's dialect translated (G31, G4 in
// milliseconds, M-codes the host would run as macros, N words and '%'),
// its operator word and subroutine lines recognised; and a line of rs274's
// canonical output taken apart. Pure functions of text.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "common/numeric.h"
#include "job_chars.h"
#include "ngc_front.h"
#include "ngc_scan.h"

namespace qmx::tool {

namespace {

// M-codes the interpreter knows; the host runs any other as a user macro.
bool KnownM(int m) {
  return (m >= 0 && m <= 9) || m == 30 || (m >= 48 && m <= 53) || (m >= 60 && m <= 68) ||
         (m >= 70 && m <= 73);
}

}  // namespace

TranslatedLine TranslateLine(std::string_view in, int line, bool dwellInMilliseconds) {
  TranslatedLine t;
  std::string s(in);
  if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  const size_t n = s.size();
  size_t i = 0;
  auto skipSpaces = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipSpaces();
  // An operator word: letters that make one of our words, first on the line.
  {
    size_t j = i;
    if (j < n && Upper(s[j]) == 'N' && j + 1 < n && IsDigit(s[j + 1])) {
      ++j;
      while (j < n && IsDigit(s[j])) ++j;
      while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
    }
    std::string word;
    while (j < n && IsLetter(s[j])) word += Upper(s[j++]);
    if (word == "HOME" || word == "JOG" || word == "WHEEL" || word == "RESET" || word == "WAIT") {
      t.operatorWord = true;
      t.text = s;
      return t;
    }
  }
  std::string out = "N" + std::to_string(line) + " ";
  if (i < n && s[i] == '/') {
    out = "/" + out;
    ++i;
    skipSpaces();
  }
  if (i < n && s[i] == '%') {
    t.text = out;  // the interpreter's program delimiters are the front end's
    return t;
  }
  // The line's own N word gives way to the line number.
  if (i < n && Upper(s[i]) == 'N' && i + 1 < n && IsDigit(s[i + 1])) {
    ++i;
    while (i < n && (IsDigit(s[i]) || s[i] == '.')) ++i;
    skipSpaces();
  }
  bool g4 = false;
  size_t pAt = std::string::npos, pLen = 0;  // P's number in `out`
  while (i < n) {
    const char c = s[i];
    if (c == '(') {
      const size_t close = s.find(')', i);
      const size_t end = close == std::string::npos ? n : close + 1;
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    if (c == ';') {
      out.append(s, i, n - i);
      break;
    }
    if (c == '<') {  // a named parameter or O-word name
      const size_t close = s.find('>', i);
      const size_t end = close == std::string::npos ? n : close + 1;
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    const char u = Upper(c);
    // Letters that the translation cares about, when a number follows.
    if ((u == 'G' || u == 'M' || u == 'T' || u == 'P') && (i == 0 || !IsLetter(s[i - 1]))) {
      size_t j = i + 1;
      while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
      const size_t numStart = j;
      if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
      while (j < n && (IsDigit(s[j]) || s[j] == '.')) ++j;
      const std::string number = s.substr(numStart, j - numStart);
      const bool numeric = !number.empty() && IsDigit(number.back());
      if (u == 'P' && number.empty() && j < n && (s[j] == '#' || s[j] == '[')) {
        // A P given by a parameter or an expression: its extent, for G4 in ms.
        size_t k = j;
        if (s[k] == '[') {
          int depth = 0;
          for (; k < n; ++k) {
            depth += s[k] == '[' ? 1 : s[k] == ']' ? -1 : 0;
            if (depth == 0) break;
          }
          k = std::min(k + 1, n);
        } else {
          ++k;
          if (k < n && s[k] == '<') {
            const size_t close = s.find('>', k);
            k = close == std::string::npos ? n : close + 1;
          } else {
            while (k < n && IsDigit(s[k])) ++k;
          }
        }
        out += c;
        pAt = out.size();
        pLen = k - j;
        out.append(s, j, k - j);
        i = k;
        continue;
      }
      if (numeric) {
        const double v = std::strtod(number.c_str(), nullptr);
        if (u == 'G') {
          if (v == 31) {
            out += "G38.2";
            t.probe = true;
            i = j;
            continue;
          }
          if (v >= 38 && v < 39) t.probe = true;
          if (v == 4) g4 = true;
        } else if (u == 'M') {
          const int m = TruncToInt32(v);
          if (m != v || !KnownM(m)) {
            t.warnings.push_back("M" + number +
                                 " is no code of the interpreter; the host would run it as a "
                                 "user macro, which the simulator has not: skipped");
            i = j;
            continue;
          }
        } else if (u == 'T') {
          if (v >= 0 && v <= 99999 && v == std::floor(v)) t.tools.push_back(TruncToInt32(v));
        } else if (u == 'P') {
          out += c;
          pAt = out.size();
          pLen = number.size();
          out += number;
          i = j;
          continue;
        }
        out.append(s, i, j - i);
        i = j;
        continue;
      }
    }
    out += c;
    ++i;
  }
  if (g4 && dwellInMilliseconds && pAt != std::string::npos)
    out.replace(pAt, pLen, "[" + out.substr(pAt, pLen) + "/1000]");
  t.text = out;
  return t;
}

ScannedLine ScanJobLine(std::string_view text, int line, bool dwellInMilliseconds) {
  ScannedLine l;
  l.translated = TranslateLine(text, line, dwellInMilliseconds);
  const TranslatedLine& t = l.translated;
  if (t.operatorWord) {
    ParseLine(t.text, line, l.word);
    return l;
  }
  l.sub = ScanSubLine(t.text);
  ScanGlobalAssigns(t.text, [&](std::string_view found) {
    std::string name(found);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    l.globals.push_back(std::move(name));
  });
  return l;
}

bool ParseCanonLine(std::string_view text, CanonLine& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && *p == ' ') ++p;
  while (p < end && IsDigit(*p)) ++p;
  while (p < end && *p == ' ') ++p;
  if (p == end || *p != 'N') return false;
  ++p;
  // A number beyond any line of a job names none (and must not overflow).
  constexpr int kNoLineAbove = std::numeric_limits<int>::max() / 10 - 1;
  int line = 0;
  bool tooLong = false;
  for (; p < end && IsDigit(*p); ++p) {
    tooLong |= line > kNoLineAbove;
    if (!tooLong) line = line * 10 + (*p - '0');
  }
  if (tooLong) line = 0;
  while (p < end && (*p == '.' || *p == ' ')) ++p;
  const char* paren = std::find(p, end, '(');
  if (paren == end) return false;
  std::string_view args(paren + 1, static_cast<size_t>(end - paren - 1));
  while (!args.empty() && (args.back() == '\n' || args.back() == '\r')) args.remove_suffix(1);
  if (!args.empty() && args.back() == ')') args.remove_suffix(1);
  out.line = line;
  out.name = std::string_view(p, static_cast<size_t>(paren - p));
  out.args = args;
  return true;
}

}  // namespace qmx::tool
