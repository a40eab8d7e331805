// The plug-in frame: start-up with and without a card, the Update watchdog
// and timer lifecycle, the control cycle's order, and shutdown.
#include <gtest/gtest.h>

#include <cstring>

#include "link/messages.h"
#include "motion/motion.h"
#include "plugin/plugin.h"
#include "support/core_fixture.h"

namespace qmx::test {
namespace {

namespace f = host::field;

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest()
      : motion_(host::kMotionBlockSize),
        settings_(host::kSettingsBlockSize),
        planner_(host::kPlannerBlockSize),
        view_(host::kViewBlockSize),
        window_(64) {
    Fake().Reset();
    Callbacks() = FakeHost{};
    char* chars = *message_.object();
    std::memcpy(planner_.data() + f::hostMessage.offset, &chars, sizeof chars);
    const uint32_t handle = 0x4242;
    std::memcpy(window_.data() + f::kMainWindowHandleOffset, &handle, sizeof handle);
    uint8_t* window = window_.data();
    std::memcpy(view_.data() + f::mainWindow.offset, &window, sizeof window);
    plugin_ = std::make_unique<Plugin>(platform_);
    plugin_->core().callbacks = FakeHostCallbacks();  // before any cycle
  }
  ~LifecycleTest() override {
    plugin_.reset();
    char* chars = nullptr;
    std::memcpy(&chars, planner_.data() + f::hostMessage.offset, sizeof chars);
    *message_.object() = chars;
  }
  void StartUp() {
    plugin_->InitControl(motion_.data(), settings_.data(), planner_.data(), view_.data());
    plugin_->PostInitControl();
  }
  Core& core() { return plugin_->core(); }
  std::string Message() {
    char* chars = nullptr;
    std::memcpy(&chars, planner_.data() + f::hostMessage.offset, sizeof chars);
    return chars;
  }
  void Tick() { platform_.FireTimers(); }

