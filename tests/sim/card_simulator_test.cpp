// The simulated card behind the driver calls: one status frame per
// request, the 24-bit counter fields, FIFO playback and flow control in
// virtual time, the probe packet, and every fault a test can order.
#include "card/card_simulator.h"

#include <gtest/gtest.h>

#include <vector>

#include "link/driver.h"
#include "sim_test_util.h"

namespace qmx::sim {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Records;

constexpr char kDescription[] = "VORTA CNC";

class CardTest : public ::testing::Test {
 protected:
  explicit CardTest(CardConfig config = {}) : card(clock, config) {}

  void SetUp() override { ASSERT_EQ(Open(), ft_status::kOk); }

  uint32_t Open() { return card.OpenEx(kDescription, link::kOpenByDescription, &handle); }

  // Writes everything in one call; returns the count the card accepted.
  uint32_t Write(const std::vector<uint8_t>& bytes) {
    uint32_t written = 0;
    EXPECT_EQ(card.Write(handle, const_cast<uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()), &written),
              ft_status::kOk);
    return written;
  }

  uint32_t Waiting() {
    uint32_t rx = 0, tx = 0, events = 0;
    EXPECT_EQ(card.GetStatus(handle, &rx, &tx, &events), ft_status::kOk);
    return rx;
  }

  std::vector<uint8_t> Read(uint32_t length) {
    std::vector<uint8_t> out(length);
    uint32_t got = 0;
    EXPECT_EQ(card.Read(handle, out.data(), length, &got), ft_status::kOk);
    out.resize(got);
    return out;
  }

  // Asks for a frame and reads it back.
  link::StatusFrame Frame() {
    Write(Bytes(link::EncodeStatusRequest()));
    const auto bytes = Read(link::kStatusFrameSize);
    EXPECT_EQ(bytes.size(), link::kStatusFrameSize);
    return link::DecodeStatusFrame(bytes.data());
  }

  void AdvanceMs(uint64_t ms) {
    clock.AdvanceUs(ms * 1000);
    card.CatchUp();
  }

  VirtualClock clock;
  CardSimulator card;
  void* handle = nullptr;
};

// ---------------------------------------------------------------- frames

TEST_F(CardTest, AnswersEachStatusRequestWithOneFrame) {
  EXPECT_EQ(Waiting(), 0u);
  Write(Hex("F2 00 F2 00"));
  EXPECT_EQ(Waiting(), 2 * link::kStatusFrameSize);
  Write(Hex("F2"));  // half a request answers nothing yet
  EXPECT_EQ(Waiting(), 2 * link::kStatusFrameSize);
  Write(Hex("00"));
  EXPECT_EQ(Waiting(), 3 * link::kStatusFrameSize);
  EXPECT_EQ(card.Stats().statusRequests.packets, 3u);
  EXPECT_EQ(card.Stats().framesSent, 3u);
}

TEST_F(CardTest, ReadTakesWhatWaitsAndNoMore) {
  Write(Hex("F2 00"));
  EXPECT_EQ(Read(10).size(), 10u);
  EXPECT_EQ(Waiting(), 13u);
  EXPECT_EQ(Read(100).size(), 13u);
  EXPECT_EQ(Read(23).size(), 0u);
}

TEST_F(CardTest, FreshCardReportsIdleRateBitAndNothingSelected) {
  const link::StatusFrame f = Frame();
  EXPECT_EQ(f.flags, link::flag::kIdleBit | link::flag::kRateBit);
  EXPECT_EQ(f.selectorBits, 0xFF);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(f.position[j], 0);
}

TEST_F(CardTest, CountersTravelInTheCardsOwnSigned24BitForm) {
  Write(Records(1, -5, 7, -2048, 1));
  AdvanceMs(4);
  Write(Hex("F2 00"));
  const auto raw = Read(link::kStatusFrameSize);
  ASSERT_EQ(raw.size(), link::kStatusFrameSize);
  // -5 goes as 0xFFFFFF - 5, not as two's complement.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 3), Hex("FA FF FF"));
  const link::StatusFrame f = link::DecodeStatusFrame(raw.data());
  EXPECT_EQ(f.position[0], -5);
  EXPECT_EQ(f.position[1], 7);
  EXPECT_EQ(f.position[2], -2048);
  EXPECT_EQ(f.position[3], 1);
}

