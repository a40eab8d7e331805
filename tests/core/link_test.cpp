// The card link: connecting, the start-up exchange, motion packets with
// their short-write bookkeeping, closing, and the status poll.
#include <gtest/gtest.h>

#include "link/messages.h"
#include "link/protocol.h"
#include "support/core_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

using LinkTest = CoreFixture;

// Exercises the device object directly, without plug-in or timer, against a fake driver scripted
// with open results, write lengths, read counts and bytes to receive. Connect and StartUp bring
// the link up, SendMotion and RecoverSend share the failure count and the kept packet, and
// PollStatus turns received frames into device and host fields. The tests also watch the shared
// link state, where cardConnected tells whether the link counts as up.
TEST_F(LinkTest, ConnectRetriesEvery100msUntilTheCardOpens) {
  // Each open uses up one result and succeeds when none is left: three failures make four opens
  // and 3 * 100 = 300 ms of waiting.
  Fake().openResults = {2, 2, 2};
  EXPECT_TRUE(dev().Connect());
  EXPECT_EQ(Fake().opens, 4);
  EXPECT_EQ(Fake().cycles, 0);  // no handle is open to cycle
  EXPECT_EQ(platform_.slept, 300u);
  EXPECT_TRUE(core().link.cardConnected);
  EXPECT_EQ(Message(), msg::kConnected);
}

// Each open is closed once, before the next; only a live handle of a link
// lost on an error has its port cycled, never the stale one of a failed open.
TEST_F(LinkTest, AReconnectClosesTheOldHandleOnceAndCyclesOnlyALiveOne) {
  ASSERT_TRUE(dev().StartUp(3000));
  core().link.cardConnected = false;  // the first cycle's reconnect
  Fake().openResults = {2, 2};
  ASSERT_TRUE(dev().Connect());
  EXPECT_EQ(Fake().closes, 1);
  EXPECT_EQ(Fake().cycles, 0);        // the start-up's handle is only closed
  core().link.cardConnected = false;  // lost on an error
  Fake().openResults = {2, 2, 2};
  ASSERT_TRUE(dev().Connect());
  // This handle came from Connect and not from StartUp, so its port is cycled, and only once
  // despite three failed opens.
  EXPECT_EQ(Fake().cycles, 1);
  EXPECT_EQ(Fake().closes, 2);
  EXPECT_EQ(Fake().opens, 1 + 3 + 4);
  dev().CloseLink();
  EXPECT_EQ(Fake().closes, 3);
  EXPECT_EQ(dev().ftHandle, nullptr);
}

TEST_F(LinkTest, ConnectGivesUpAfterItsLimitAndLeavesTheLinkDown) {
  // 100 failures outlast the limit of 3000 ms, which allows about 30 waits of 100 ms.
  Fake().openResults.assign(100, 2);
  EXPECT_FALSE(dev().Connect(3000));
  EXPECT_EQ(platform_.slept, 3000u);
  EXPECT_FALSE(core().link.cardConnected);
  EXPECT_EQ(Message(), msg::kUsbDisconnected);
}

TEST_F(LinkTest, ConnectStopsRetryingOnceShutdownBegins) {
  Fake().openResults.assign(100, 2);
  // Without a limit, Connect would go on past all 100 failures and then succeed, so returning
  // false shows that the stop request ended it.
  core().lifecycle.stopRequested = true;
  EXPECT_FALSE(dev().Connect());
  EXPECT_LE(Fake().opens, 2);
}

TEST_F(LinkTest, StartUpSendsDirectionAndRequestThenTakesTheFrame) {
  core().settings.directionMask = 0x48;
  link::StatusFrame frame;
  frame.position[0] = 10;
  frame.inputBytes[0] = 0x0F;
  frame.selectorBits = 0x7E;
  frame.flags = link::flag::kRateBit;
  frame.mpgCount = 99;
  QueueFrame(frame);
  ASSERT_TRUE(dev().StartUp(3000));
  ASSERT_GE(Fake().writes.size(), 2u);
  EXPECT_EQ(Fake().writes[0], (std::vector<uint8_t>{0xE9, 0x48}));
  EXPECT_EQ(Fake().writes[1], (std::vector<uint8_t>{0xF2, 0x00}));
  EXPECT_EQ(Fake().latency, 100);
  EXPECT_EQ(platform_.slept, 500u);
  EXPECT_EQ(dev().cardPosition[0], 10.0);
  EXPECT_EQ(dev().inputBytes[0], 0x0F);
  EXPECT_EQ(dev().selectorBits, 0x7E);
  EXPECT_EQ(dev().cardMpgCount, 0);  // the handwheel count is not taken here
  // The frame carries kRateBit; without a frame the rate stays at the constructed 200000, as the
  // next test shows.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(h().Get(f::axisPulseRate, i), 400000.0);
  EXPECT_EQ(h().Get(f::slicePeriod), 0.004);
  EXPECT_EQ(h().Get(f::startupDone), 1);
  EXPECT_EQ(h().Get(f::bufferTarget), 350);
  EXPECT_EQ(Message(), msg::kConnected);
}