  std::vector<uint8_t> motion_, settings_, planner_, view_, window_;
  MessageString message_;
  FakePlatform platform_;
  std::unique_ptr<Plugin> plugin_;
};

TEST_F(LifecycleTest, InitControlReservesMenuIdsAndClearsTheViewFlag) {
  view_[f::viewResetFlag.offset] = 1;
  Callbacks().menuRange = 777;
  EXPECT_TRUE(
      plugin_->InitControl(motion_.data(), settings_.data(), planner_.data(), view_.data()));
  EXPECT_EQ(core().menuCommandId, 777);
  EXPECT_EQ(view_[f::viewResetFlag.offset], 0);
}

TEST_F(LifecycleTest, StartUpWithACardLeavesTheLinkForTheFirstCycle) {
  StartUp();
  ASSERT_NE(core().link.device, nullptr);
  EXPECT_FALSE(core().link.cardConnected);
  ASSERT_EQ(platform_.menus.size(), 1u);
  EXPECT_EQ(platform_.menus[0].window, 0x4242u);
  EXPECT_EQ(platform_.menus[0].position, 6);
  EXPECT_EQ(platform_.menus[0].text, msg::kMenuEntry);
  EXPECT_EQ(platform_.debugOpens, 1);

  // The first cycle only connects.
  plugin_->Update();
  const size_t writes = Fake().writes.size();
  Tick();
  EXPECT_TRUE(core().link.cardConnected);
  EXPECT_EQ(Fake().writes.size(), writes);
  Tick();
  EXPECT_GT(Fake().CountWrites(0xF2), 1u);  // now it polls
}

TEST_F(LifecycleTest, StartUpWithoutACardGivesUpAndRunsWithoutDevice) {
  Fake().openResults.assign(1000, 2);
  StartUp();
  EXPECT_EQ(core().link.device, nullptr);
  EXPECT_EQ(platform_.slept, Plugin::kStartUpConnectWaitMs);
  EXPECT_EQ(Message(), msg::kNoCardAtStartup);
  EXPECT_EQ(platform_.menus.size(), 1u);
  EXPECT_EQ(platform_.debugOpens, 1);
  plugin_->Update();
  Tick();  // nothing to do, nothing breaks
  plugin_->Home(0);
  plugin_->Reset();
  Tick();  // the next tick takes the requests, even without a device
  EXPECT_EQ(Message(), msg::kNoCard);
}

TEST_F(LifecycleTest, MissingDriverLibraryIsReportedNotFatal) {
  platform_.driverPresent = false;
  StartUp();
  EXPECT_EQ(core().link.device, nullptr);
  EXPECT_EQ(Message().rfind(msg::kDriverMissing, 0), 0u);
}

TEST_F(LifecycleTest, UpdateStartsOneTimerHoweverOftenItIsCalled) {
  StartUp();
  plugin_->Update();
  plugin_->Update();
  EXPECT_EQ(platform_.LiveTimers(), 1);
  EXPECT_EQ(platform_.timers[0].periodMs, 25u);
}

TEST_F(LifecycleTest, WatchdogKillsTheTimerOnThe21stTickWithoutUpdate) {
  StartUp();
  plugin_->Update();
  Tick();  // consumes updateFlag
  for (int i = 0; i < 20; ++i) Tick();
  EXPECT_EQ(platform_.LiveTimers(), 1);
  const size_t requests = Fake().CountWrites(0xF2);
  Tick();
  EXPECT_EQ(platform_.LiveTimers(), 0);
  EXPECT_FALSE(core().timer.timerRunning);
  EXPECT_EQ(Fake().CountWrites(0xF2), requests);  // no cycle on the killing tick

  plugin_->Update();
  EXPECT_EQ(platform_.LiveTimers(), 1);
  Tick();
  EXPECT_EQ(core().timer.ticksSinceUpdate, 0);
  EXPECT_GT(Fake().CountWrites(0xF2), requests);
}

TEST_F(LifecycleTest, TicksBeforePostInitControlDoNothing) {
  plugin_->InitControl(motion_.data(), settings_.data(), planner_.data(), view_.data());
  plugin_->Update();
  Tick();
  EXPECT_TRUE(Fake().writes.empty());
  EXPECT_EQ(Fake().opens, 0);
}

TEST_F(LifecycleTest, RateFeedbackRunsEverySecondCycle) {
  StartUp();
  plugin_->Update();
  Tick();  // connect
  motion_[f::axisStepPosition.offset] = 50;
  Tick();
  EXPECT_EQ(motion_[f::axisStepRate.offset], 0);
  Tick();
  EXPECT_EQ(motion_[f::axisStepRate.offset], 50);
}

TEST_F(LifecycleTest, LostLinkReconnectsInTheNextCycle) {
  StartUp();
  plugin_->Update();
  Tick();
  plugin_->Update();  // the first cycle's "Connected"
  Fake().statusResult = 4;
  Tick();
  EXPECT_FALSE(core().link.cardConnected);
  Fake().statusResult = 0;
  Fake().openResults = {2, 2};
  Tick();
  EXPECT_TRUE(core().link.cardConnected);
  plugin_->Update();
  EXPECT_EQ(Message(), msg::kUsbDisconnected);
  plugin_->Update();
  EXPECT_EQ(Message(), msg::kConnected);
}

// The cycle's texts reach the host's string only through Update, one per
// call and in order; a text an entry point posts stands until an Update
// has seen it, whatever the cycle says meanwhile.
TEST_F(LifecycleTest, AnEntryPointsMessageStandsUntilTheNextUpdateHasSeenIt) {
  StartUp();
  plugin_->Update();
  Tick();
  Fake().statusResult = 4;
  Tick();  // the link is lost
  ASSERT_FALSE(core().link.cardConnected);
  plugin_->Reset();
  EXPECT_EQ(Message(), msg::kNoCard);
  Fake().statusResult = 0;
  Fake().openResults = {2, 2};
  Tick();  // retries, says so, connects
  ASSERT_TRUE(core().link.cardConnected);
  EXPECT_EQ(Message(), msg::kNoCard) << "the cycle assigned the host's string";
  plugin_->Update();
  EXPECT_EQ(Message(), msg::kNoCard) << "replaced before an Update saw it";
  plugin_->Update();
  EXPECT_EQ(Message(), msg::kUsbDisconnected);
  plugin_->Update();
  EXPECT_EQ(Message(), msg::kConnected);
}

TEST_F(LifecycleTest, StopPlugClosesTheCardAndDestroysTheDevice) {
  StartUp();
  plugin_->Update();
  Tick();
  plugin_->StopPlug();
  EXPECT_EQ(core().link.device, nullptr);
  EXPECT_EQ(platform_.LiveTimers(), 0);
  EXPECT_EQ(Fake().closes, Fake().opens);       // the start-up's handle and the cycle's
  EXPECT_EQ(Fake().writes.back().size(), 12u);  // the stop packet
  EXPECT_EQ(platform_.debugCloses, 1);
  // Entry points after shutdown are harmless.
  plugin_->Update();
  plugin_->JogOn(0, 0, 0);
  plugin_->Probe();
  EXPECT_EQ(platform_.LiveTimers(), 0);
}

TEST_F(LifecycleTest, StopPlugWithTheLinkDownSendsNothing) {
  StartUp();
  plugin_->Update();
  const size_t writes = Fake().writes.size();
  plugin_->StopPlug();
  EXPECT_EQ(Fake().writes.size(), writes);
  EXPECT_EQ(Fake().closes, 0);
  EXPECT_EQ(core().link.device, nullptr);
}

TEST_F(LifecycleTest, NotifyIgnoresUnknownIdsAndPurgeAndConfigDoNothing) {
  StartUp();
  plugin_->Update();
  Tick();
  const auto before = motion_;
  const size_t writes = Fake().writes.size();
  plugin_->Notify(99);
  plugin_->Purge(7);
  plugin_->Config();
  EXPECT_EQ(motion_, before);
  EXPECT_EQ(Fake().writes.size(), writes);
}

TEST_F(LifecycleTest, ACycleThatThrowsEndsThereAndTheNextOneRuns) {
  StartUp();
  plugin_->Update();
  Tick();  // connects
  ASSERT_TRUE(core().link.cardConnected);
  plugin_->DoDwell(1.0);
  platform_.clockThrows = true;  // the dwell reads the clock
  Tick();                        // must not unwind into the timer's thread
  platform_.clockThrows = false;
  EXPECT_TRUE(core().lifecycle.TryOwn()) << "the failed cycle kept the state";
  core().lifecycle.Disown();
  const size_t writes = Fake().writes.size();
  plugin_->Update();
  Tick();
  EXPECT_GT(Fake().writes.size(), writes);  // status request and output packet
  plugin_->Reset();                         // the dwell the failed cycle left
  plugin_->Home(0);
  EXPECT_EQ(core().motion.state.motionState, state::kHomeSeek);  // entry points still work
}

TEST_F(LifecycleTest, HomeNeedsAConnectedCard) {
  StartUp();
  plugin_->Home(0);  // not yet connected: the first cycle connects
  EXPECT_EQ(core().motion.state.motionState, state::kIdle);
  plugin_->Update();
  Tick();
  EXPECT_EQ(core().motion.state.motionState, state::kIdle);
  EXPECT_TRUE(core().link.cardConnected);
  plugin_->Home(0);
  EXPECT_EQ(core().motion.state.motionState, state::kHomeSeek);
  plugin_->Reset();
  plugin_->Home(7);  // no such axis
  Tick();
  EXPECT_EQ(core().motion.state.motionState, state::kIdle);
}

TEST_F(LifecycleTest, SetProNameReturnsModuleTitleAndCardTitle) {
  platform_.moduleTitle = "Name";
  EXPECT_STREQ(plugin_->SetProName(nullptr), "NameQMX-7K Motion Control Card  Ver 1.56");
}

}  // namespace
}  // namespace qmx::test
