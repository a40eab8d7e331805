// The trace's number formatting against to_chars, character for character:
// the values where scaling to an integer goes wrong most easily (signs of
// what rounds to zero, binary and decimal ties, the neighbours of ties,
// subnormals, magnitudes past the integer range, NaN and infinities), then
// many values of the kinds a trace holds.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixed_format.h"
#include "support/scratch_dir.h"
#include "trace.h"

namespace qmx::tool {
namespace {

std::string Reference(double v, int decimals, size_t room = 64) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + room, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ec == std::errc() ? r.ptr : buf);
}

std::string Ours(double v, int decimals, size_t room = 64) {
  char buf[400];
  return std::string(buf, FormatFixed(buf, buf + room, v, decimals));
}

std::string Hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Counts mismatches, reporting the first few.
struct Compare {
  int failures = 0;
  size_t checked = 0;
  void operator()(double v, int decimals, size_t room = 64) {
    ++checked;
    const std::string want = Reference(v, decimals, room), got = Ours(v, decimals, room);
    if (want == got) return;
    if (++failures <= 10)
      ADD_FAILURE() << Hex(v) << " with " << decimals << " decimals in " << room
                    << " chars: to_chars \"" << want << "\", FormatFixed \"" << got << "\"";
  }
};

TEST(FixedFormatTest, EdgeCasesReadAsToCharsWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // What to_chars writes, spelled out, so that both cannot drift together.
  struct Case {
    double v;
    int decimals;
    const char* text;
  };
  const Case kCases[] = {
      {0.0, 3, "0.000"},
      {-0.0, 3, "-0.000"},
      {-0.0004, 3, "-0.000"},  // negative, rounds to zero: keeps its sign
      {-0.004, 2, "-0.00"},
      {-tiny, 3, "-0.000"},
      {tiny, 2, "0.00"},
      {0.0625, 3, "0.062"},  // exact binary tie: to even
      {0.1875, 3, "0.188"},
      {-0.0625, 3, "-0.062"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {31.25, 1, "31.2"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.5, 0, "0"},
      {0.0025, 3, "0.003"},  // a decimal tie, a little above it in binary
      {1.0005, 3, "1.000"},  // and one a little below
      {0.0035, 3, "0.004"},
      {2.675, 2, "2.67"},
      {0.9995, 3, "1.000"},
      {0.99949, 3, "0.999"},
      {9.995, 2, "9.99"},
      {99.995, 2, "100.00"},
      {1e-300, 3, "0.000"},
      {123456.789, 3, "123456.789"},
      {-187.52, 3, "-187.520"},
      {4503599627370495.5, 3, "4503599627370495.500"},  // the largest with a fraction
      {4503599627370496.0, 3, "4503599627370496.000"},  // 2^52: to_chars' own
      {9007199254740993.0, 2, "9007199254740992.00"},
      {1e20, 3, "100000000000000000000.000"},
      {-1e22, 2, "-10000000000000000000000.00"},
      {inf, 3, "inf"},
      {-inf, 2, "-inf"},
      {nan, 3, "nan"},
      {-nan, 3, "-nan"},
      {max, 3, ""},  // does not fit in the trace's 64 characters
      {0.1, 17, "0.10000000000000001"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Reference(c.v, c.decimals), c.text) << Hex(c.v) << ", " << c.decimals;
    EXPECT_EQ(Ours(c.v, c.decimals), c.text) << Hex(c.v) << ", " << c.decimals;
  }
  // The neighbours of ties, which a scaled floating product rounds onto them.
  Compare compare;
  for (int decimals = 0; decimals <= 4; ++decimals)
    for (double tie : {0.0005, 0.0015, 0.0025, 0.0625, 0.005, 0.015, 0.125, 0.5, 1.5, 2.5, 1.0005,
                       187.5025, 1234.5675, 99999.9995})
      for (double v : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e9),
                       std::nextafter(std::nextafter(tie, 0.0), 0.0),
                       std::nextafter(std::nextafter(tie, 1e9), 1e9)}) {
        compare(v, decimals);
        compare(-v, decimals);
      }
  // Too little room fails as to_chars fails.
  for (size_t room : {0, 1, 4, 5, 6, 8, 23, 24})
    for (double v : {123.456, -0.0625, 1e20, 0.0}) compare(v, 3, room);
  EXPECT_EQ(compare.failures, 0);
}