TEST_F(LinkTest, StartUpWithoutAFrameKeepsConstructionValues) {
  struct Case {
    uint32_t readStatus;
    size_t bytes;
  };
  // A failed read, and a short read: neither is a frame.
  for (const Case c : {Case{4, 23}, Case{0, 10}}) {
    core_->TakeDevice(std::make_unique<CTevraK720Win>(core().link));
    Fake().Reset();
    Fake().readStatus = c.readStatus;
    const std::vector<uint8_t> partial(c.bytes, 0x20);
    Fake().QueueFrame(partial.data(), partial.size());
    ASSERT_TRUE(dev().StartUp(3000));
    EXPECT_EQ(dev().inputBytes[0], 255);
    EXPECT_EQ(dev().selectorBits, 255);
    EXPECT_EQ(h().Get(f::axisPulseRate, 6), 200000.0);
  }
}

// The earlier failure is planted by hand to show that a complete write forgets it and also empties
// the buffer for the next packet.
TEST_F(LinkTest, CompleteWriteClearsTheBookkeeping) {
  Connect();
  dev().sendFailures = 1;
  dev().resendPending = true;
  dev().txBuffer[0] = 0xF7;
  dev().SendMotion(275);
  EXPECT_EQ(dev().sendFailures, 0);
  EXPECT_FALSE(dev().resendPending);
  EXPECT_EQ(dev().pendingLength, 0);
  EXPECT_EQ(dev().txBuffer[0], 0);
  EXPECT_EQ(Fake().writes.back().size(), 275u);
}

// The card took 200 of 275 bytes, yet the resend starts over with all 275 and not with the missing
// 75. RecoverSend returns false when it used the cycle for a resend and true when nothing is
// pending.
TEST_F(LinkTest, ShortWriteIsResentWholeInTheNextCheck) {
  Connect();
  dev().txBuffer[0] = 0xF7;
  dev().txBuffer[274] = 0x11;
  Fake().shortWrites = {200};
  dev().SendMotion(275);
  EXPECT_TRUE(dev().resendPending);
  EXPECT_EQ(dev().sendFailures, 1);
  EXPECT_EQ(dev().pendingLength, 275);
  EXPECT_EQ(dev().txBuffer[274], 0x11);  // the packet is kept

  EXPECT_FALSE(dev().RecoverSend());  // re-sent, nothing new this cycle
  ASSERT_EQ(Fake().writes.size(), 2u);
  EXPECT_EQ(Fake().writes[1].size(), 275u);
  EXPECT_EQ(Fake().writes[1][0], 0xF7);
  EXPECT_FALSE(dev().resendPending);
  EXPECT_TRUE(dev().RecoverSend());
}

// The count goes to 1 in SendMotion and to 2 in the resend. The next RecoverSend finds 2, drops
// the link instead of sending, and clears the count for a later connection.
TEST_F(LinkTest, TwoShortWritesInARowDropTheLink) {
  Connect();
  Fake().shortWrites = {200, 100};
  dev().SendMotion(275);
  EXPECT_FALSE(dev().RecoverSend());
  EXPECT_EQ(dev().sendFailures, 2);
  EXPECT_FALSE(dev().RecoverSend());
  EXPECT_EQ(Message(), msg::kDataSendFailed);
  EXPECT_FALSE(core().link.cardConnected);
  EXPECT_EQ(dev().sendFailures, 0);
  EXPECT_FALSE(dev().resendPending);
}

