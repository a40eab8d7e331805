// The card's framing of the plug-in's byte stream: packets found whatever
// the write boundaries, framing errors counted once per loss of step, and
// the stop packet told apart from an output packet followed by motion.
#include "card/stream_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_test_util.h"

namespace qmx::sim {
namespace {

using testing::Hex;

// Writes every packet as a short token: S status request, D direction,
// O output run, R record, P probe, T stop, E framing error.
class LogSink : public PacketSink {
 public:
  std::string log;

  void OnStatusRequest() override { Add("S"); }
  void OnDirection(uint8_t d) override { Add("D" + HexByte(d)); }
  void OnOutput(const uint8_t o[3], uint8_t d, uint8_t s) override {
    Add("O" + HexByte(o[0]) + "," + HexByte(o[1]) + "," + HexByte(o[2]) + "," + HexByte(d) + "," +
        HexByte(s));
  }
  void OnRecord(const int32_t c[4]) override {
    Add("R" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
        std::to_string(c[3]));
  }
  void OnProbe() override { Add("P"); }
  void OnStop() override { Add("T"); }
  void OnFramingError() override { Add("E"); }

 private:
  static std::string HexByte(uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    return {kDigits[b >> 4], kDigits[b & 15]};
  }
  void Add(const std::string& token) { log += (log.empty() ? "" : " ") + token; }
};

std::string Parse(const std::vector<uint8_t>& bytes) {
  StreamParser parser;
  LogSink sink;
  parser.Feed(bytes.data(), bytes.size(), sink);
  return sink.log;
}

// One of every packet the plug-in sends, in an order it could send them.
const std::vector<uint8_t> kSession =
    Hex("E9 48 "                                // direction packet
        "F2 00 "                                // status request
        "EC 01 EB 02 EA 03 E9 48 E8 C8 "        // output packet, spindle 200
        "F7 00 FD 01 00 7F 1F 40 0C 00 10 "     // record 1, -1, 1600, -2048
        "F7 00 FD 00 00 00 00 00 00 00 00 "     // record of zeros
        "F4 00 F5 00 F6 00 "                    // probe packet
        "EC 00 EB 7E EA 7F E9 00 E8 00 F7 00 "  // stop packet
        "F2 00");
const char kSessionPackets[] =
    "D48 S O01,02,03,48,C8 R1,-1,1600,-2048 R0,0,0,0 P O00,7E,7F,00,00 T S";

TEST(StreamParser, ReadsEveryPacketKind) {
  EXPECT_EQ(Parse(kSession), kSessionPackets);
}

TEST(StreamParser, PacketsDoNotDependOnWriteBoundaries) {
  // Chunk sizes, repeated until the stream is used up.
  const std::vector<std::vector<size_t>> kChunkings = {
      {1}, {2}, {3}, {5}, {7}, {11}, {1, 10}, {4, 9, 2}, {13, 1, 1}, {kSession.size()}};
  for (const auto& chunks : kChunkings) {
    SCOPED_TRACE("first chunk " + std::to_string(chunks[0]) + " of " +
                 std::to_string(chunks.size()));
    StreamParser parser;
    LogSink sink;
    size_t at = 0;
    for (size_t i = 0; at < kSession.size(); ++i) {
      const size_t n = std::min(chunks[i % chunks.size()], kSession.size() - at);
      parser.Feed(kSession.data() + at, n, sink);
      at += n;
    }
    EXPECT_EQ(sink.log, kSessionPackets);
  }
}

TEST(StreamParser, EveryCutPointGivesTheSamePackets) {
  for (size_t cut = 0; cut <= kSession.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    StreamParser parser;
    LogSink sink;
    parser.Feed(kSession.data(), cut, sink);
    parser.Feed(kSession.data() + cut, kSession.size() - cut, sink);
    EXPECT_EQ(sink.log, kSessionPackets);
  }
}

struct BrokenCase {
  const char* what;
  const char* bytes;
  const char* packets;
};

TEST(StreamParser, CountsFramingErrorsAndFindsItsStepAgain) {
  const BrokenCase kCases[] = {
      {"a stray byte before a request", "05 F2 00", "E S"},
      {"a run of stray bytes is one error", "05 06 07 08 F2 00", "E S"},
      {"an unknown tag", "F0 F2 00", "E S"},
      {"the lowest byte with bit 7 set", "80 F2 00", "E S"},
      {"a tag inside axis data drops the record", "F7 00 FD 01 00 02 F2 00", "E S"},
      {"a lost byte, then the record sent again",
       "F7 00 FD 01 00 01 00 01 00 01 "
       "F7 00 FD 02 00 02 00 02 00 02 00",
       "E R2,2,2,2"},
      {"a record header with no axis data", "F7 00 F2 00", "E S"},
      {"axis data with no record header", "FD 01 00 01 00 01 00 01 00 F2 00", "E S"},
      {"a probe packet cut short", "F4 00 F5 00 F2 00", "E S"},
      {"probe fields out of order", "F5 00 F6 00 F2 00", "E S"},
      {"a request whose data byte is not 0", "F2 01 F2 00", "E S"},
      {"bit 7 set in an output byte", "EC 85 EB 00 F2 00", "E S"},
      {"an output run with a field missing", "EC 01 EA 03 F2 00", "E S"},
      {"a run field with no run", "EB 02 F2 00", "E S"},
      {"two incidents count twice", "05 F2 00 06 F2 00", "E S E S"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Parse(Hex(c.bytes)), c.packets);
  }
}

TEST(StreamParser, DirectionFieldOutsideAnOutputRunIsADirectionPacket) {
  // The start-up exchange: direction packet straight before a request.
  EXPECT_EQ(Parse(Hex("E9 48 F2 00")), "D48 S");
  // A run broken off before its direction field leaves the field alone.
  EXPECT_EQ(Parse(Hex("EC 01 EB 02 E9 30")), "E D30");
}

TEST(StreamParser, SpindleByteMayHaveBit7Set) {
  EXPECT_EQ(Parse(Hex("EC 00 EB 00 EA 00 E9 00 E8 80 EC 00 EB 00 EA 00 E9 00 E8 C8")),
            "O00,00,00,00,80 O00,00,00,00,C8");
}

TEST(StreamParser, OutputPacketFollowedByMotionIsNoStop) {
  EXPECT_EQ(Parse(Hex("EC 00 EB 7E EA 7F E9 00 E8 00 F7 00 FD 05 00 00 00 00 00 00 00")),
            "O00,7E,7F,00,00 R5,0,0,0");
}

TEST(StreamParser, StopPacketAtTheEndIsSettledByFlush) {
  StreamParser parser;
  LogSink sink;
  const auto stop = testing::Bytes(link::EncodeStopPacket());
  parser.Feed(stop.data(), stop.size(), sink);
  EXPECT_TRUE(parser.HeaderPending());
  EXPECT_EQ(sink.log, "O00,7E,7F,00,00");
  parser.Flush(sink);
  EXPECT_FALSE(parser.HeaderPending());
  EXPECT_EQ(sink.log, "O00,7E,7F,00,00 T");
}

TEST(StreamParser, FlushedHeaderAfterARecordIsAPartialRecord) {
  StreamParser parser;
  LogSink sink;
  const auto bytes = Hex("F7 00 FD 00 00 00 00 00 00 00 00 F7 00");
  parser.Feed(bytes.data(), bytes.size(), sink);
  parser.Flush(sink);
  EXPECT_EQ(sink.log, "R0,0,0,0 E");
}

TEST(StreamParser, ResetForgetsAPartialPacket) {
  StreamParser parser;
  LogSink sink;
  const auto head = Hex("F7 00 FD 01 00");
  const auto request = Hex("F2 00");
  parser.Feed(head.data(), head.size(), sink);
  parser.Reset();
  parser.Feed(request.data(), request.size(), sink);
  EXPECT_EQ(sink.log, "S");
}

// Whole packets are decoded at once where the stream allows it; streams
// made of packets, pieces of packets and stray bytes must read the same
// as when every byte comes on its own.
TEST(StreamParser, WholeWritesReadAsByteByByte) {
  const std::vector<std::vector<uint8_t>> kPieces = {
      Hex("F7 00 FD 01 00 7F 1F 40 0C 00 10"),  // a record
      Hex("F7 00 FD 00 00 00 00 00 00 00 00"),
      Hex("F7 00 FD 01 00 7F 9F 40 0C 00 10"),  // a tag inside the axis data
      Hex("F7 01 FD 00 00 00 00 00 00 00 00"),  // a header that carries 01
      Hex("F7 00 FD 01 00 7F"),                 // a record cut short
      Hex("EC 01 EB 02 EA 03 E9 48 E8 C8"),     // an output run
      Hex("EC 00 EB 7E EA 7F E9 00 E8 00 F7 00"),
      Hex("EC 01 EB 82 EA 03 E9 48 E8 C8"),  // a tag inside the run
      Hex("EC 01 EB 02 E9 48 E8 C8"),        // a run missing a field
      Hex("EC 01 EB 02 EA 03"),              // a run cut short
      Hex("F2 01"),                          // a request that carries 01
      Hex("F4 00 F5 00 F6 00"),
      Hex("F2 00"),
      Hex("E9 48"),
      Hex("F7 00"),
      Hex("FD"),
      Hex("00"),
      Hex("C3"),
  };
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<uint8_t> stream;
    for (int k = 0; k < 40; ++k) {
      // Mostly whole packets, as the plug-in writes them.
      const uint32_t pick = next() % 6;
      const auto& piece = pick < 2   ? kPieces[0]
                          : pick < 3 ? kPieces[5]
                          : pick < 4 ? kPieces[12]
                                     : kPieces[next() % kPieces.size()];
      stream.insert(stream.end(), piece.begin(), piece.end());
    }
    StreamParser whole, single;
    LogSink wholeLog, singleLog;
    whole.Feed(stream.data(), stream.size(), wholeLog);
    for (uint8_t b : stream) single.Feed(&b, 1, singleLog);
    whole.Flush(wholeLog);
    single.Flush(singleLog);
    ASSERT_EQ(wholeLog.log, singleLog.log);
  }
}

}  // namespace
}  // namespace qmx::sim
