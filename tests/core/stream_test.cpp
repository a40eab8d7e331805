// Trajectory streaming: ring entries become motion packets of up to 25
// records, the host's step positions follow what was handed over, and
// short writes, two failures in a row, emergency and offline mode.
#include <gtest/gtest.h>

#include "motion/motion.h"
#include "support/motion_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

constexpr int32_t kRing = 4096;

class StreamTest : public MotionFixture {
 protected:
  StreamTest() {
    Connect();
    for (int i = 0; i < 6; ++i) h().SetAt(f::axisStepPosition, i, -7000 - i);
  }

  static host::Field<double> Delta(int32_t n, int j) {
    return {host::Block::Planner, f::trajSliceDelta0.At(n) + 8 * j};
  }
  static host::Field<double> End(int32_t n, int j) {
    return {host::Block::Planner, f::trajEndPosition0.At(n) + 8 * j};
  }
  void SetEntry(int32_t n, const double (&delta)[4], const double (&end)[4], int32_t tag) {
    for (int j = 0; j < 4; ++j) {
      h().Set(Delta(n, j), delta[j]);
      h().Set(End(n, j), end[j]);
    }
    h().SetAt(f::trajEntryTag, n, tag);
  }
  // A ring holding `count` entries from `read` on. Entry n moves X by
  // n % 100 steps (so records can be told apart), Y by 1, Z by -1, A by 2,
  // and ends at X = 10·n, Y = -n, Z = n + 0.75, A = -n - 0.75.
  void FillRing(int32_t read, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
      const int32_t n = (read + k) % kRing;
      SetEntry(n, {double(n % 100), 1, -1, 2}, {10.0 * n, -1.0 * n, n + 0.75, -n - 0.75}, 5000 + n);
    }
    h().Set(f::trajReadIndex, read);
    h().Set(f::trajWriteIndex, (read + count) % kRing);
  }
  int32_t ReadIndex() { return h().Get(f::trajReadIndex); }
  void Stream(int cycles = 1) {
    for (int i = 0; i < cycles; ++i) StreamTrajectory(core().motion);
  }
};

TEST_F(StreamTest, EmptyRingSendsNothingAndChangesNothing) {
  for (int32_t index : {0, 100, 4095}) {
    FillRing(index, 0);
    h().Set(f::trajFlush, 1);
    const Snapshot before = Take();
    Stream();
    ExpectSame(before, Take());
  }
}

TEST_F(StreamTest, RingLevelAndFlushDecideWhetherAPacketLeaves) {
  struct Case {
    int32_t read, count;
    uint8_t flush;
    size_t packetBytes;  // 0: nothing sent
  };
  const Case cases[] = {
      {0, 24, 0, 0},    {0, 24, 1, 264},    {0, 25, 0, 275},      {0, 1, 0, 0},
      {0, 1, 1, 11},    {7, 60, 0, 275},    {7, 60, 1, 275},      {4000, 126, 0, 275},
      {4090, 11, 0, 0}, {4090, 11, 1, 121}, {4095, 4095, 0, 275},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "read " << c.read << ", " << c.count << " entries, flush " << int(c.flush));
    Fake().Reset();
    FillRing(c.read, c.count);
    h().Set(f::trajFlush, c.flush);
    Stream();
    if (c.packetBytes == 0) {
      EXPECT_EQ(Writes(), 0u);
      EXPECT_EQ(ReadIndex(), c.read);
      continue;
    }
    ASSERT_EQ(Writes(), 1u);
    EXPECT_EQ(LastWrite().size(), c.packetBytes);
    EXPECT_EQ(ReadIndex(), (c.read + int32_t(c.packetBytes / 11)) % kRing);
  }
}

TEST_F(StreamTest, SixtyEntriesLeaveAsTwoFullPacketsAndTenWaitForFlush) {
  FillRing(0, 60);
  Stream();
  Stream();
  ASSERT_EQ(Writes(), 2u);
  EXPECT_EQ(ReadIndex(), 50);
  Stream(3);
  EXPECT_EQ(Writes(), 2u);
  EXPECT_EQ(ReadIndex(), 50);

  h().Set(f::trajFlush, 1);
  Stream();
  ASSERT_EQ(Writes(), 3u);
  EXPECT_EQ(LastWrite().size(), 110u);
  EXPECT_EQ(ReadIndex(), 60);
  // The records are the entries in ring order, one packet after the other.
  std::vector<int32_t> x;
  for (const auto& w : Fake().writes)
    for (int32_t v : AxisSteps(w, 0)) x.push_back(v);
  ASSERT_EQ(x.size(), 60u);
  for (int32_t n = 0; n < 60; ++n) EXPECT_EQ(x[n], n) << "record " << n;
}