TEST(WrapCounter24, StaysInsideTheFieldsRange) {
  struct Case {
    int64_t counter;
    int32_t field;
  };
  const Case kCases[] = {{0, 0},
                         {-1, -1},
                         {8388607, 8388607},
                         {-8388607, -8388607},
                         {8388608, -8388607},  // one past the top wraps to the bottom
                         {-8388608, 8388607},
                         {0xFFFFFF, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.counter);
    EXPECT_EQ(WrapCounter24(c.counter), c.field);
    uint8_t bytes[3];
    link::EncodeSigned24(WrapCounter24(c.counter), bytes);
    EXPECT_EQ(link::DecodeSigned24(bytes), c.field);
  }
}

TEST_F(CardTest, InputPinsSelectorAndHandwheelReachTheFrame) {
  card.SetInputPin(1, true);
  card.SetInputPin(32, true);
  card.SetSelectorBits(0x7D);
  card.AddHandwheelCounts(-3);
  card.SetSpindleCount(0x1234);
  const link::StatusFrame f = Frame();
  EXPECT_EQ(f.inputBytes[0], 0x01);
  EXPECT_EQ(f.inputBytes[3], 0x80);  // pin 32 is bit 7 of the fourth byte
  EXPECT_EQ(f.selectorBits, 0x7D);
  EXPECT_EQ(f.mpgCount, -3);
  EXPECT_EQ(f.spindleCount, 0x1234);
}

TEST_F(CardTest, DrivenInputsOverrideScriptedOnes) {
  card.SetInputWord(0b0011);
  card.DriveInputs(0b0110, 0b0100);
  EXPECT_EQ(card.InputWord(), 0b0101u);
}

// ---------------------------------------------------------------- packets

TEST_F(CardTest, RecordsOutputAndDirectionPackets) {
  Write(Bytes(link::EncodeDirectionPacket(0x48)));
  EXPECT_EQ(card.DirectionByte(), 0x48);
  Write(Bytes(link::EncodeOutputPacket({0x04, 0x01, 0x02}, 0x4B, 200)));
  EXPECT_EQ(card.OutputBytes(), (std::array<uint8_t, 3>{0x04, 0x01, 0x02}));
  EXPECT_EQ(card.DirectionByte(), 0x4B);
  EXPECT_EQ(card.SpindleByte(), 200);
  EXPECT_EQ(card.Stats().directionPackets.packets, 1u);
  EXPECT_EQ(card.Stats().outputPackets.packets, 1u);
  EXPECT_EQ(card.Stats().outputPackets.bytes, 10u);
  EXPECT_EQ(card.Stats().bytesReceived, 12u);
}

TEST_F(CardTest, StopPacketBeforeCloseCountsAsStop) {
  Write(Bytes(link::EncodeOutputPacket({1, 2, 3}, 0, 100)));
  Write(Bytes(link::EncodeStopPacket()));
  EXPECT_EQ(card.OutputBytes(), (std::array<uint8_t, 3>{0x00, 0x7E, 0x7F}));
  EXPECT_EQ(card.SpindleByte(), 0);
  EXPECT_EQ(card.Close(handle), ft_status::kOk);
  EXPECT_EQ(card.Stats().stopPackets.packets, 1u);
  EXPECT_EQ(card.Stats().framingErrors, 0u);
}

TEST_F(CardTest, StopPacketIsRecognisedOnceTimeMovesOn) {
  Write(Bytes(link::EncodeStopPacket()));
  EXPECT_EQ(card.Stats().stopPackets.packets, 0u);  // axis data could still follow
  AdvanceMs(1);
  EXPECT_EQ(card.Stats().stopPackets.packets, 1u);
}

TEST_F(CardTest, ProbePacketRestartsXYZButNotA) {
  Write(Records(2, 10, -20, 30, 40));
  AdvanceMs(8);
  Write(Bytes(link::EncodeProbePacket()));
  link::StatusFrame f = Frame();
  EXPECT_EQ(f.position[0], 0);
  EXPECT_EQ(f.position[1], 0);
  EXPECT_EQ(f.position[2], 0);
  EXPECT_EQ(f.position[3], 80);
  EXPECT_EQ(card.Stats().probePackets.packets, 1u);
  Write(Records(1, 3, 3, -3, 3));
  AdvanceMs(4);
  f = Frame();
  EXPECT_EQ(f.position[0], 3);
  EXPECT_EQ(f.position[2], -3);
  EXPECT_EQ(f.position[3], 83);
}

