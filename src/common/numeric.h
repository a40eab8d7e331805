// Numeric conversions shared by every part of the plug-in.
//
// The plug-in converts doubles to 32-bit integers by truncation toward zero
// throughout. A plain cast is undefined for NaN and for values outside the
// int32 range, so every such conversion goes through TruncToInt32.
#pragma once

#include <cmath>
#include <cstdint>

namespace qmx {

// Truncates toward zero; NaN gives 0, values beyond the range saturate.
constexpr int32_t TruncToInt32(double v) {
  if (!(v == v)) return 0;  // NaN
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// TruncToInt32(std::round(v)): to nearest, halves away from zero, without
// the library call (the simulator's planner rounds every axis of every
// slice). v minus its truncation is exact wherever the result is in range.
// Free of branches on the fraction, which is a coin toss for the predictor.
constexpr int32_t RoundToInt32(double v) {
  const int32_t t = TruncToInt32(v);
  const double rest = v - t;
  const int64_t r = int64_t{t} + (rest >= 0.5) - (rest <= -0.5);
  return static_cast<int32_t>(r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? INT32_MIN : r);
}

// Two's-complement wrap-around arithmetic without signed overflow.
constexpr int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// |a - b| as int32, wrapping like the card's counters instead of overflowing.
constexpr int32_t WrapAbsDiff(int32_t a, int32_t b) {
  int32_t d = WrapSub(a, b);
  return d < 0 ? WrapSub(0, d) : d;
}

}  // namespace qmx
