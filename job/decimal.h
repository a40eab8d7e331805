// The numbers rs274 writes ("-12.3456"): read without strtod where that
// gives the same double, which for up to 15 digits it always does. m and
// 10^k are then exact doubles, so the one division m / 10^k is the
// correctly rounded value of the decimal, as strtod's is. Anything else
// (more digits, an exponent, hex, inf, a number run into letters or a
// second point) goes to strtod.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace qmx::tool {

// As strtod(p, end).
inline double ReadDecimal(const char* p, char** end) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* q = p;
  const bool negative = *q == '-';
  if (negative) ++q;
  uint64_t m = 0;
  int digits = 0, decimals = 0;
  for (; *q >= '0' && *q <= '9'; ++q, ++digits) m = m * 10 + static_cast<uint64_t>(*q - '0');
  if (digits > 0 && *q == '.' && q[1] >= '0' && q[1] <= '9') {
    for (++q; *q >= '0' && *q <= '9'; ++q, ++digits, ++decimals)
      m = m * 10 + static_cast<uint64_t>(*q - '0');
  }
  const char c = *q;
  const bool runsOn =
      (c >= '0' && c <= '9') || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (digits == 0 || digits > 15 || runsOn) return std::strtod(p, end);
  const double v = static_cast<double>(m) / kPowers[decimals];
  *end = const_cast<char*>(q);
  return negative ? -v : v;
}

}  // namespace qmx::tool
