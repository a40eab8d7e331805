// libqmx_d2xx.so's calls against the emulated chip: libftdi and libusb
// unchanged above umockdev, the chip model and the simulated card below.
// The USB side runs in wall time: waits are for a condition, with a
// generous bound, never a sleep that an assertion relies on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "d2xx.h"
#include "link/protocol.h"
#include "usb/usb_testbed.h"

namespace qmx::sim::usb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound{5000};  // for anything that should take milliseconds

bool WaitFor(const std::function<bool()>& done, milliseconds bound = kBound) {
  const auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void* Description() {
  return const_cast<char*>(FtdiChip::kProduct);
}

class D2xxTest : public ::testing::Test {
 protected:
  explicit D2xxTest(const ChipConfig& config = {}) : bed_(config) {}
  void SetUp() override {
    ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "needs umockdev's preload library";
    Open();
  }
  void TearDown() override {
    if (handle_) {
      EXPECT_EQ(FT_Close(handle_), d2xx::kOk);
    }
  }

  void Open() {
    ASSERT_EQ(FT_OpenEx(Description(), d2xx::kOpenByDescription, &handle_), d2xx::kOk);
  }

  uint32_t Write(const uint8_t* bytes, size_t length) {
    uint32_t written = 0;
    const uint32_t status =
        FT_Write(handle_, const_cast<uint8_t*>(bytes), static_cast<uint32_t>(length), &written);
    EXPECT_TRUE(status != d2xx::kOk || written == length);
    return status;
  }
  uint32_t RequestStatus() {
    const auto request = link::EncodeStatusRequest();
    return Write(request.data(), request.size());
  }
  uint32_t Waiting() {
    uint32_t rx = 0, tx = 0, events = 0;
    EXPECT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), d2xx::kOk);
    return rx;
  }
  bool WaitForQueue(uint32_t bytes) {
    return WaitFor([&] { return Waiting() == bytes; });
  }

  UsbTestbed bed_;
  void* handle_ = nullptr;
};

TEST_F(D2xxTest, AStatusRequestIsAnsweredWithAWholeFrame) {
  EXPECT_EQ(FT_SetLatencyTimer(handle_, 2), d2xx::kOk);
  EXPECT_EQ(bed_.Lock().chip().LatencyMs(), 2);
  bed_.Lock().card().AddHandwheelCounts(-1234);
  ASSERT_EQ(RequestStatus(), d2xx::kOk);
  uint8_t frame[link::kStatusFrameSize];
  uint32_t got = 0;
  ASSERT_EQ(FT_Read(handle_, frame, sizeof frame, &got), d2xx::kOk);
  ASSERT_EQ(got, sizeof frame);
  const link::StatusFrame f = link::DecodeStatusFrame(frame);
  EXPECT_EQ(f.mpgCount, -1234);
  EXPECT_TRUE(f.flags & link::flag::kRateBit);
  EXPECT_EQ(Waiting(), 0u);
  const ChipStats stats = bed_.Lock().chip().Stats();
  EXPECT_EQ(stats.bulkOutBytes, 2u);
  EXPECT_EQ(bed_.Lock().card().Stats().statusRequests.packets, 1u);
  // Only bytes behind the status bytes reach the ring.
  EXPECT_EQ(stats.bytesToHost, sizeof frame);
}

TEST_F(D2xxTest, TheQueueLengthCountsEveryFrameAndAPurgeEmptiesIt) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RequestStatus(), d2xx::kOk);
  // A full packet goes at once, the rest when the latency timer runs out.
  EXPECT_TRUE(WaitForQueue(3 * link::kStatusFrameSize));
  ASSERT_EQ(FT_Purge(handle_, d2xx::kPurgeRx), d2xx::kOk);
  EXPECT_EQ(Waiting(), 0u);
  ChipStats stats = bed_.Lock().chip().Stats();
  // D2XX's receive buffer is the chip's FIFO towards the host: value 2.
  EXPECT_EQ(stats.purgesToHost, 1u);
  EXPECT_EQ(stats.purgesFromHost, 0u);
  ASSERT_EQ(FT_Purge(handle_, d2xx::kPurgeTx), d2xx::kOk);
  stats = bed_.Lock().chip().Stats();
  EXPECT_EQ(stats.purgesToHost, 1u);
  EXPECT_EQ(stats.purgesFromHost, 1u);
  // Frames after the purge arrive whole.
  ASSERT_EQ(RequestStatus(), d2xx::kOk);
  EXPECT_TRUE(WaitForQueue(link::kStatusFrameSize));
}

