// The diagnostics dialog's model: how the card's bytes become the 55
// indicators, the check box and the settings file, and how Notify opens
// the dialog without holding the plug-in's lock.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/host_blocks.h"
#include "link/device.h"
#include "plugin/plugin.h"
#include "support/fake_platform.h"
#include "ui/diagnostics.h"

namespace qmx::ui {
namespace {

// Records what reaches the settings file and runs a scripted "window" in
// place of the modal dialog.
class DialogPlatform : public test::FakePlatform {
 public:
  // Holds the strings by value, so a test can read them after the pointers passed to the call are
  // gone.
  struct Write {
    std::string path, section, key, value;
  };
  bool WriteProfileString(const std::string& path, const char* section, const char* key,
                          const char* value) override {
    // The call is recorded before it is answered, so a write made to fail through writeSucceeds
    // still appears in writes.
    writes.push_back({path, section, key, value});
    return writeSucceeds;
  }
  void RunDiagnosticsDialog(CMyVoConfig& dialog) override {
    // Counted before the window runs, so a window that looks at dialogRuns sees its own run
    // included. With no window set the call returns at once, like a dialog closed immediately.
    ++dialogRuns;
    if (window) window(dialog);
  }

  std::vector<Write> writes;
  bool writeSucceeds = true;
  int dialogRuns = 0;
  // Runs on the thread that opened the dialog, and the modal call lasts until it returns.
  std::function<void(CMyVoConfig&)> window;
};

// Takes the raw bytes as the card holds them. Inputs and selector are active low, so 0xFE in the
// first input byte means only IN 1 is active, while an output bit of 1 means on.
CardBytes Bytes(std::array<uint8_t, 4> in, uint8_t selector, std::array<uint8_t, 3> out) {
  CardBytes b;
  for (int j = 0; j < 4; ++j) b.inputBytes[j] = in[j];
  b.selectorBits = selector;
  for (int j = 0; j < 3; ++j) b.outputBytes[j] = out[j];
  return b;
}

// The 55 members as one string of digits, inputs | selector | outputs.
std::string Shown(const IndicatorMembers& m) {
  std::string s;
  for (int i = 0; i < kIndicatorCount; ++i) {
    // The bars go in before members 32 and 39, which gives groups of 32, 7 and 16 digits. A member
    // must be 0 to 9 to come out as a digit.
    if (i == kInputIndicators || i == kInputIndicators + kSelectorIndicators) s += '|';
    s += static_cast<char>('0' + m.Member(i));
  }
  return s;
}

TEST(MapIndicators, ShowsInputsAndSelectorActiveLowAndOutputsAsSent) {
  // Worked through for the first row: FE has only bit 0 clear and lights IN 1, the two 00 bytes
  // light IN 9 to IN 24, and FF lights none. For outputs 81 00 03, bit 0 of the first byte is OUT1
  // and the two low bits of the third are OUT15 and OUT16, since the bytes contribute 7, 7 and 2
  // indicators.
  const struct {
    const char* name;
    CardBytes card;
    const char* shown;
  } cases[] = {
      {"inputs FE 00 00 FF", Bytes({0xFE, 0x00, 0x00, 0xFF}, 0xFF, {0, 0, 0}),
       "10000000111111111111111100000000|0000000|0000000000000000"},
      {"selector 7E: MPGX only", Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 0x7E, {0, 0, 0}),
       "00000000000000000000000000000000|1000000|0000000000000000"},
      {"selector FF: none", Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 0xFF, {0, 0, 0}),
       "00000000000000000000000000000000|0000000|0000000000000000"},
      {"selector bit 7 is not shown", Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 0x7F, {0, 0, 0}),
       "00000000000000000000000000000000|0000000|0000000000000000"},
      {"selector 00: all seven", Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 0x00, {0, 0, 0}),
       "00000000000000000000000000000000|1111111|0000000000000000"},
      {"outputs 81 00 03: bit 7 of the first byte hidden",
       Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 0xFF, {0x81, 0x00, 0x03}),
       "00000000000000000000000000000000|0000000|1000000000000011"},
      {"outputs: OUT8 is bit 0 of the second byte, its bit 7 hidden",
       Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 0xFF, {0x00, 0x81, 0x00}),
       "00000000000000000000000000000000|0000000|0000000100000000"},
      {"outputs: bits 2 to 7 of the third byte hidden",
       Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 0xFF, {0x00, 0x00, 0xFC}),
       "00000000000000000000000000000000|0000000|0000000000000000"},
      {"every output", Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 0xFF, {0x7F, 0x7F, 0x03}),
       "00000000000000000000000000000000|0000000|1111111111111111"},
      {"IN 32 is bit 7 of the fourth byte", Bytes({0xFF, 0xFF, 0xFF, 0x7F}, 0xFF, {0, 0, 0}),
       "00000000000000000000000000000001|0000000|0000000000000000"},
      {"construction values: nothing active", CardBytes{},
       "00000000000000000000000000000000|0000000|0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(MapIndicators(&c.card)), c.shown);
  }
}

