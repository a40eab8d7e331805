// The interpreter's numbers read without strtod must be strtod's, to the
// bit and to the character where it stops.
#include "decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qmx::tool {
namespace {

// Every check runs through one helper that parses the same text with strtod and with ReadDecimal
// and compares value and stopping point; a fixed list of edge cases and a seeded stream of made-up
// numbers feed it.
void ExpectAsStrtod(const std::string& text) {
  char* wantEnd = nullptr;
  char* gotEnd = nullptr;
  const double want = std::strtod(text.c_str(), &wantEnd);
  const double got = ReadDecimal(text.c_str(), &gotEnd);
  // Comparing bits tells -0 from 0 and lets a NaN match itself, which == on doubles would not.
  uint64_t wantBits = 0, gotBits = 0;
  std::memcpy(&wantBits, &want, sizeof want);
  std::memcpy(&gotBits, &got, sizeof got);
  ASSERT_EQ(gotBits, wantBits) << '"' << text << '"';
  ASSERT_EQ(gotEnd - text.c_str(), wantEnd - text.c_str()) << '"' << text << '"';
}

TEST(ReadDecimal, EdgesReadAsStrtod) {
  const std::vector<std::string> cases = {
      "0",
      "-0",
      "-0.0000",
      "12.0000",
      "-12.3456)",
      "0.1",
      "0.3",
      "123456789012345",
      "1234567890123456",
      "9007199254740993",
      "1.",
      "1.x",
      "-",
      "-.5",
      ".5",
      "+3",
      " 7.5",
      "\t7.5",
      "1e3",
      "1.5E-2",
      "0x1A",
      "inf",
      "nan",
      "12.34.56",
      "12,34",
      "12_",
      "1.000000000000001",
      "99999.9999",
      "0.0000001",
      "-300.0000, 0.0000",
  };
  for (const std::string& c : cases) ExpectAsStrtod(c);
}

TEST(ReadDecimal, RandomNumbersReadAsStrtod) {
  uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat quickly, so only the top 31 are used.
    return state >> 33;
  };
  for (int k = 0; k < 300000; ++k) {
    std::string s = next() % 3 == 0 ? "-" : "";
    // At most 11 digits before the point and 8 after it; either count may be zero, giving texts
    // such as "-", "." or "12.".
    const int whole = static_cast<int>(next() % 12), part = static_cast<int>(next() % 9);
    for (int i = 0; i < whole; ++i) s += static_cast<char>('0' + next() % 10);
    if (next() % 4) {
      s += '.';
      for (int i = 0; i < part; ++i) s += static_cast<char>('0' + next() % 10);
    }
    static const char kAfter[] = " ,)eE.x0";
    // The - 1 keeps the string's terminating null from being picked.
    if (next() % 2) s += kAfter[next() % (sizeof kAfter - 1)];
    ExpectAsStrtod(s);
  }
}

}  // namespace
}  // namespace qmx::tool
