// The card's wire protocol: every packet the plug-in sends and the status
// frame the card answers with, as pure functions from values to bytes and
// back. No I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qmx::link {

namespace tag {
inline constexpr uint8_t kSpindle = 0xE8;
inline constexpr uint8_t kDirection = 0xE9;
inline constexpr uint8_t kOutput3 = 0xEA;
inline constexpr uint8_t kOutput2 = 0xEB;
inline constexpr uint8_t kOutput1 = 0xEC;
inline constexpr uint8_t kStatusRequest = 0xF2;
inline constexpr uint8_t kProbe1 = 0xF4;
inline constexpr uint8_t kProbe2 = 0xF5;
inline constexpr uint8_t kProbe3 = 0xF6;
inline constexpr uint8_t kRecordHeader = 0xF7;
inline constexpr uint8_t kAxisData = 0xFD;
}  // namespace tag

// The card plays one motion record per slice of this length.
inline constexpr double kSliceSeconds = 0.004;

inline constexpr size_t kRecordSize = 11;
inline constexpr size_t kRecordsPerPacket = 25;
inline constexpr size_t kMotionPacketSize = kRecordSize * kRecordsPerPacket;  // 275
inline constexpr size_t kStatusFrameSize = 23;
inline constexpr size_t kOutputPacketSize = 10;
inline constexpr size_t kStopPacketSize = 12;
inline constexpr size_t kProbePacketSize = 6;

using StatusRequest = std::array<uint8_t, 2>;
using DirectionPacket = std::array<uint8_t, 2>;
using OutputPacket = std::array<uint8_t, kOutputPacketSize>;
using StopPacket = std::array<uint8_t, kStopPacketSize>;
using ProbePacket = std::array<uint8_t, kProbePacketSize>;

constexpr StatusRequest EncodeStatusRequest() {
  return {tag::kStatusRequest, 0x00};
}
constexpr DirectionPacket EncodeDirectionPacket(int32_t directionMask) {
  return {tag::kDirection, static_cast<uint8_t>(directionMask & 0x7F)};
}
constexpr ProbePacket EncodeProbePacket() {
  return {tag::kProbe1, 0, tag::kProbe2, 0, tag::kProbe3, 0};
}
constexpr StopPacket EncodeStopPacket() {
  return {tag::kOutput1,   0x00, tag::kOutput2, 0x7E, tag::kOutput3,      0x7F,
          tag::kDirection, 0x00, tag::kSpindle, 0x00, tag::kRecordHeader, 0x00};
}
// Output bytes are masked to 7 bits here; the spindle byte goes as it is.
constexpr OutputPacket EncodeOutputPacket(const std::array<uint8_t, 3>& out, uint8_t direction,
                                          uint8_t spindle) {
  return {tag::kOutput1,   static_cast<uint8_t>(out[0] & 0x7F),
          tag::kOutput2,   static_cast<uint8_t>(out[1] & 0x7F),
          tag::kOutput3,   static_cast<uint8_t>(out[2] & 0x7F),
          tag::kDirection, static_cast<uint8_t>(direction & 0x7F),
          tag::kSpindle,   spindle};
}

// Low and high axis bytes: bits 0..6 and 7..11 of the count; higher bits
// do not travel.
constexpr uint8_t AxisLowByte(int32_t v) {
  return static_cast<uint8_t>(v & 0x7F);
}
constexpr uint8_t AxisHighByte(int32_t v) {
  return static_cast<uint8_t>((v >> 7) & 0x1F);
}

// Writes one 11-byte motion record for the X, Y, Z, A step counts.
inline void EncodeMotionRecord(uint8_t* record, const int32_t steps[4]) {
  record[0] = tag::kRecordHeader;
  record[1] = 0x00;
  record[2] = tag::kAxisData;
  for (int j = 0; j < 4; ++j) {
    record[3 + 2 * j] = AxisLowByte(steps[j]);
    record[4 + 2 * j] = AxisHighByte(steps[j]);
  }
}

// The 12-bit count a record carries, as the card reads it back.
constexpr int32_t DecodeAxisCount(uint8_t low, uint8_t high) {
  int32_t v = (low & 0x7F) | ((high & 0x1F) << 7);
  return v >= 2048 ? v - 4096 : v;
}

// The card's signed 24-bit fields: above 0x7FFFFF a field stands for
// v - 0xFFFFFF (so 0xFFFFFF reads 0), as the card encodes it.
constexpr int32_t DecodeSigned24(const uint8_t* p) {
  int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  return v > 0x7FFFFF ? v - 0xFFFFFF : v;
}
// Inverse of DecodeSigned24 for -8388607..8388607 (used by the simulator).
inline void EncodeSigned24(int32_t v, uint8_t* p) {
  uint32_t u = v < 0 ? static_cast<uint32_t>(0xFFFFFF + v) : static_cast<uint32_t>(v);
  p[0] = u & 0xFF;
  p[1] = (u >> 8) & 0xFF;
  p[2] = (u >> 16) & 0xFF;
}

namespace flag {
inline constexpr uint8_t kRateBit = 0x20;
inline constexpr uint8_t kIdleBit = 0x80;
}  // namespace flag

struct StatusFrame {
  int32_t position[4] = {};  // X, Y, Z, A
  uint16_t spindleCount = 0;
  int32_t mpgCount = 0;
  uint8_t inputBytes[4] = {};
  uint8_t selectorBits = 0;
  uint8_t flags = 0;
};

StatusFrame DecodeStatusFrame(const uint8_t* frame);  // kStatusFrameSize bytes
void EncodeStatusFrame(const StatusFrame& f, uint8_t* frame);

}  // namespace qmx::link
