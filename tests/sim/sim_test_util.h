// Small helpers shared by the simulator's tests: byte strings written as
// hex text, and motion packets built with the plug-in's own encoder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "link/protocol.h"

namespace qmx::sim::testing {

// "F2 00 e9 48" -> {0xF2, 0x00, 0xE9, 0x48}
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
  return out;
}

// `count` motion records, each with the same X, Y, Z, A steps.
inline std::vector<uint8_t> Records(size_t count, int32_t x, int32_t y = 0, int32_t z = 0,
                                    int32_t a = 0) {
  const int32_t steps[4] = {x, y, z, a};
  std::vector<uint8_t> out(count * link::kRecordSize);
  for (size_t i = 0; i < count; ++i) link::EncodeMotionRecord(&out[i * link::kRecordSize], steps);
  return out;
}

template <size_t N>
std::vector<uint8_t> Bytes(const std::array<uint8_t, N>& packet) {
  return {packet.begin(), packet.end()};
}

}  // namespace qmx::sim::testing
