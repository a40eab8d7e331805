// Two scans the job reader makes of every translated line, written out by
// hand: compiled as std::regex they cost milliseconds per job read, before the
// interpreter can start. Each gives what its case-insensitive ECMAScript
// expression, noted above it, gives in the "C" locale; bytes of other code
// pages are neither spaces, digits nor letters there.
#pragma once

#include <cstddef>
#include <string_view>

#include "job_chars.h"

namespace qmx::tool {

namespace scan_detail {

// \s: space, \t, \n, \v, \f, \r.
inline bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
// \w, and also [a-z0-9_] with icase.
inline bool IsWord(char c) {
  return IsLetter(c) || IsDigit(c) || c == '_';
}
inline void SkipSpaces(std::string_view s, size_t& i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
}
// Consumes a run of at least one digit.
inline bool Digits(std::string_view s, size_t& i) {
  const size_t from = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i > from;
}
// Consumes `upper` (capitals only) in either case.
inline bool Keyword(std::string_view s, size_t& i, std::string_view upper) {
  if (s.size() - i < upper.size()) return false;
  for (size_t k = 0; k < upper.size(); ++k)
    if (Upper(s[i + k]) != upper[k]) return false;
  i += upper.size();
  return true;
}
inline bool Char(std::string_view s, size_t& i, char upper) {
  if (i >= s.size() || Upper(s[i]) != upper) return false;
  ++i;
  return true;
}

}  // namespace scan_detail

struct SubLine {
  bool matched = false;  // the line opens or closes a subroutine definition
  bool ends = false;     // it closes one (endsub)
};

// ^/?N\d+\s+o\s*(<[^>]*>|\d+)\s*(end)?sub\b
// Every part is followed by something it cannot consume, so no backtracking
// could find another match: one pass from the start decides.
inline SubLine ScanSubLine(std::string_view line) {
  using namespace scan_detail;
  size_t i = 0;
  Char(line, i, '/');
  if (!Char(line, i, 'N') || !Digits(line, i)) return {};
  const size_t o = i;
  SkipSpaces(line, i);
  if (i == o || !Char(line, i, 'O')) return {};
  SkipSpaces(line, i);
  if (i < line.size() && line[i] == '<') {
    const size_t close = line.find('>', i + 1);
    if (close == std::string_view::npos) return {};
    i = close + 1;
  } else if (!Digits(line, i)) {
    return {};
  }
  SkipSpaces(line, i);
  // "end" not followed by "sub" cannot be "sub" either: no second try.
  const bool ends = Keyword(line, i, "END");
  if (!Keyword(line, i, "SUB")) return {};
  if (i < line.size() && IsWord(line[i])) return {};
  return {true, ends};
}

// #\s*<\s*(_[a-z0-9_]+)\s*>\s*=, every match from left to right as
// std::sregex_iterator finds them: onName(group 1) in the line's own case.
// A '#' that starts no match is passed by one byte only, so "#<#<_a>=" still
// finds _a; a match holds no '#' but its first, so the next search starts after it.
template <typename OnName>
void ScanGlobalAssigns(std::string_view line, OnName&& onName) {
  using namespace scan_detail;
  // From just past a '#': the match's end, or 0 if this '#' starts none.
  auto matchAt = [line](size_t i, std::string_view& name) -> size_t {
    SkipSpaces(line, i);
    if (i >= line.size() || line[i] != '<') return 0;
    ++i;
    SkipSpaces(line, i);
    const size_t from = i;
    if (i >= line.size() || line[i] != '_') return 0;
    ++i;
    while (i < line.size() && IsWord(line[i])) ++i;
    if (i == from + 1) return 0;
    name = line.substr(from, i - from);
    SkipSpaces(line, i);
    if (i >= line.size() || line[i] != '>') return 0;
    ++i;
    SkipSpaces(line, i);
    if (i >= line.size() || line[i] != '=') return 0;
    return i + 1;
  };
  size_t hash = 0;
  while ((hash = line.find('#', hash)) != std::string_view::npos) {
    std::string_view name;
    if (const size_t end = matchAt(hash + 1, name)) {
      onName(name);
      hash = end;
    } else {
      ++hash;
    }
  }
}

}  // namespace qmx::tool
