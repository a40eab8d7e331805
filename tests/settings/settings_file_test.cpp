// The settings file "MpgSet.ini": the handwheel mode PostInitControl reads
// and the dialog's check box writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "plugin/plugin.h"
#include "settings/stored_settings.h"
#include "settings_support.h"

namespace qmx::settings::test {
namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  SettingsFileTest() { platform_.currentDirectory = dir_.path(); }
  std::string SettingsFile() const { return dir_.File("MpgSet.ini"); }
  int32_t ModeAfterStartUp() {
    plugin_.PostInitControl();
    return plugin_.core().settings.mpgOperationMode;
  }
  // A timer tick, which takes the requests posted since the last one.
  void NextCycle() { plugin_.TimerTick(1); }

  TempDir dir_;
  SettingsPlatform platform_;
  TestStringManager strings_;
  Plugin plugin_{platform_};
};

TEST_F(SettingsFileTest, StartUpTakesTheHandwheelModeFromTheSettingsFile) {
  const struct {
    const char* name;
    const char* bytes;  // null: no file
    int32_t mode;
  } cases[] = {
      {"no file", nullptr, 10},
      {"off", "[QMX-7K]\r\nMpgModel=0\r\n", 0},
      {"on", "[QMX-7K]\r\nMpgModel=1\r\n", 1},
      {"other case", "[qmx-7k]\nmpgmodel = 1\n", 1},
      {"no key", "[QMX-7K]\r\nOther=0\r\n", 10},
      {"no section", "[Other]\r\nMpgModel=0\r\n", 10},
      {"not a number", "[QMX-7K]\r\nMpgModel=on\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(SettingsFile().c_str());
    if (c.bytes) WriteFile(SettingsFile(), c.bytes);
    EXPECT_EQ(ModeAfterStartUp(), c.mode);
  }
}

TEST_F(SettingsFileTest, SettingsFileOverridesTheProfilesHandwheelMode) {
  const std::string profile = dir_.File("Mach3Mill.xml");
  WriteFile(profile, "<profile><Preferences><MyMpgModel>0</MyMpgModel></Preferences></profile>");
  plugin_.SetProName(strings_.Make(profile));
  ASSERT_EQ(plugin_.core().settings.mpgOperationMode, 0);
  EXPECT_EQ(ModeAfterStartUp(), 10);
}

TEST_F(SettingsFileTest, SettingsFileIsReadAfterTheDebugFileIsCreated) {
  ModeAfterStartUp();
  const auto& e = platform_.events;
  const auto debug = std::find(e.begin(), e.end(), "open debug file");
  const auto read = std::find(e.begin(), e.end(), "read ini " + SettingsFile());
  ASSERT_NE(read, e.end());
  EXPECT_LT(debug, read);
}

// The path is built in a buffer of 260 characters, terminator included.
TEST_F(SettingsFileTest, CurrentDirectoryBeyondTheBufferGivesTheDefaultMode) {
  const struct {
    size_t length;
    bool read;
  } cases[] = {{259, true}, {260, false}, {4096, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    platform_.currentDirectory = "/" + std::string(c.length - 1, 'd');
    platform_.events.clear();
    EXPECT_EQ(ModeAfterStartUp(), 10);
    const auto& e = platform_.events;
    EXPECT_NE(std::find(e.begin(), e.end(), "current directory into 260"), e.end());
    const std::string expectedRead = "read ini " + platform_.currentDirectory + "/MpgSet.ini";
    EXPECT_EQ(std::find(e.begin(), e.end(), expectedRead) != e.end(), c.read);
  }
}

TEST_F(SettingsFileTest, CheckBoxWritesTheFileAndSetsTheModeWithTheNextCycle) {
  plugin_.core().SetMpgMode(true);
  EXPECT_EQ(ReadFile(SettingsFile()), "[QMX-7K]\r\nMpgModel=1\r\n");  // at once
  NextCycle();
  EXPECT_EQ(plugin_.core().settings.mpgOperationMode, 1);
  EXPECT_EQ(ReadFile(SettingsFile()), "[QMX-7K]\r\nMpgModel=1\r\n");
  EXPECT_EQ(ModeAfterStartUp(), 1);

  plugin_.core().SetMpgMode(false);
  NextCycle();
  EXPECT_EQ(plugin_.core().settings.mpgOperationMode, 0);
  EXPECT_EQ(ReadFile(SettingsFile()), "[QMX-7K]\r\nMpgModel=0\r\n");
  EXPECT_EQ(ModeAfterStartUp(), 0);
}

TEST_F(SettingsFileTest, CheckBoxChangesTheModeEvenWhenTheFileCannotBeWritten) {
  const struct {
    const char* name;
    std::string directory;
  } cases[] = {{"no such directory", dir_.File("gone")},
               {"directory beyond the buffer", "/" + std::string(300, 'd')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.currentDirectory = c.directory;
    plugin_.core().SetMpgMode(true);
    NextCycle();
    EXPECT_EQ(plugin_.core().settings.mpgOperationMode, 1);
    plugin_.core().SetMpgMode(false);
    NextCycle();
    EXPECT_EQ(plugin_.core().settings.mpgOperationMode, 0);
  }
  EXPECT_TRUE(dir_.Entries().empty());
}

}  // namespace
}  // namespace qmx::settings::test