// Giving up is tied to a count of exactly 2. Here the count is already 3 at the first check, so a
// fourth write follows and the link stays up.
TEST_F(LinkTest, FailuresPastTwoResendInsteadOfGivingUp) {
  Connect();
  Fake().shortWrites = {1, 1, 1};
  for (int i = 0; i < 3; ++i) dev().SendMotion(275);  // jog packets skip the check
  EXPECT_EQ(dev().sendFailures, 3);
  EXPECT_FALSE(dev().RecoverSend());
  EXPECT_TRUE(core().link.cardConnected);
  EXPECT_EQ(Fake().writes.size(), 4u);
}

// An error status, unlike a short count, is not retried: nothing stays pending and the failure
// count remains 0.
TEST_F(LinkTest, FailingWriteDropsTheLinkAtOnce) {
  Connect();
  Fake().writeStatus = 4;
  dev().SendMotion(275);
  EXPECT_FALSE(core().link.cardConnected);
  EXPECT_EQ(Message(), msg::kDataSendFailed);  // the packet is lost
  EXPECT_FALSE(dev().resendPending);
  EXPECT_EQ(dev().sendFailures, 0);
}

TEST_F(LinkTest, CloseLinkSendsStopAndClosesOnceEvenWhenTheWriteFails) {
  for (uint32_t status : {0u, 4u}) {
    Fake().Reset();
    Connect();
    Fake().writeStatus = status;
    dev().CloseLink();
    EXPECT_EQ(Fake().closes, 1);
    EXPECT_FALSE(core().link.cardConnected);
    if (status == 0) {
      const auto stop = link::EncodeStopPacket();
      EXPECT_EQ(Fake().writes.back(), std::vector<uint8_t>(stop.begin(), stop.end()));
    }
  }
}

// Up to 23 waiting bytes are left for later, 24 to 46 are read once, and from 47 the backlog is
// purged. Only the purge skips the new request.
TEST_F(LinkTest, PollThresholdsDecideBetweenReadPurgeAndWait) {
  struct Case {
    uint32_t waiting;
    int reads, purges;
    bool request;
  };
  const Case cases[] = {
      {0, 0, 0, true}, {23, 0, 0, true}, {24, 1, 0, true}, {46, 1, 0, true}, {47, 0, 1, false}};
  for (const Case& c : cases) {
    Fake().Reset();
    Connect();
    const std::vector<uint8_t> bytes(c.waiting, 0x01);
    Fake().QueueFrame(bytes.data(), bytes.size());
    dev().PollStatus();
    EXPECT_EQ(Fake().reads, c.reads) << c.waiting;
    EXPECT_EQ(Fake().purges, c.purges) << c.waiting;
    EXPECT_EQ(Fake().CountWrites(0xF2), c.request ? 1u : 0u) << c.waiting;
  }
}

TEST_F(LinkTest, PollTakesEveryFieldOfAFrame) {
  Connect();
  h().Set(f::spindleSpeedControl, 1);
  core().settings.spindleIndex = 30;
  link::StatusFrame frame;
  frame.position[0] = -7;
  frame.position[3] = 12;
  frame.spindleCount = 100;
  frame.mpgCount = 55;
  frame.inputBytes[2] = 0x40;
  frame.selectorBits = 0x6F;
  frame.flags = link::flag::kIdleBit;
  QueueFrame(frame);
  // A count of 23 would not start a read, so the fake reports one more.
  Fake().rxWaiting = 24;
  h().Set(f::cardBusy, 1);
  dev().PollStatus();
  EXPECT_EQ(dev().cardPosition[0], -7.0);
  EXPECT_EQ(dev().cardPosition[3], 12.0);
  // 100 counts * index 30 = 3000; the second poll reports 0 because the speed control is switched
  // off.
  EXPECT_EQ(h().Get(f::spindleMeasuredSpeed), 3000.0);
  EXPECT_EQ(dev().cardMpgCount, 55);
  EXPECT_EQ(h().Get(f::mpgCount), 55);
  EXPECT_EQ(dev().inputBytes[2], 0x40);
  EXPECT_EQ(dev().selectorBits, 0x6F);
  EXPECT_EQ(h().Get(f::cardBusy), 0);  // idle bit set

  frame.flags = 0;
  QueueFrame(frame);
  h().Set(f::spindleSpeedControl, 0);
  dev().PollStatus();
  EXPECT_EQ(h().Get(f::cardBusy), 1);
  EXPECT_EQ(h().Get(f::spindleMeasuredSpeed), 0.0);
}