TEST_F(CardTest, ProbeInputInProbeModeDropsQueuedMotion) {
  Write(Bytes(link::EncodeOutputPacket({0, 0, 0}, 0x03, 0)));  // probe mode
  Write(Records(10, 0, 0, -5));
  AdvanceMs(8);
  card.SetInputPin(5, true);  // contact
  AdvanceMs(4);
  Write(Records(5, 0, 0, -5));  // sent before the plug-in saw the contact
  AdvanceMs(100);
  EXPECT_EQ(card.Counter(2), -15);
  EXPECT_TRUE(card.Idle());
  EXPECT_EQ(card.Stats().recordsDroppedByProbe, 12u);
}

TEST_F(CardTest, ProbeInputOutsideProbeModeDoesNotStopMotion) {
  card.SetInputPin(5, true);
  Write(Records(4, 0, 0, -5));
  AdvanceMs(100);
  EXPECT_EQ(card.Counter(2), -20);
}

// ---------------------------------------------------------------- motion

class DeepFifoTest : public CardTest {
 protected:
  DeepFifoTest() : CardTest(CardConfig{.fifoDepth = 512}) {}
};

TEST_F(DeepFifoTest, PlaysTwoHundredFiftyRecordsPerSecond) {
  for (int packet = 0; packet < 10; ++packet) Write(Records(25, 2, -1, 0, 1));
  EXPECT_EQ(card.FifoLevel(), 250u);
  EXPECT_EQ(Frame().flags & link::flag::kIdleBit, 0);
  EXPECT_EQ(card.VelocitySteps(0), 2);

  AdvanceMs(500);
  EXPECT_EQ(card.Counter(0), 2 * 125);
  EXPECT_EQ(card.Counter(1), -125);
  EXPECT_EQ(card.FifoLevel(), 125u);

  AdvanceMs(499);  // the last slice ends at exactly one second
  EXPECT_EQ(card.Counter(0), 2 * 249);
  AdvanceMs(1);
  EXPECT_EQ(card.Counter(0), 2 * 250);
  EXPECT_EQ(card.Counter(3), 250);
  EXPECT_TRUE(card.Idle());
  EXPECT_EQ(card.VelocitySteps(0), 0);
  EXPECT_NE(Frame().flags & link::flag::kIdleBit, 0);
  EXPECT_EQ(card.StepsReceived(0), 500);
}

TEST_F(CardTest, RecordsAfterAGapStartWhenTheyArrive) {
  Write(Records(1, 1));
  AdvanceMs(100);  // FIFO ran dry long ago
  Write(Records(1, 1));
  AdvanceMs(3);
  EXPECT_EQ(card.Counter(0), 1);
  AdvanceMs(1);
  EXPECT_EQ(card.Counter(0), 2);
}

class SmallFifoTest : public CardTest {
 protected:
  SmallFifoTest() : CardTest(CardConfig{.fifoDepth = 8}) {}
};

TEST_F(SmallFifoTest, WriteToAFullFifoWaitsInVirtualTime) {
  EXPECT_EQ(Write(Records(8, 1)), 8 * link::kRecordSize);
  EXPECT_EQ(clock.NowUs(), 0u);
  // Three more records need three slices to have been played.
  EXPECT_EQ(Write(Records(3, 1)), 3 * link::kRecordSize);
  EXPECT_EQ(clock.NowUs(), 3 * CardSimulator::kSliceUs);
  EXPECT_EQ(card.Counter(0), 3);
  EXPECT_EQ(card.FifoLevel(), 8u);
  EXPECT_EQ(card.Stats().writeWaitUs, 3 * CardSimulator::kSliceUs);
}

// ---------------------------------------------------------------- handles