TEST_F(D2xxTest, AReadWaitsForItsBytesAndGivesUpWithWhatCameInTime) {
  uint8_t frame[link::kStatusFrameSize];
  uint32_t got = 99;
  // Nothing asked, nothing comes: the read ends with none, and no error.
  const auto t0 = Clock::now();
  EXPECT_EQ(FT_Read(handle_, frame, sizeof frame, &got), d2xx::kOk);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(Clock::now() - t0, kBound);
  // A read that begins before the answer is on its way still gets it.
  auto reading = std::async(std::launch::async, [&] {
    uint32_t n = 0;
    return FT_Read(handle_, frame, sizeof frame, &n) == d2xx::kOk ? n : 0u;
  });
  ASSERT_EQ(RequestStatus(), d2xx::kOk);
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), sizeof frame);
}

TEST_F(D2xxTest, BadArgumentsAndUnknownHandlesAreRefused) {
  void* other = nullptr;
  char otherName[] = "OTHER CNC";
  EXPECT_EQ(FT_OpenEx(otherName, d2xx::kOpenByDescription, &other), d2xx::kDeviceNotFound);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(FT_OpenEx(Description(), 4, &other), d2xx::kInvalidParameter);  // by location
  EXPECT_EQ(FT_OpenEx(Description(), d2xx::kOpenByDescription, nullptr), d2xx::kInvalidParameter);
  EXPECT_EQ(FT_SetLatencyTimer(handle_, 0), d2xx::kInvalidParameter);

  // A closed handle, and one never handed out, find nothing.
  void* closed = handle_;
  ASSERT_EQ(FT_Close(closed), d2xx::kOk);
  handle_ = nullptr;
  uint8_t b[4] = {};
  uint32_t n = 0, rx = 0, tx = 0, events = 0;
  for (void* h : {closed, reinterpret_cast<void*>(0x1234)}) {
    EXPECT_EQ(FT_SetLatencyTimer(h, 16), d2xx::kInvalidHandle);
    EXPECT_EQ(FT_Write(h, b, sizeof b, &n), d2xx::kInvalidHandle);
    EXPECT_EQ(FT_Read(h, b, sizeof b, &n), d2xx::kInvalidHandle);
    EXPECT_EQ(FT_GetStatus(h, &rx, &tx, &events), d2xx::kInvalidHandle);
    EXPECT_EQ(FT_Purge(h, d2xx::kPurgeRx), d2xx::kInvalidHandle);
    EXPECT_EQ(FT_CyclePort(h), d2xx::kInvalidHandle);
    EXPECT_EQ(FT_Close(h), d2xx::kInvalidHandle);
  }
  // Closed means released: the device opens again.
  Open();
  EXPECT_EQ(RequestStatus(), d2xx::kOk);
}

TEST_F(D2xxTest, ACycledPortEndsTheHandleAndTheDeviceOpensAgain) {
  ASSERT_EQ(FT_SetLatencyTimer(handle_, 100), d2xx::kOk);
  EXPECT_EQ(FT_CyclePort(handle_), d2xx::kOk);
  EXPECT_EQ(bed_.Lock().chip().Stats().busResets, 1u);
  EXPECT_EQ(bed_.Lock().chip().LatencyMs(), FtdiChip::kDefaultLatencyMs);
  uint32_t rx = 0, tx = 0, events = 0;
  EXPECT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), d2xx::kIoError);
  EXPECT_EQ(RequestStatus(), d2xx::kIoError);
  EXPECT_EQ(FT_Close(handle_), d2xx::kOk);
  handle_ = nullptr;
  Open();
  ASSERT_EQ(RequestStatus(), d2xx::kOk);
  EXPECT_TRUE(WaitForQueue(link::kStatusFrameSize));
}