TEST_F(StreamTest, ReadingWrapsFromTheLastEntryToTheFirst) {
  FillRing(4090, 11);
  h().Set(f::trajFlush, 1);
  Stream();
  ASSERT_EQ(Writes(), 1u);
  const std::vector<int32_t> x = AxisSteps(LastWrite(), 0);
  EXPECT_EQ(x, (std::vector<int32_t>{90, 91, 92, 93, 94, 95, 0, 1, 2, 3, 4}));
  EXPECT_EQ(ReadIndex(), 5);
  EXPECT_EQ(h().Get(f::currentEntryTag), 5000 + 4090);
  EXPECT_EQ(Position(0), 40);  // entry 4 was the last one sent
}

TEST_F(StreamTest, SliceDeltasAreTruncatedToTwelveBitCounts) {
  struct Case {
    double delta;
    uint8_t low, high;
  };
  const Case cases[] = {
      {-2.7, 0x7E, 0x1F}, {2048, 0x00, 0x10},    {2.9, 0x02, 0x00},   {-0.5, 0x00, 0x00},
      {-1, 0x7F, 0x1F},   {2047, 0x7F, 0x0F},    {-2048, 0x00, 0x10}, {200, 0x48, 0x01},
      {4097, 0x01, 0x00}, {-4097.9, 0x7F, 0x1F}, {0, 0x00, 0x00},
  };
  h().Set(f::trajFlush, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "delta " << c.delta);
    Fake().Reset();
    const double d = c.delta;
    SetEntry(0, {d, d, d, d}, {0, 0, 0, 0}, 0);
    h().Set(f::trajReadIndex, 0);
    h().Set(f::trajWriteIndex, 1);
    Stream();
    ASSERT_EQ(Writes(), 1u);
    const std::vector<uint8_t> expected = {0xF7,   0x00,  0xFD,   c.low, c.high, c.low,
                                           c.high, c.low, c.high, c.low, c.high};
    EXPECT_EQ(LastWrite(), expected);
  }
}

TEST_F(StreamTest, StepPositionsAreTheTruncatedEndOfTheLastEntrySent) {
  FillRing(0, 30);
  SetEntry(24, {0, 0, 0, 0}, {10.9, -5.9, 1e6, -0.2}, 0);
  SetEntry(29, {0, 0, 0, 0}, {3.5, 4.5, -6.5, 7.5}, 0);
  Stream();
  EXPECT_EQ(Position(0), 10);
  EXPECT_EQ(Position(1), -5);
  EXPECT_EQ(Position(2), 1000000);
  EXPECT_EQ(Position(3), 0);
  EXPECT_EQ(Position(4), -7004);  // B and C are not streamed
  EXPECT_EQ(Position(5), -7005);

  h().Set(f::trajFlush, 1);
  Stream();
  EXPECT_EQ(Position(0), 3);
  EXPECT_EQ(Position(1), 4);
  EXPECT_EQ(Position(2), -6);
  EXPECT_EQ(Position(3), 7);
  EXPECT_EQ(Position(4), -7004);
  EXPECT_EQ(Position(5), -7005);
}

TEST_F(StreamTest, CurrentEntryTagIsTheFirstEntryOfTheNewestPacket) {
  FillRing(100, 30);
  Stream();
  EXPECT_EQ(h().Get(f::currentEntryTag), 5100);
  h().Set(f::trajFlush, 1);
  Stream();
  EXPECT_EQ(h().Get(f::currentEntryTag), 5125);
}

TEST_F(StreamTest, HostOfflineDrainsTheRingWithoutTraffic) {
  h().Set(f::hostOffline, 1);
  FillRing(0, 60);
  Stream();
  EXPECT_EQ(ReadIndex(), 25);
  EXPECT_EQ(Position(0), 240);
  Stream();
  EXPECT_EQ(ReadIndex(), 50);
  Stream();
  EXPECT_EQ(ReadIndex(), 50);  // ten entries wait as they would online
  EXPECT_EQ(Position(0), 490);
  EXPECT_EQ(Writes(), 0u);
  EXPECT_FALSE(dev().resendPending);
}