TEST(CardOpen, OpensOnlyByTheCardsDescription) {
  struct Case {
    const char* what;
    const char* arg;
    uint32_t flags;
    bool opens;
  };
  const Case kCases[] = {{"by description", kDescription, link::kOpenByDescription, true},
                         {"other description", "VORTA", link::kOpenByDescription, false},
                         {"longer description", "VORTA CNC 2", link::kOpenByDescription, false},
                         {"by serial number", kDescription, 1, false},
                         {"no description", nullptr, link::kOpenByDescription, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock;
    CardSimulator card(clock);
    void* handle = nullptr;
    EXPECT_EQ(card.OpenEx(c.arg, c.flags, &handle) == ft_status::kOk, c.opens);
    EXPECT_EQ(handle != nullptr, c.opens);
  }
}

TEST_F(CardTest, ClosedOrForeignHandlesFail) {
  uint32_t rx, tx, ev;
  int foreign = 0;
  EXPECT_NE(card.GetStatus(&foreign, &rx, &tx, &ev), ft_status::kOk);
  EXPECT_NE(card.GetStatus(nullptr, &rx, &tx, &ev), ft_status::kOk);
  EXPECT_EQ(card.Close(handle), ft_status::kOk);
  EXPECT_NE(card.GetStatus(handle, &rx, &tx, &ev), ft_status::kOk);
  EXPECT_NE(card.Close(handle), ft_status::kOk);
}

TEST_F(CardTest, SecondOpenFailsUntilThePortIsCycled) {
  void* second = nullptr;
  EXPECT_NE(card.OpenEx(kDescription, link::kOpenByDescription, &second), ft_status::kOk);
  EXPECT_EQ(second, nullptr);  // a failed open leaves the handle alone
  EXPECT_EQ(card.CyclePort(handle), ft_status::kOk);
  EXPECT_EQ(card.Stats().portCycles, 1u);
  void* old = handle;
  ASSERT_EQ(Open(), ft_status::kOk);
  EXPECT_NE(handle, old);
  EXPECT_NE(card.SetLatencyTimer(old, 100), ft_status::kOk);
  EXPECT_EQ(card.SetLatencyTimer(handle, 100), ft_status::kOk);
  EXPECT_EQ(card.LatencyTimerMs(), 100);
}

TEST_F(CardTest, UnpluggedCardFailsUntilReplugged) {
  card.Unplug();
  uint32_t rx, tx, ev;
  EXPECT_NE(card.GetStatus(handle, &rx, &tx, &ev), ft_status::kOk);
  void* stale = handle;
  EXPECT_NE(Open(), ft_status::kOk);
  EXPECT_NE(card.CyclePort(stale), ft_status::kOk);
  card.Plug();
  ASSERT_EQ(Open(), ft_status::kOk);
  EXPECT_EQ(card.GetStatus(handle, &rx, &tx, &ev), ft_status::kOk);
  EXPECT_NE(card.GetStatus(stale, &rx, &tx, &ev), ft_status::kOk);
}

TEST(CardOpen, AbsentCardNeverOpens) {
  VirtualClock clock;
  CardSimulator card(clock);
  card.Unplug();
  void* handle = nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_NE(card.OpenEx(kDescription, link::kOpenByDescription, &handle), ft_status::kOk);
  }
  EXPECT_EQ(card.Stats().calls[static_cast<size_t>(DriverCall::kOpenEx)], 3u);
}

// ---------------------------------------------------------------- faults

TEST_F(CardTest, FailsTheOrderedNumberOfCallsThenRecovers) {
  card.FailCalls(DriverCall::kGetStatus, 2);
  uint32_t rx, tx, ev;
  EXPECT_NE(card.GetStatus(handle, &rx, &tx, &ev), ft_status::kOk);
  EXPECT_EQ(Write(Hex("F2 00")), 2u);  // other functions are not affected
  EXPECT_NE(card.GetStatus(handle, &rx, &tx, &ev), ft_status::kOk);
  EXPECT_EQ(card.GetStatus(handle, &rx, &tx, &ev), ft_status::kOk);
  EXPECT_EQ(rx, link::kStatusFrameSize);
  EXPECT_EQ(card.Stats().failedCalls, 2u);
}

TEST_F(CardTest, FailedCallsUntilClearedDoNothing) {
  card.FailCalls(DriverCall::kWrite);
  for (int i = 0; i < 5; ++i) {
    uint32_t written = 99;
    auto bytes = Hex("F2 00");
    EXPECT_NE(card.Write(handle, bytes.data(), 2, &written), ft_status::kOk);
    EXPECT_EQ(written, 0u);
  }
  EXPECT_EQ(card.Stats().bytesReceived, 0u);
  card.ClearFailures();
  EXPECT_EQ(Write(Hex("F2 00")), 2u);
  EXPECT_EQ(Waiting(), link::kStatusFrameSize);
}