TEST_F(D2xxTest, UnplugFailsEveryCallWithoutHangingAndReplugOpensAgain) {
  // A read waiting for bytes when the device goes.
  auto reading = std::async(std::launch::async, [&] {
    uint8_t frame[link::kStatusFrameSize];
    uint32_t n = 0;
    return FT_Read(handle_, frame, sizeof frame, &n);
  });
  bed_.Unplug();
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), d2xx::kIoError);
  uint32_t rx = 0, tx = 0, events = 0;
  EXPECT_EQ(FT_GetStatus(handle_, &rx, &tx, &events), d2xx::kIoError);
  EXPECT_EQ(RequestStatus(), d2xx::kIoError);
  EXPECT_EQ(FT_SetLatencyTimer(handle_, 100), d2xx::kIoError);
  EXPECT_EQ(FT_Purge(handle_, d2xx::kPurgeRx), d2xx::kIoError);
  EXPECT_EQ(FT_CyclePort(handle_), d2xx::kIoError);
  EXPECT_EQ(FT_Close(handle_), d2xx::kOk);
  handle_ = nullptr;
  EXPECT_EQ(FT_OpenEx(Description(), d2xx::kOpenByDescription, &handle_), d2xx::kDeviceNotFound);
  EXPECT_EQ(WaitFor([&] { return bed_.OpenClients() == 0; }), true);

  bed_.Plug();
  Open();
  ASSERT_EQ(RequestStatus(), d2xx::kOk);
  EXPECT_TRUE(WaitForQueue(link::kStatusFrameSize));
}

// The plug-in's pattern, in wall time: every 25 ms it looks at the queue,
// purges one of more than two frames, reads one frame when more than one
// waits, and asks for the next. How many of 80 frames it keeps depends on
// when the chip sends them (ftdi_chip.h); reported, not judged, beyond
// that a chip sending at once keeps more than one that holds them.
int FramesKept(InPolicy policy, uint8_t latencyMs) {
  ChipConfig config;
  config.policy = policy;
  UsbTestbed bed(config);
  void* h = nullptr;
  if (FT_OpenEx(Description(), d2xx::kOpenByDescription, &h) != d2xx::kOk) return -1;
  FT_SetLatencyTimer(h, latencyMs);
  const auto request = link::EncodeStatusRequest();
  int kept = 0;
  auto next = Clock::now();
  for (int cycle = 0; cycle < 80; ++cycle) {
    uint32_t rx = 0, tx = 0, events = 0, n = 0;
    FT_GetStatus(h, &rx, &tx, &events);
    if (rx > 2 * link::kStatusFrameSize) {
      FT_Purge(h, d2xx::kPurgeRx);
      continue;
    }
    if (rx > link::kStatusFrameSize) {
      uint8_t frame[link::kStatusFrameSize];
      if (FT_Read(h, frame, sizeof frame, &n) == d2xx::kOk && n == sizeof frame) ++kept;
    }
    FT_Write(h, const_cast<uint8_t*>(request.data()), static_cast<uint32_t>(request.size()), &n);
    next += milliseconds(25);
    std::this_thread::sleep_until(next);  // the plug-in's cycle, not a wait for a result
  }
  FT_Close(h);
  return kept;
}

TEST(D2xxLatencyTest, FramesThePluginKeepsAtEachLatencyTimer) {
  ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "needs umockdev's preload library";
  const int held100 = FramesKept(InPolicy::kHoldForLatency, 100);
  const int sent100 = FramesKept(InPolicy::kFlushAtOnce, 100);
  const int held16 = FramesKept(InPolicy::kHoldForLatency, 16);
  std::cout << "frames kept of 80: held until 100 ms " << held100 << ", sent at once " << sent100
            << ", held until 16 ms " << held16 << "\n";
  RecordProperty("kept_held_100ms", held100);
  RecordProperty("kept_sent_at_once", sent100);
  RecordProperty("kept_held_16ms", held16);
  EXPECT_GE(held100, 0);
  EXPECT_GT(sent100, held100);
}

}  // namespace
}  // namespace qmx::sim::usb
