// The wire protocol's encoders and the status-frame decoder.
#include "link/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmx::link {
namespace {

// Pins the exact bytes exchanged with the card. The encoders turn step counts, output bits and the
// direction mask into packets, and the decoder turns a status frame back into signed counts and
// raw bytes. Most checks compare against literal bytes, because an encoder and decoder that shared
// a mistake would still agree with each other; round trips are added on top.
TEST(MotionRecord, AxisBytesCarryTheLowTwelveBits) {
  struct Case {
    int32_t steps;
    uint8_t low, high;
  };
  // The low byte holds seven bits and the high byte the next five: 1600 is 12 * 128 + 64, so 0x40
  // and 0x0C. Counts outside -2048 to 2047 wrap: 2048 is sent exactly like -2048, and 4101 like 5.
  // Callers have to keep a slice within that range.
  const Case cases[] = {{0, 0x00, 0x00},       {1, 0x01, 0x00},     {-1, 0x7F, 0x1F},
                        {1600, 0x40, 0x0C},    {-1600, 0x40, 0x13}, {-2, 0x7E, 0x1F},
                        {2047, 0x7F, 0x0F},    {2048, 0x00, 0x10},  {-2048, 0x00, 0x10},
                        {4096 + 5, 0x05, 0x00}};
  for (const Case& c : cases) {
    const int32_t steps[4] = {c.steps, 0, 0, 0};
    uint8_t r[kRecordSize];
    EncodeMotionRecord(r, steps);
    EXPECT_EQ(r[3], c.low) << c.steps;
    EXPECT_EQ(r[4], c.high) << c.steps;
    // What the card reads back is the 12-bit two's-complement count.
    const int32_t wrapped = ((c.steps + 2048) & 0xFFF) - 2048;
    EXPECT_EQ(DecodeAxisCount(r[3], r[4]), wrapped) << c.steps;
  }
}

TEST(MotionRecord, ZeroRecordIsHeaderThenEightZeros) {
  const int32_t steps[4] = {0, 0, 0, 0};
  uint8_t r[kRecordSize];
  EncodeMotionRecord(r, steps);
  // Three header bytes, then two bytes for each of the four axes, which makes the record 11 bytes
  // long.
  const std::vector<uint8_t> expected = {0xF7, 0x00, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(r, r + kRecordSize), expected);
}

TEST(MotionRecord, AxesInOrderXYZA) {
  const int32_t steps[4] = {1, 2, 3, 4};
  uint8_t r[kRecordSize];
  EncodeMotionRecord(r, steps);
  // The counts are small enough to fit the low bytes, which sit at every second offset from 3.
  EXPECT_EQ(r[3], 1);
  EXPECT_EQ(r[5], 2);
  EXPECT_EQ(r[7], 3);
  EXPECT_EQ(r[9], 4);
}

TEST(Packets, FixedPacketsHaveTheirExactBytes) {
  EXPECT_EQ(EncodeStatusRequest(), (StatusRequest{0xF2, 0x00}));
  EXPECT_EQ(EncodeProbePacket(), (ProbePacket{0xF4, 0x00, 0xF5, 0x00, 0xF6, 0x00}));
  EXPECT_EQ(EncodeStopPacket(),
            (StopPacket{0xEC, 0x00, 0xEB, 0x7E, 0xEA, 0x7F, 0xE9, 0x00, 0xE8, 0x00, 0xF7, 0x00}));
  EXPECT_EQ(EncodeDirectionPacket(0x48), (DirectionPacket{0xE9, 0x48}));
  // Bits above the low seven are cut from the mask, so 0x1C8 gives the same packet as 0x48.
  EXPECT_EQ(EncodeDirectionPacket(0x1C8), (DirectionPacket{0xE9, 0x48}));
}

TEST(Packets, OutputPacketMasksDataButNotTheSpindleByte) {
  EXPECT_EQ(EncodeOutputPacket({0, 0, 0}, 0x48, 0),
            (OutputPacket{0xEC, 0, 0xEB, 0, 0xEA, 0, 0xE9, 0x48, 0xE8, 0}));
  // Data bytes lose bit 7, so 0xFF becomes 0x7F and 0xCB becomes 0x4B. The spindle value 200 needs
  // that bit and is sent whole.
  EXPECT_EQ(EncodeOutputPacket({0xFF, 0x81, 0x02}, 0xCB, 200),
            (OutputPacket{0xEC, 0x7F, 0xEB, 0x01, 0xEA, 0x02, 0xE9, 0x4B, 0xE8, 200}));
}

TEST(StatusFrame, SignedFieldsUseTheCardsEncoding) {
  struct Case {
    uint8_t b[3];
    int32_t value;
  };
  // Bytes come lowest first. Negative values are ones' complement, one off from two's complement:
  // 0xFFFFFE is -1, 0xFFFFFF is a second form of 0, and the lowest value is -8388607.
  const Case cases[] = {{{0xFF, 0xFF, 0xFF}, 0},        {{0xFE, 0xFF, 0xFF}, -1},
                        {{0x00, 0x00, 0x80}, -8388607}, {{0xFF, 0xFF, 0x7F}, 8388607},
                        {{0x01, 0x00, 0x00}, 1},        {{0x34, 0x12, 0x00}, 0x1234}};
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeSigned24(c.b), c.value);
    uint8_t back[3];
    EncodeSigned24(c.value, back);
    if (c.value != 0) {
      EXPECT_EQ(DecodeSigned24(back), c.value);
    }
  }
}

TEST(StatusFrame, DecodesEveryField) {
  uint8_t b[kStatusFrameSize] = {};
  EncodeSigned24(-5, b + 0);
  EncodeSigned24(100, b + 3);
  EncodeSigned24(-8388607, b + 6);
  EncodeSigned24(7, b + 9);
  // The spindle count takes two bytes, low one first: 0x1234 is 4660. It shifts the fields after
  // it off the three-byte grid.
  b[12] = 0x34;
  b[13] = 0x12;
  EncodeSigned24(-300, b + 14);
  b[17] = 0x01;
  b[18] = 0x02;
  b[19] = 0x03;
  b[20] = 0x80;
  b[21] = 0x7D;
  b[22] = 0xA0;
  const StatusFrame f = DecodeStatusFrame(b);
  EXPECT_EQ(f.position[0], -5);
  EXPECT_EQ(f.position[1], 100);
  EXPECT_EQ(f.position[2], -8388607);
  EXPECT_EQ(f.position[3], 7);
  EXPECT_EQ(f.spindleCount, 4660);
  EXPECT_EQ(f.mpgCount, -300);
  EXPECT_EQ(f.inputBytes[3], 0x80);
  EXPECT_EQ(f.selectorBits, 0x7D);
  EXPECT_EQ(f.flags, 0xA0);

  uint8_t again[kStatusFrameSize];
  // Encoding the decoded frame must give back the same bytes, so no field is dropped or moved on
  // the way.
  EncodeStatusFrame(f, again);
  EXPECT_EQ(std::vector<uint8_t>(again, again + kStatusFrameSize),
            std::vector<uint8_t>(b, b + kStatusFrameSize));
}

}  // namespace
}  // namespace qmx::link