TEST_F(CardTest, ShortWritesDeliverOnlyTheAcceptedBytes) {
  struct Case {
    const char* what;
    ShortWritePlan plan;
    uint32_t accepted;
  };
  const Case kCases[] = {
      {"fewer by", {.writes = 1, .fewerBy = 75}, 200},
      {"at most", {.writes = 1, .acceptAtMost = 100}, 100},
      {"fewer than nothing", {.writes = 1, .fewerBy = 1000}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    card.Reset({});
    ASSERT_EQ(Open(), ft_status::kOk);
    card.CutWrites(c.plan);
    EXPECT_EQ(Write(Records(25, 1)), c.accepted);
    EXPECT_EQ(card.Stats().bytesReceived, c.accepted);
    EXPECT_EQ(card.Stats().motionRecords.packets, c.accepted / link::kRecordSize);
    EXPECT_EQ(Write(Records(25, 1)), 275u);  // only the ordered writes are cut
  }
}

TEST_F(CardTest, ShortWritesCanSpareSmallPackets) {
  card.CutWrites({.writes = 2, .fewerBy = 75, .minLength = link::kMotionPacketSize});
  EXPECT_EQ(Write(Hex("F2 00")), 2u);
  EXPECT_EQ(Write(Records(25, 1)), 200u);
  EXPECT_EQ(Write(Bytes(link::EncodeOutputPacket({0, 0, 0}, 0, 0))), 10u);
  EXPECT_EQ(Write(Records(25, 1)), 200u);
  EXPECT_EQ(Write(Records(25, 1)), 275u);
}

TEST_F(CardTest, ResentPacketAfterAShortWriteDropsTheCutRecord) {
  card.CutWrites({.writes = 1, .fewerBy = 75});
  const auto packet = Records(25, 1);
  EXPECT_EQ(Write(packet), 200u);  // 18 records and 2 bytes of the 19th
  EXPECT_EQ(Write(packet), 275u);
  EXPECT_EQ(card.Stats().motionRecords.packets, 18u + 25u);
  EXPECT_EQ(card.Stats().framingErrors, 1u);
}

TEST_F(CardTest, InjectedBytesWaitBeforeTheNextFrame) {
  card.InjectReceive(Hex("AA").data(), 1);
  Write(Hex("F2 00"));
  EXPECT_EQ(Waiting(), 1 + link::kStatusFrameSize);
  EXPECT_EQ(Read(1), Hex("AA"));
  EXPECT_EQ(Waiting(), link::kStatusFrameSize);
}

TEST_F(CardTest, PurgeOfTheReceiveBufferEmptiesIt) {
  Write(Hex("F2 00 F2 00 F2 00"));
  EXPECT_EQ(card.Purge(handle, 2), ft_status::kOk);  // transmit only: nothing to do
  EXPECT_EQ(Waiting(), 3 * link::kStatusFrameSize);
  EXPECT_EQ(card.Purge(handle, link::kPurgeReceive), ft_status::kOk);
  EXPECT_EQ(Waiting(), 0u);
}

TEST_F(CardTest, PowerLossClearsCountersAndFifoButKeepsTheHandle) {
  Write(Records(10, 5, 5, 5, 5));
  AdvanceMs(8);
  card.AddHandwheelCounts(9);
  card.PowerLoss();
  EXPECT_EQ(card.FifoLevel(), 0u);
  const link::StatusFrame f = Frame();
  for (int j = 0; j < 4; ++j) EXPECT_EQ(f.position[j], 0);
  EXPECT_EQ(f.mpgCount, 0);
  EXPECT_NE(f.flags & link::flag::kIdleBit, 0);
}

TEST_F(CardTest, ReceiveQueueKeepsItsCapacity) {
  card.Reset({.receiveCapacity = 50});
  ASSERT_EQ(Open(), ft_status::kOk);
  Write(Hex("F2 00 F2 00 F2 00"));
  EXPECT_EQ(Waiting(), 50u);
  EXPECT_EQ(card.Stats().receiveOverflowBytes, 3 * link::kStatusFrameSize - 50);
}

TEST_F(CardTest, ClearedRateBitReachesTheFlags) {
  card.SetRateBit(false);
  EXPECT_EQ(Frame().flags, link::flag::kIdleBit);
}

}  // namespace
}  // namespace qmx::sim