TEST(MapIndicators, EachInputPinLightsExactlyItsOwnIndicator) {
  for (int n = 0; n < kInputIndicators; ++n) {
    SCOPED_TRACE("IN " + std::to_string(n + 1));
    CardBytes card;
    // Clears one bit and leaves the rest set. For n = 9 this is byte 1, bit 1, so the cast keeps
    // 0xFD. The other bytes stay at their construction values, which show nothing active.
    card.inputBytes[n / 8] = static_cast<uint8_t>(~(1u << (n % 8)));
    const IndicatorMembers m = MapIndicators(&card);
    // Goes over all 55 members, not just the inputs, so a pin that also lit a selector or output
    // indicator would fail.
    for (int i = 0; i < kIndicatorCount; ++i) EXPECT_EQ(m.Member(i), i == n ? 1 : 0) << i;
  }
}

// A null pointer is not the same as bytes of zero: being active low, zero bytes would light every
// input and selector indicator.
TEST(MapIndicators, WithoutBytesEveryIndicatorShowsZero) {
  EXPECT_EQ(Shown(MapIndicators(nullptr)),
            "00000000000000000000000000000000|0000000|0000000000000000");
}

TEST(IndicatorMembers, MembersFormOneSequenceInTableOrder) {
  IndicatorMembers m;
  // The first and last element of each array get different values, so a group that is shifted,
  // swapped or cut short shows up. The groups start at members 0, 32 and 39, and the indexes just
  // outside, -1 and 55, must read 0.
  m.inputValue[0] = 1;
  m.inputValue[31] = 2;
  m.selectorValue[0] = 3;
  m.selectorValue[6] = 4;
  m.outputValue[0] = 5;
  m.outputValue[15] = 6;
  const struct {
    int member;
    int16_t value;
  } cases[] = {{0, 1}, {31, 2}, {32, 3}, {38, 4}, {39, 5}, {54, 6}, {1, 0}, {-1, 0}, {55, 0}};
  for (const auto& c : cases) EXPECT_EQ(m.Member(c.member), c.value) << c.member;
  // With 55 indicators the last is 54 past the first, so the first control id has to be 4174. A
  // change to either constant stops the build here.
  static_assert(kFirstIndicatorId + kIndicatorCount - 1 == 4228, "OUT16 is control 4228");
}

// A core with host blocks and, optionally, a device object whose bytes a
// test sets directly.
class DialogTest : public ::testing::Test {
 protected:
  DialogTest()
      : motion_(host::kMotionBlockSize),
        settings_(host::kSettingsBlockSize),
        planner_(host::kPlannerBlockSize),
        view_(host::kViewBlockSize) {
    core_.host.Attach(motion_.data(), settings_.data(), planner_.data(), view_.data());
  }
  // Installs a device, sets its bytes and publishes them, because the dialog is built on
  // core_.view and not on the device. The reference returned is valid only until the device is
  // reset or replaced.
  CTevraK720Win& Device(std::array<uint8_t, 4> in, uint8_t selector, std::array<uint8_t, 3> out) {
    core_.TakeDevice(std::make_unique<CTevraK720Win>(core_.link));
    for (int j = 0; j < 4; ++j) core_.link.device->inputBytes[j] = in[j];
    core_.link.device->selectorBits = selector;
    for (int j = 0; j < 3; ++j) core_.link.device->outputBytes[j] = out[j];
    Publish();
    return *core_.link.device;
  }
  // What a control cycle does at its end.
  void Publish() { core_.PublishView(); }
  // What the next control cycle does after the dialog's clicks.
  void Cycle() { Publish(); }

  // The blocks and the platform are declared before core_, so they exist when it is built and
  // attached, and outlive it on destruction. Keep this order.
  std::vector<uint8_t> motion_, settings_, planner_, view_;
  DialogPlatform platform_;
  Core core_{platform_};
};

TEST_F(DialogTest, BeforeTheFirstRefreshEveryIndicatorShowsZero) {
  // Every indicator is active on the card, so the zeros seen before the refresh can only come from
  // the dialog's own starting state.
  Device({0x00, 0x00, 0x00, 0x00}, 0x00, {0x7F, 0x7F, 0x03});
  CMyVoConfig dialog(core_.view, core_);
  EXPECT_EQ(Shown(dialog.members()), "00000000000000000000000000000000|0000000|0000000000000000");
  dialog.RefreshIndicators();
  EXPECT_EQ(Shown(dialog.members()), "11111111111111111111111111111111|1111111|1111111111111111");
}