// A bad read only discards the data and leaves the link up; a failing status call, tested next,
// drops it.
TEST_F(LinkTest, ShortOrFailedReadIsNotTakenAsAFrame) {
  Connect();
  link::StatusFrame frame;
  frame.position[0] = 500;
  QueueFrame(frame);
  Fake().rxWaiting = 24;
  Fake().readCounts = {10};
  dev().PollStatus();
  EXPECT_EQ(dev().cardPosition[0], 0.0);
  Fake().rxBytes.clear();
  QueueFrame(frame);
  Fake().readStatus = 4;
  dev().PollStatus();
  EXPECT_EQ(dev().cardPosition[0], 0.0);
  EXPECT_TRUE(core().link.cardConnected);
}

TEST_F(LinkTest, FailingStatusCallDropsTheLinkSilently) {
  Connect();
  Fake().statusResult = 4;
  dev().PollStatus();
  EXPECT_FALSE(core().link.cardConnected);
  EXPECT_EQ(Fake().writes.size(), 0u);
}

// The speed follows the movement since the last count. Large rises are smoothed, three parts old
// speed to one part new: (3 * 3 + 40) / 4 gives 12 and (3 * 12 + 90) / 4 gives 31. A movement of
// 92 leaves the speed at 12 but still presses the button, and a drop from 30 to 10 is taken at
// once. A movement of 2, or a negative previous count, changes nothing but the stored count.
TEST_F(LinkTest, HandwheelFollowUpSmoothsTheSpeed) {
  struct Case {
    int32_t speedBefore;
    int32_t previous, count;
    int32_t speedAfter;
    bool pressed;
  };
  const Case cases[] = {{0, 0, 3, 3, true},     {3, 0, 40, 12, true},  {12, 0, 90, 31, true},
                        {12, 0, 92, 12, true},  {30, 0, 10, 10, true}, {0, -2, 3, 0, false},
                        {5, 100, 102, 5, false}};
  for (const Case& c : cases) {
    Fake().Reset();
    Callbacks().buttons.clear();
    Callbacks().leds[57] = true;
    Connect();
    core().settings.mpgOperationMode = 1;
    core().link.mpgSpeed = c.speedBefore;
    h().Set(f::mpgCount, c.previous);
    link::StatusFrame frame;
    frame.mpgCount = c.count;
    QueueFrame(frame);
    Fake().rxWaiting = 24;
    dev().PollStatus();
    EXPECT_EQ(core().link.mpgSpeed, c.speedAfter) << c.speedBefore << " " << c.count;
    EXPECT_EQ(!Callbacks().buttons.empty(), c.pressed) << c.count;
    EXPECT_EQ(h().Get(f::mpgCount), c.count);
  }
}

TEST_F(LinkTest, HandwheelFollowUpNeedsModeAndLed) {
  Connect();
  core().settings.mpgOperationMode = 0;
  Callbacks().leds[57] = true;
  link::StatusFrame frame;
  frame.mpgCount = 50;
  QueueFrame(frame);
  Fake().rxWaiting = 24;
  dev().PollStatus();
  EXPECT_EQ(core().link.mpgSpeed, 0);
  // LED 117 lit: the speed follows but button 303 is not pressed again.
  core().settings.mpgOperationMode = 1;
  Callbacks().leds[117] = true;
  // The poll in mode 0 still stored 50, so the movement is 50 and (3 * 0 + 50) / 4 gives 12.
  frame.mpgCount = 100;
  QueueFrame(frame);
  dev().PollStatus();
  EXPECT_EQ(core().link.mpgSpeed, 12);  // a jump from rest is smoothed
  EXPECT_TRUE(Callbacks().buttons.empty());
}

// Rates are absolute differences, so 1000 to 900 gives 100. Each call stores the positions for the
// next one, which is why the unmoved axis 5 falls to 0.
TEST_F(LinkTest, AxisRatesReportStepsSinceTheLastComputation) {
  h().SetAt(f::axisStepPosition, 0, 1000);
  h().SetAt(f::axisStepPosition, 5, -40);
  UpdateAxisRates(core().link);
  EXPECT_EQ(h().Get(f::axisStepRate, 0), 1000);
  EXPECT_EQ(h().Get(f::axisStepRate, 5), 40);
  h().SetAt(f::axisStepPosition, 0, 900);
  UpdateAxisRates(core().link);
  EXPECT_EQ(h().Get(f::axisStepRate, 0), 100);
  EXPECT_EQ(h().Get(f::axisStepRate, 5), 0);
}

}  // namespace
}  // namespace qmx::test
