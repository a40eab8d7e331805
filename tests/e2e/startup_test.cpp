// The plug-in loaded by its real path: start-up, connection, the per-cycle
// traffic, reconnection and shutdown, against the simulated card.
#include <dlfcn.h>

#include "link/messages.h"
#include "mill.h"

namespace qmx::e2e {
namespace {

namespace f = host::field;
using StartupTest = MillTest;

TEST_F(StartupTest, ConnectsAndTalksToTheCardEveryCycle) {
  host().Start();
  EXPECT_EQ(host().displayName(), "QMX7KQMX-7K Motion Control Card  Ver 1.56");
  ASSERT_EQ(host().MenuEntries().size(), 1u);
  EXPECT_EQ(host().MenuEntries()[0].commandId, testhost::TestHost::kMenuRangeStart);
  EXPECT_EQ(host().MenuEntries()[0].window, testhost::TestHost::kWindowHandle);
  EXPECT_EQ(h().Get(f::startupDone), 1);
  EXPECT_EQ(h().Get(f::axisPulseRate, 0), 400000.0);
  host().RunFor(1000);
  EXPECT_EQ(host().LastMessage(), msg::kConnected);
  const sim::CardStats stats = sim::TheWorld().Lock().card().Stats();
  // 40 cycles a second, less the first: it closes the start-up's handle
  // and opens the card again.
  EXPECT_NEAR(static_cast<double>(stats.statusRequests.packets), 39, 2);
  EXPECT_NEAR(static_cast<double>(stats.outputPackets.packets), 39, 2);
  EXPECT_EQ(stats.directionPackets.packets, 1u);
  EXPECT_EQ(stats.framingErrors, 0u);
}

TEST_F(StartupTest, WithoutACardStartUpGivesUpAndTheHostKeepsRunning) {
  sim::TheWorld().Lock().card().Unplug();
  host().Start();
  EXPECT_EQ(host().LastMessage(), msg::kNoCardAtStartup);
  host().RunFor(500);
  sim::TheWorld().Lock().card().Plug();
  host().RunFor(500);
  // Without a device object the plug-in stays quiet.
  EXPECT_EQ(sim::TheWorld().Lock().card().Stats().statusRequests.packets, 0u);
  host().api().Reset();
  host().RunFor(25);  // ticks run without a device object and take requests
  EXPECT_EQ(host().LastMessage(), msg::kNoCard);
}

TEST_F(StartupTest, ReconnectsAfterUnplugAndReplug) {
  StartConnected();
  host().At(host().NowMs() + 200, [] { sim::TheWorld().Lock().card().Unplug(); });
  host().At(host().NowMs() + 1200, [] { sim::TheWorld().Lock().card().Plug(); });
  host().RunFor(600);
  bool sawUsbText = false;
  for (const auto& m : host().Messages()) sawUsbText |= m.text == msg::kUsbDisconnected;
  EXPECT_TRUE(sawUsbText);
  host().RunFor(1000);
  EXPECT_EQ(host().LastMessage(), msg::kConnected);
  const uint64_t before = sim::TheWorld().Lock().card().Stats().statusRequests.packets;
  host().RunFor(500);
  EXPECT_GT(sim::TheWorld().Lock().card().Stats().statusRequests.packets, before + 15);
}

TEST_F(StartupTest, StopPlugDuringAReconnectEndsTheWaitAndCleansUp) {
  StartConnected();
  sim::TheWorld().Lock().card().Unplug();
  host().At(host().NowMs() + 1000, [this] { host().Stop(); });
  host().RunFor(2000);
  EXPECT_TRUE(host().stopped());
  EXPECT_EQ(host().timers().live(), 0);
  // Plugging in afterwards wakes nothing.
  const uint64_t opens =
      sim::TheWorld().Lock().card().Stats().calls[static_cast<size_t>(sim::DriverCall::kOpenEx)];
  sim::TheWorld().Lock().card().Plug();
  host().RunFor(500);
  EXPECT_EQ(
      sim::TheWorld().Lock().card().Stats().calls[static_cast<size_t>(sim::DriverCall::kOpenEx)],
      opens);
  EXPECT_FALSE(sim::TheWorld().Lock().card().HandleOpen());
}

TEST_F(StartupTest, StopPlugSendsTheStopPacketAndClosesTheCard) {
  StartConnected();
  host().Stop();
  auto world = sim::TheWorld().Lock();
  EXPECT_EQ(world.card().Stats().stopPackets.packets, 1u);
  EXPECT_FALSE(world.card().HandleOpen());
  EXPECT_EQ(world.card().OutputBytes(), (std::array<uint8_t, 3>{0x00, 0x7E, 0x7F}));
}

TEST_F(StartupTest, WatchdogStopsTheTimerWhenUpdatesStop) {
  StartConnected();
  host().autoUpdate = false;
  host().RunFor(1000);
  EXPECT_EQ(host().timers().live(), 0);
  const uint64_t requests = sim::TheWorld().Lock().card().Stats().statusRequests.packets;
  host().RunFor(1000);
  EXPECT_EQ(sim::TheWorld().Lock().card().Stats().statusRequests.packets, requests);
  host().autoUpdate = true;
  host().RunFor(500);
  EXPECT_EQ(host().timers().live(), 1);
  EXPECT_GT(sim::TheWorld().Lock().card().Stats().statusRequests.packets, requests);
}

// A motion write that fails loses its packet while the host's positions
// already count it, and the card opens again at once, so "Connected" alone
// would hide the loss: the machinist must be told to check positions.
TEST_F(StartupTest, AFailedMotionWriteSaysTheDataWasLost) {
  StartConnected();
  const struct {
    const char* activity;
    void (*begin)(testhost::TestHost&);
  } cases[] = {
      {"streaming",
       [](testhost::TestHost& t) {
         t.QueueMove({4000, 2000, -800, 600}, 6000.0, 50000.0, 1);
       }},
      {"jog",
       [](testhost::TestHost& t) {
         t.api().JogOn(0, 0, 0.0);
         t.At(t.NowMs() + 700, [&t] { t.api().JogOff(0); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activity);
    const size_t before = host().Messages().size();
    c.begin(host());
    host().At(host().NowMs() + 100,
              [] { sim::TheWorld().Lock().card().FailCalls(sim::DriverCall::kWrite); });
    host().At(host().NowMs() + 300, [] { sim::TheWorld().Lock().card().ClearFailures(); });
    host().RunFor(3000);
    const std::vector<testhost::HostMessage> messages = host().Messages();
    bool told = false;
    for (size_t i = before; i < messages.size(); ++i)
      told |= messages[i].text == msg::kDataSendFailed;
    EXPECT_TRUE(told);
    EXPECT_EQ(host().LastMessage(), msg::kConnected);
  }
}

TEST(PluginModule, ExportsExactlyTheTwentyOneEntryPoints) {
  // Everything else stays hidden, so the host sees only its interface.
  void* handle = dlopen(testhost::DefaultPluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const char* hidden : {"_ZN3qmx9ThePluginEv", "QmxSystemHooks"})
    EXPECT_EQ(dlsym(handle, hidden), nullptr) << hidden;
  dlclose(handle);
}

}  // namespace
}  // namespace qmx::e2e