TEST_F(DialogTest, RefreshFollowsTheDeviceAndShowsZeroWithoutOne) {
  CMyVoConfig dialog(core_.view, core_);
  dialog.RefreshIndicators();
  EXPECT_EQ(Shown(dialog.members()), "00000000000000000000000000000000|0000000|0000000000000000");
  CTevraK720Win& dev = Device({0xFE, 0x00, 0x00, 0xFF}, 0x7E, {0x81, 0x00, 0x03});
  dialog.RefreshIndicators();
  EXPECT_EQ(Shown(dialog.members()), "10000000111111111111111100000000|1000000|1000000000000011");
  // Bit 0 goes high, which turns IN 1 off. Changed bytes need a Publish and then a refresh before
  // the dialog shows them.
  dev.inputBytes[0] = 0xFF;
  Publish();
  dialog.RefreshIndicators();
  EXPECT_EQ(dialog.Member(0), 0);
  // This destroys the device, so dev must not be used from here on.
  core_.link.device.reset();  // StopPlug while the dialog is open
  Publish();
  dialog.RefreshIndicators();
  EXPECT_EQ(Shown(dialog.members()), "00000000000000000000000000000000|0000000|0000000000000000");
}

TEST_F(DialogTest, CheckBoxOpensTickedOnlyForModeOne) {
  // Only the value 1 ticks the box. Other nonzero modes leave it clear, including 10, the mode
  // when there is no settings file.
  const struct {
    int32_t mode;
    bool ticked;
  } cases[] = {{10, false}, {1, true}, {0, false}, {2, false}, {-1, false}};
  for (const auto& c : cases) {
    core_.settings.mpgOperationMode = c.mode;
    Publish();
    EXPECT_EQ(CMyVoConfig(core_.view, core_).MpgModeBoxTicked(), c.ticked) << c.mode;
  }
}

TEST_F(DialogTest, ClicksWriteTheSettingsFileAtOnceAndSetTheModeWithTheNextCycle) {
  core_.settings.mpgOperationMode = 10;  // no settings file
  Publish();
  CMyVoConfig dialog(core_.view, core_);
  EXPECT_FALSE(dialog.MpgModeBoxTicked());
  const std::string path = platform_.currentDirectory + settings::kPathSeparator + "MpgSet.ini";
  dialog.OnMpgModeClicked(true);
  // Checked before Cycle(), which shows that the file is written by the click itself and not by
  // the cycle that follows.
  EXPECT_EQ(platform_.writes.size(), 1u);
  Cycle();
  EXPECT_EQ(core_.settings.mpgOperationMode, 1);
  EXPECT_TRUE(dialog.MpgModeBoxTicked());
  dialog.OnMpgModeClicked(false);
  Cycle();
  EXPECT_EQ(core_.settings.mpgOperationMode, 0);
  // An ASSERT, because the loop below indexes both entries and must not run with fewer.
  ASSERT_EQ(platform_.writes.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(platform_.writes[k].path, path);
    EXPECT_EQ(platform_.writes[k].section, "QMX-7K");
    EXPECT_EQ(platform_.writes[k].key, "MpgModel");
  }
  EXPECT_EQ(platform_.writes[0].value, "1");
  EXPECT_EQ(platform_.writes[1].value, "0");
}

TEST_F(DialogTest, AFailedOrImpossibleWriteStillChangesTheMode) {
  platform_.writeSucceeds = false;
  // The dialog is a temporary and is gone before the cycle runs, so a pending click has to be kept
  // outside the dialog.
  CMyVoConfig(core_.view, core_).OnMpgModeClicked(true);
  Cycle();
  EXPECT_EQ(core_.settings.mpgOperationMode, 1);
  // A current directory too long for the 260-character buffer: no file
  // path can be built, nothing is written, the mode still follows.
  platform_.currentDirectory = "/" + std::string(300, 'd');
  // Drops the failed write recorded above, so the check for an empty list speaks for the second
  // click alone.
  platform_.writes.clear();
  CMyVoConfig(core_.view, core_).OnMpgModeClicked(false);
  Cycle();
  EXPECT_TRUE(platform_.writes.empty());
  EXPECT_EQ(core_.settings.mpgOperationMode, 0);
}

TEST_F(DialogTest, ASecondOpeningShowsTheSameLiveValuesAndTheLastClick) {
  // Lights the first indicator of each group: IN 1, the first selector position and OUT1. A second
  // opening that showed only zeros would therefore not match.
  Device({0xFE, 0xFF, 0xFF, 0xFF}, 0xFE, {0x01, 0x00, 0x00});
  core_.settings.mpgOperationMode = 10;
  Publish();
  std::string first;
  {
    CMyVoConfig dialog(core_.view, core_);
    dialog.RefreshIndicators();
    first = Shown(dialog.members());
    dialog.OnMpgModeClicked(true);
  }
  Cycle();
  CMyVoConfig again(core_.view, core_);
  EXPECT_EQ(Shown(again.members()), "00000000000000000000000000000000|0000000|0000000000000000");
  again.RefreshIndicators();
  EXPECT_EQ(Shown(again.members()), first);
  EXPECT_TRUE(again.MpgModeBoxTicked());
}