TEST_F(StreamTest, ShortWriteIsResentWholeAndTheRingWaitsForIt) {
  FillRing(0, 60);
  Fake().shortWrites = {100};
  Stream();
  ASSERT_EQ(Writes(), 1u);
  EXPECT_EQ(ReadIndex(), 25);
  EXPECT_TRUE(dev().resendPending);
  const std::vector<uint8_t> first = LastWrite();
  const int32_t x = Position(0);

  Stream();  // the re-send cycle
  ASSERT_EQ(Writes(), 2u);
  EXPECT_EQ(LastWrite(), first);
  EXPECT_EQ(ReadIndex(), 25);
  EXPECT_EQ(Position(0), x);
  EXPECT_FALSE(dev().resendPending);

  Stream();  // streaming resumes
  ASSERT_EQ(Writes(), 3u);
  EXPECT_EQ(ReadIndex(), 50);
  EXPECT_EQ(AxisSteps(LastWrite(), 0).front(), 25);
}

TEST_F(StreamTest, ResentPacketKeepsItsOwnLength) {
  FillRing(0, 24);
  h().Set(f::trajFlush, 1);
  Fake().shortWrites = {0};
  Stream();
  FillRing(24, 30);  // more arrives meanwhile; the re-send must not grow
  Stream();
  ASSERT_EQ(Writes(), 2u);
  EXPECT_EQ(LastWrite().size(), 264u);
  EXPECT_EQ(Fake().writes[0], Fake().writes[1]);
}

TEST_F(StreamTest, TwoShortWritesInARowDropTheLink) {
  FillRing(0, 60);
  Fake().shortWrites = {10, 10};
  Stream(2);  // the packet, then its re-send, both short
  ASSERT_EQ(Writes(), 2u);
  EXPECT_EQ(dev().sendFailures, 2);

  Stream();
  EXPECT_EQ(Writes(), 2u);
  EXPECT_EQ(Message(), "Data Send Failed\xA3\xA1");
  EXPECT_FALSE(core().link.cardConnected);
  EXPECT_EQ(dev().sendFailures, 0);
  EXPECT_FALSE(dev().resendPending);
  EXPECT_EQ(ReadIndex(), 25);

  const Snapshot down = Take();
  Stream();  // nothing more until the link is back
  ExpectSame(down, Take());
}

TEST_F(StreamTest, FailuresCountedPastTwoByJogPacketsResendInsteadOfGivingUp) {
  // Jog packets do not run the failure check, so three short ones in a row
  // leave the count at 3, which is not the give-up value.
  Fake().shortWrites = {1, 1, 1};
  for (int i = 0; i < 3; ++i) SendJogPacket(core().motion);
  ASSERT_EQ(dev().sendFailures, 3);
  FillRing(0, 30);
  Stream();
  ASSERT_EQ(Writes(), 4u);
  EXPECT_EQ(LastWrite(), Fake().writes[2]);
  EXPECT_TRUE(core().link.cardConnected);
  EXPECT_EQ(ReadIndex(), 0);
  EXPECT_EQ(dev().sendFailures, 0);
}

TEST_F(StreamTest, EmergencyOrALostLinkConsumesNothing) {
  struct Case {
    const char* name;
    uint8_t emergency;
    bool connected;
  };
  for (const Case c :
       {Case{"emergency", 1, true}, Case{"disconnected", 0, false}, Case{"both", 1, false}}) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    FillRing(10, 40);
    h().Set(f::trajFlush, 1);
    h().Set(f::emergency, c.emergency);
    core().link.cardConnected = c.connected;
    // Neither the give-up check nor a pending re-send may run either.
    dev().sendFailures = 2;
    dev().resendPending = true;
    dev().pendingLength = 275;
    const Snapshot before = Take();
    Stream();
    ExpectSame(before, Take());
  }
}

TEST_F(StreamTest, DriverErrorDropsTheLinkButTheEntriesStayConsumed) {
  FillRing(0, 30);
  Fake().writeStatus = 4;
  Stream();
  EXPECT_FALSE(core().link.cardConnected);
  EXPECT_EQ(ReadIndex(), 25);
  EXPECT_EQ(Position(0), 240);
}

}  // namespace
}  // namespace qmx::test
