// What the reader writes into a stretch's program for rs274 and reads back
// from its canonical output: the markers around the job's own lines and
// the state reported at the end, and numbers as the two write them.
#pragma once

#include <cstdio>
#include <string>

namespace qmx::tool::ngc_detail {

// Comments: the preamble ends, the stretch ends.
inline constexpr const char* kBegin = "qmx7k-sim begin";
inline constexpr const char* kEnd = "qmx7k-sim end";
// Messages: the modes at the stretch's end, a global named parameter's value.
inline constexpr const char* kState = "qmx7k-sim state";
inline constexpr const char* kGlobal = "qmx7k-sim global";

// A number for the interpreter: six decimals.
inline std::string Num(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// A number for a person: six significant digits.
inline std::string Short(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace qmx::tool::ngc_detail
