// Fixed-point text of a double, the same characters as
// std::to_chars(..., std::chars_format::fixed, decimals), made from the
// value scaled to an integer: the trace writes a dozen numbers per 4 ms
// slice, and to_chars' general algorithm cost more than the run itself.
//
// A finite double is m * 2^e exactly, so v * 10^d is m * 10^d / 2^-e. For
// up to 3 decimals m * 10^d stays below 2^63, and the quotient and the
// remainder of the shift round it exactly, ties to even as to_chars does,
// with no error from a floating multiplication to guard against.
// Magnitudes of 2^52 and more, NaN and infinities go to to_chars.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace qmx::tool {

inline constexpr int kFixedMaxDecimals = 3;  // more: to_chars

// Writes `v` with `Decimals` digits after the point into [out, end) and
// returns the end of the text, or `out` when it does not fit, as to_chars
// would.
template <int Decimals>
char* FormatFixed(char* out, char* end, double v) {
  static_assert(Decimals >= 0 && Decimals <= kFixedMaxDecimals);
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  // Below 2^52 the binary exponent is negative; that also excludes NaN and
  // infinity.
  if (biased >= 1075 || end - out < 24) {
    const auto r = std::to_chars(out, end, v, std::chars_format::fixed, Decimals);
    return r.ec == std::errc() ? r.ptr : out;
  }
  constexpr uint64_t kScale = Decimals == 3 ? 1000 : Decimals == 2 ? 100 : Decimals == 1 ? 10 : 1;
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t mantissa = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
  const int shift = biased == 0 ? 1074 : 1075 - biased;  // v = mantissa / 2^shift, shift >= 1
  const uint64_t product = mantissa * kScale;            // < 2^53 * 1000 < 2^63
  uint64_t n = 0;                                        // |v| * 10^d, rounded
  if (shift < 64) {
    n = product >> shift;
    const uint64_t rest = product & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (n & 1))) ++n;
  }  // else the product is below 2^63 / 2^64: under a half, so 0
  char* o = out;
  if (bits >> 63) *o++ = '-';  // to_chars keeps the sign of what rounds to zero
  uint64_t whole = n / kScale;
  unsigned part = static_cast<unsigned>(n % kScale);
  int length = 1;
  for (uint64_t w = whole; w >= 10; w /= 10) ++length;
  // Written from the last digit back, two at a time.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = o + length;
  o = p;
  if constexpr (Decimals > 0) {
    *o = '.';
    o += 1 + Decimals;
    char* q = o;
    if constexpr (Decimals % 2 == 1) {
      *--q = static_cast<char>('0' + part % 10);
      part /= 10;
    }
    for (int left = Decimals / 2; left > 0; --left) {
      q -= 2;
      std::memcpy(q, kPairs + 2 * (part % 100), 2);
      part /= 100;
    }
  }
  while (whole >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (whole % 100), 2);
    whole /= 100;
  }
  if (whole >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * whole, 2);
  } else {
    *--p = static_cast<char>('0' + whole);
  }
  return o;
}

// The same with the number of decimals chosen at run time.
inline char* FormatFixed(char* out, char* end, double v, int decimals) {
  switch (decimals) {
    case 0:
      return FormatFixed<0>(out, end, v);
    case 1:
      return FormatFixed<1>(out, end, v);
    case 2:
      return FormatFixed<2>(out, end, v);
    case 3:
      return FormatFixed<3>(out, end, v);
    default: {
      const auto r = std::to_chars(out, end, v, std::chars_format::fixed, decimals);
      return r.ec == std::errc() ? r.ptr : out;
    }
  }
}

}  // namespace qmx::tool