TEST(FixedFormatTest, ManyValuesOfTheKindsATraceHoldsReadAsToCharsWritesThem) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int64_t> steps(-40'000'000, 40'000'000);
  Compare compare;
  auto both = [&](double v) {
    for (int decimals = 0; decimals <= 4; ++decimals) {
      compare(v, decimals);
      compare(-v, decimals);
    }
  };
  for (int i = 0; i < 50'000; ++i) {
    // Positions and velocities: a step count over the steps per unit.
    const double k = static_cast<double>(steps(rng));
    for (double spu : {200.0, 400.0, 800.0, 3.0, 7.0, 100.0, 5080.0, 1600.0 / 3}) both(k / spu);
    both(k / 800 / 0.004);
    // Times: microseconds as seconds.
    both(static_cast<double>(steps(rng) & 0xFFFFFFF) / 1000.0 / 1000);
    // Anything up to a metre, a kilometre, and magnitudes from tiny to huge.
    both(unit(rng) * 1000);
    both(unit(rng) * 1e6);
    both(std::pow(10.0, unit(rng) * 40 - 20));
    // Decimal ties and their neighbours.
    const double tie = (std::floor(unit(rng) * 2e6) + 0.5) / 1000;
    both(tie);
    both(std::nextafter(tie, 0.0));
    both(std::nextafter(tie, 1e9));
    // Any bit pattern at all: subnormals, NaNs, infinities, the huge.
    both(std::bit_cast<double>(rng()));
  }
  EXPECT_EQ(compare.failures, 0) << "of " << compare.checked;
}

// A whole row through the trace: every number in its place, as to_chars
// wrote it, whatever its neighbours and whichever sequence's name;
// and whatever the row before held, the same or not (the trace copies what
// repeats from it).
TEST(FixedFormatTest, TraceRowsHoldEachNumberAsToCharsWritesIt) {
  const test::ScratchDir dir("qmx7k-rows");
  const std::string path = dir.File("rows.csv");
  std::vector<Sample> samples(5);
  samples[0].timeMs = 4497.5;  // 4.4975 s, a tie in decimal, below it in binary
  samples[0].line = 12;
  samples[0].sequence = Sequence::Move;
  samples[0].commanded = {-0.0, 0.0625, -0.0004, 187.5025};
  samples[0].position = {1e20, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), 2.675};
  samples[0].velocity = {31.25, -0.004, 99.995, 0.125};
  samples[0].inputs = 0x80000011;
  samples[0].outputs = {0xA5, 0x0F, 0x00};
  samples[0].direction = 0x07;
  samples[0].spindle = 255;
  samples[0].fifo = 1024;
  samples[1] = samples[0];
  samples[1].timeMs = 1e10;
  samples[1].line = -3;  // written as 0
  samples[1].sequence = Sequence::Dwell;
  samples[1].position[0] = std::numeric_limits<double>::max();  // too long: left out
  samples[2].timeMs = 0.0005;
  samples[3] = samples[0];  // back from all zeros
  samples[3].position[2] = 7;
  samples[4] = samples[3];  // all repeated but the NaN's neighbour
  samples[4].position[1] = -1;
  {
    CsvTrace trace(path, false);
    for (const Sample& s : samples) trace.OnSample(s);
    trace.Close();
  }
  // What follows the numbers, as the report writes it.
  const std::string kTails[] = {",10001000000000000000000000000001,A50F00,07,255,1024",
                                ",10001000000000000000000000000001,A50F00,07,255,1024",
                                ",00000000000000000000000000000000,000000,00,0,0",
                                ",10001000000000000000000000000001,A50F00,07,255,1024",
                                ",10001000000000000000000000000001,A50F00,07,255,1024"};
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));  // the header
  for (size_t k = 0; k < samples.size(); ++k) {
    const Sample& s = samples[k];
    std::string want = Reference(s.timeMs / 1000, 3) + "," + std::to_string(std::max(s.line, 0)) +
                       "," + SequenceName(s.sequence);
    for (double v : s.commanded) want += "," + Reference(v, 3);
    for (double v : s.position) want += "," + Reference(v, 3);
    for (double v : s.velocity) want += "," + Reference(v, 2);
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, want + kTails[k]) << "row " << k;
  }
  EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
}  // namespace qmx::tool