TEST_F(DialogTest, WhileACycleHoldsTheStateTheDialogReadsAndClicksWithoutWaiting) {
  Device({0xFE, 0xFF, 0xFF, 0xFF}, 0xFF, {0x00, 0x00, 0x00});
  core_.settings.mpgOperationMode = 10;
  Publish();
  // The first promise tells this thread that the state is owned, and the second keeps it owned
  // until the dialog has been read and clicked.
  std::promise<void> held, release;
  std::thread cycle([&] {  // a cycle blocked in a driver write, the state let go
    ASSERT_TRUE(core_.lifecycle.TryOwn());
    held.set_value();
    release.get_future().wait();
    core_.lifecycle.Disown();
  });
  held.get_future().wait();
  CMyVoConfig dialog(core_.view, core_);
  EXPECT_FALSE(dialog.MpgModeBoxTicked());
  dialog.RefreshIndicators();
  EXPECT_EQ(dialog.Member(0), 1);
  dialog.OnMpgModeClicked(true);
  EXPECT_EQ(platform_.writes.size(), 1u);
  EXPECT_TRUE(dialog.MpgModeBoxTicked());
  release.set_value();
  // No Cycle() follows: once the owner has let go and its thread is joined, the mode must already
  // be 1. Joining first also keeps the read below from racing with that thread.
  cycle.join();
  EXPECT_EQ(core_.settings.mpgOperationMode, 1);
}

// The plug-in frame around the dialog.
class NotifyTest : public DialogTest {
 protected:
  static int32_t MenuRange(int32_t) { return kMenuStart; }
  // The plug-in has a core of its own, apart from the inherited core_, though both use the same
  // blocks and platform_. Tests here must go through plugin_.core(), since Device(), Publish() and
  // Cycle() act on the other one.
  NotifyTest() {
    plugin_.core().callbacks.getMenuRange = &MenuRange;  // before any cycle
    plugin_.InitControl(motion_.data(), settings_.data(), planner_.data(), view_.data());
  }
  static constexpr int32_t kMenuStart = 40000;
  Plugin plugin_{platform_};
};

TEST_F(NotifyTest, OnlyTheMenuCommandIdOpensTheDialog) {
  // Includes both neighbours of the menu id, 39999 and 40001, so a range check in place of an
  // exact match would fail.
  for (int32_t id : {0, 3, 4, 5, kMenuStart - 1, kMenuStart + 1, kMenuStart + 11}) {
    plugin_.Notify(id);
    EXPECT_EQ(platform_.dialogRuns, 0) << id;
  }
  plugin_.Notify(kMenuStart);
  EXPECT_EQ(platform_.dialogRuns, 1);
}

TEST_F(NotifyTest, TheModalRunOwnsNothingAndControlsTheModel) {
  plugin_.core().settings.mpgOperationMode = 10;
  plugin_.core().PublishView();
  bool cycleCouldRun = false;
  platform_.window = [&](CMyVoConfig& dialog) {
    // Another thread (the timer's) can run cycles during the modal run.
    std::thread other([&] {
      // Tried from a second thread while Notify is still inside the modal call, so it fails if
      // Notify kept ownership. It is given back at once, and only if it was obtained, so that
      // later cycles can run.
      cycleCouldRun = plugin_.core().lifecycle.TryOwn();
      if (cycleCouldRun) plugin_.core().lifecycle.Disown();
    });
    other.join();
    EXPECT_FALSE(dialog.MpgModeBoxTicked());
    dialog.OnMpgModeClicked(true);
  };
  plugin_.Notify(kMenuStart);
  // The flag starts false, so this also fails if the window never ran.
  EXPECT_TRUE(cycleCouldRun);
  plugin_.TimerTick(1);  // the next cycle takes the click
  EXPECT_EQ(plugin_.core().settings.mpgOperationMode, 1);
}

TEST_F(NotifyTest, ASecondRequestWhileTheDialogIsOpenOpensNoSecondOne) {
  // Asks again from inside the open dialog, on the same thread. If that opened another dialog, its
  // window would ask once more, and so on without end.
  platform_.window = [&](CMyVoConfig&) { plugin_.Notify(kMenuStart); };
  plugin_.Notify(kMenuStart);
  EXPECT_EQ(platform_.dialogRuns, 1);
  // The window runs again here and its inner request is refused again, so the count goes to 2 and
  // not 3.
  plugin_.Notify(kMenuStart);  // closed again: opens anew
  EXPECT_EQ(platform_.dialogRuns, 2);
}

}  // namespace
}  // namespace qmx::ui
