// The unmodified plug-in in the test host, its driver library chosen by
// QMX7K_DRIVER_LIBRARY: libqmx_d2xx.so over libftdi and libusb, down to the
// emulated chip and the simulated card behind it. The test host runs the
// plug-in in simulated time, the USB stack in wall time: each wait steps
// the host one cycle at a time until a condition holds, with a bound in
// wall time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "host/host_blocks.h"
#include "link/messages.h"
#include "testhost/test_host.h"
#include "usb/usb_testbed.h"

namespace qmx::sim::usb {
namespace {

namespace f = host::field;
using Clock = std::chrono::steady_clock;

class PluginOverUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "needs umockdev's preload library";
    const auto driver =
        std::filesystem::path(testhost::DefaultPluginPath()).parent_path() / "libqmx_d2xx.so";
    setenv("QMX7K_DRIVER_LIBRARY", driver.c_str(), 1);
    host_ = std::make_unique<testhost::TestHost>();
    host_->Start();
  }
  void TearDown() override {
    if (host_ && !host_->stopped()) host_->Stop();
    host_.reset();
    unsetenv("QMX7K_DRIVER_LIBRARY");
  }

  // Cycles until `done` holds; false after 10 s of wall time.
  bool CyclesUntil(const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (Clock::now() > until) return false;
      host_->RunFor(25);
    }
    return true;
  }
  uint64_t StatusRequests() { return bed_.Lock().card().Stats().statusRequests.packets; }
  const host::HostBlocks& h() { return host_->blocks(); }

  // A chip that sends at once: one holding frames for the plug-in's 100 ms
  // latency timer loses nearly all of them to purges (d2xx_test.cpp).
  UsbTestbed bed_{ChipConfig{.policy = InPolicy::kFlushAtOnce}};  // outlives the host
  std::unique_ptr<testhost::TestHost> host_;
};

TEST_F(PluginOverUsbTest, ConnectsReadsTheStartUpFrameAndPollsEveryCycle) {
  // The start-up exchange read a frame over USB: the card's rate bit.
  EXPECT_EQ(h().Get(f::axisPulseRate, 0), 400000.0);
  EXPECT_EQ(h().Get(f::startupDone), 1);
  EXPECT_EQ(host_->LastMessage(), msg::kConnected);
  EXPECT_EQ(bed_.Lock().chip().LatencyMs(), 100);
  // Frames of later cycles reach the host.
  bed_.Lock().card().AddHandwheelCounts(4321);
  EXPECT_TRUE(CyclesUntil([&] { return h().Get(f::mpgCount) == 4321; }));
  const uint64_t before = StatusRequests();
  EXPECT_TRUE(CyclesUntil([&] { return StatusRequests() >= before + 5; }));
  EXPECT_EQ(host_->LastMessage(), msg::kConnected);
  EXPECT_EQ(bed_.Lock().card().Stats().framingErrors, 0u);
}

TEST_F(PluginOverUsbTest, AnUnplugLatchesTheLinkLostUntilTheCardIsBack) {
  ASSERT_TRUE(CyclesUntil([&] { return StatusRequests() >= 3; }));
  // A tick retrying the open holds the host's thread: unplug and plug come
  // as the host's scheduled calls, as a person's hand would.
  const double t0 = host_->NowMs();
  uint64_t requestsAfterUnplug = 0, requestsAtPlug = 0;
  size_t messagesAtUnplug = 0;
  std::vector<testhost::HostMessage> messagesAtPlug;
  host_->At(t0 + 200, [&] {
    messagesAtUnplug = host_->Messages().size();
    bed_.Unplug();
  });
  host_->At(t0 + 400, [&] { requestsAfterUnplug = StatusRequests(); });
  host_->At(t0 + 2400, [&] {
    requestsAtPlug = StatusRequests();
    messagesAtPlug = host_->Messages();
    bed_.Plug();
  });
  host_->RunFor(2600);
  // Two simulated seconds of retries: the link stays lost, and says so.
  ASSERT_GT(messagesAtPlug.size(), messagesAtUnplug);
  for (size_t i = messagesAtUnplug; i < messagesAtPlug.size(); ++i)
    EXPECT_EQ(messagesAtPlug[i].text, msg::kUsbDisconnected) << "message " << i;
  EXPECT_EQ(requestsAtPlug, requestsAfterUnplug);
  // Plugged in again, the plug-in opens it by description.
  EXPECT_TRUE(CyclesUntil([&] { return host_->LastMessage() == msg::kConnected; }));
  EXPECT_TRUE(CyclesUntil([&] { return StatusRequests() >= requestsAtPlug + 3; }));
}

}  // namespace
}  // namespace qmx::sim::usb
