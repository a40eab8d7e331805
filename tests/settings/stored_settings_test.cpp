// The settings pass behind SetProName, the plug-in's display name, and the
// profile accessors of Config and StopPlug.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "plugin/plugin.h"
#include "settings/host_profile.h"
#include "settings/stored_settings.h"
#include "settings_support.h"

namespace qmx::settings::test {
namespace {

std::string ProfileWith(const std::string& preferences, const std::string& vorta = "") {
  return "<profile>\n<Preferences>" + preferences + "</Preferences>\n<vorta>" + vorta +
         "</vorta>\n</profile>\n";
}

class StoredSettingsTest : public ::testing::Test {
 protected:
  StoredSettings Load(const std::string& profileBytes) {
    WriteFile(path_, profileBytes);
    StoredSettings s;
    CHostProfile profile(platform_, path_);
    EXPECT_EQ(LoadSettings(profile, s), "QMX-7K Motion Control Card  Ver 1.56");
    return s;
  }

  TempDir dir_;
  SettingsPlatform platform_;
  const std::string path_ = dir_.File("Mach3Mill.xml");
};

TEST_F(StoredSettingsTest, DirectionMaskPutsMotorsInBitsThreeToSix) {
  const struct {
    const char* values;
    int32_t mask;
  } cases[] = {
      {"<Motor0DirNeg>1</Motor0DirNeg><Motor3DirNeg>1</Motor3DirNeg>", 0x48},
      {"<Motor1DirNeg>0</Motor1DirNeg><Motor0DirNeg>1</Motor0DirNeg><Motor3DirNeg>1</Motor3DirNeg>",
       0x48},
      {"", 0},
      {"<Motor0DirNeg>1</Motor0DirNeg><Motor1DirNeg>1</Motor1DirNeg>"
       "<Motor2DirNeg>1</Motor2DirNeg><Motor3DirNeg>1</Motor3DirNeg>",
       0x78},
      {"<Motor1DirNeg>1</Motor1DirNeg>", 0x10},
      {"<Motor2DirNeg>1</Motor2DirNeg>", 0x20},
      // Other values pass through the masks: Motor0 keeps 4 bits, Motor1 3,
      // Motor2 2, and Motor3 lands in bit 6 only through its doubling.
      {"<Motor0DirNeg>2</Motor0DirNeg>", 0x10},
      {"<Motor0DirNeg>15</Motor0DirNeg>", 0x78},
      {"<Motor0DirNeg>16</Motor0DirNeg>", 0},
      {"<Motor0DirNeg>-1</Motor0DirNeg>", 0x78},
      {"<Motor1DirNeg>7</Motor1DirNeg>", 0x70},
      {"<Motor2DirNeg>3</Motor2DirNeg>", 0x60},
      {"<Motor3DirNeg>2</Motor3DirNeg>", 0},
      {"<Motor3DirNeg>3</Motor3DirNeg>", 0x40},
      // Saturated to INT32_MAX, whose doubling must not overflow.
      {"<Motor3DirNeg>99999999999</Motor3DirNeg>", 0x40},
      {"<Motor3DirNeg>-99999999999</Motor3DirNeg>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    const StoredSettings s = Load(ProfileWith(c.values));
    EXPECT_EQ(s.directionMask, c.mask);
  }
}

TEST_F(StoredSettingsTest, ProfileValuesAndTheirDefaults) {
  const struct {
    const char* name;
    std::string profile;  // empty: no file
    int32_t mpgOperationMode;
    int32_t spindleIndex;
  } cases[] = {
      {"no profile", "", 1, 0},
      {"handwheel off, 2 pulses per turn",
       ProfileWith("<MyMpgModel>0</MyMpgModel>", "<Sp_Index>30</Sp_Index>"), 0, 30},
      {"empty values take defaults", ProfileWith("<MyMpgModel></MyMpgModel>", "<Sp_Index/>"), 1, 0},
      {"non-numbers read as 0",
       ProfileWith("<MyMpgModel>on</MyMpgModel>", "<Sp_Index>x</Sp_Index>"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    StoredSettings s;
    if (!c.profile.empty()) {
      s = Load(c.profile);
    } else {
      CHostProfile profile(platform_, path_);
      LoadSettings(profile, s);
    }
    EXPECT_EQ(s.mpgOperationMode, c.mpgOperationMode);
    EXPECT_EQ(s.spindleIndex, c.spindleIndex);
  }
}

TEST_F(StoredSettingsTest, EmptyValuesReadAreDroppedFromTheProfile) {
  Load(ProfileWith("<DefDir></DefDir><Profile/><Motor2DirNeg></Motor2DirNeg><Other></Other>",
                   "<Sp_Index></Sp_Index>"));
  // Only the values the pass reads; Other is none of the plug-in's business.
  EXPECT_EQ(ReadFile(path_), ProfileWith("<Other></Other>"));
}

// The pass reads in a fixed order; a recording document shows it.
TEST_F(StoredSettingsTest, SettingsPassReadsTheProfileInItsFixedOrder) {
  struct Recorder final : XmlDocument {
    std::vector<std::string> reads;
    int root = 0;
    bool Load(const std::string&) override { return true; }
    XmlElement DocumentElement() override { return XmlElement(&root); }
    XmlElement AppendRootElement(const std::string&) override { return {}; }
    XmlElement SelectChild(XmlElement parent, const std::string& name) override {
      if (parent == XmlElement(&root)) {
        section = name;
        return XmlElement(&section);
      }
      reads.push_back(section + "/" + name);
      return {};
    }
    std::string Text(XmlElement) override { return {}; }
    XmlElement Parent(XmlElement) override { return {}; }
    bool RemoveChild(XmlElement, XmlElement) override { return false; }
    bool Save(const std::string&) override { return true; }
    std::string section;
  };
  struct RecordingPlatform final : SettingsPlatform {
    Recorder* recorder = nullptr;
    std::unique_ptr<XmlDocument> CreateXmlDocument() override {
      auto doc = std::make_unique<Recorder>();
      recorder = doc.get();
      return doc;
    }
  } platform;
  StoredSettings s;
  CHostProfile profile(platform, path_);
  LoadSettings(profile, s);
  const std::vector<std::string> expected = {
      "Preferences/DefDir",       "Preferences/Profile",      "Preferences/Motor0DirNeg",
      "Preferences/Motor1DirNeg", "Preferences/Motor2DirNeg", "Preferences/Motor3DirNeg",
      "Preferences/MyMpgModel",   "vorta/Sp_Index",           "vorta/Sp_Index",
  };
  EXPECT_EQ(platform.recorder->reads, expected);
}

class PluginProfileTest : public StoredSettingsTest {
 protected:
  TestStringManager strings_;
  Plugin plugin_{platform_};
};

TEST_F(PluginProfileTest, SetProNameReturnsModuleAndCardTitleAndReleasesTheHostString) {
  WriteFile(path_, ProfileWith("<Motor0DirNeg>1</Motor0DirNeg><MyMpgModel>0</MyMpgModel>",
                               "<Sp_Index></Sp_Index>"));
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "first call" : "second call");
    char* name = strings_.Make(path_);
    const char* result = plugin_.SetProName(name);
    EXPECT_STREQ(result, "NameQMX-7K Motion Control Card  Ver 1.56");
    EXPECT_EQ(strings_.live(), 0) << "the host's string is released";
    EXPECT_EQ(plugin_.core().settings.directionMask, 0x08);
    EXPECT_EQ(plugin_.core().settings.mpgOperationMode, 0);
    EXPECT_EQ(ReadFile(path_),
              ProfileWith("<Motor0DirNeg>1</Motor0DirNeg><MyMpgModel>0</MyMpgModel>"))
        << "saved without the empty Sp_Index";
  }
}

TEST_F(PluginProfileTest, SetProNameKeepsAHostStringOtherOwnersStillHold) {
  char* name = strings_.Make(path_);
  host::HeaderOf(name)->refs = 2;
  plugin_.SetProName(name);
  EXPECT_EQ(host::HeaderOf(name)->refs, 1);
  host::ReleaseHostString(name);
}

// Config and StopPlug each load the profile, StopPlug around all of its
// shutdown work, and read nothing, so they never write it.
TEST_F(PluginProfileTest, ConfigAndStopPlugEachLoadTheProfileAndLeaveIt) {
  const std::string original = ProfileWith("<Motor0DirNeg>1</Motor0DirNeg><Empty></Empty>");
  WriteFile(path_, original);
  plugin_.SetProName(strings_.Make(path_));
  const std::vector<std::pair<const char*, void (Plugin::*)()>> calls = {
      {"Config", &Plugin::Config}, {"StopPlug", &Plugin::StopPlug}};
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    platform_.events.clear();
    (plugin_.*call)();
    ASSERT_FALSE(platform_.events.empty());
    EXPECT_EQ(platform_.events.front(), "load " + path_);
    EXPECT_EQ(platform_.events.back(), "release document");
    EXPECT_EQ(std::count(platform_.events.begin(), platform_.events.end(), "save " + path_), 0);
    EXPECT_EQ(ReadFile(path_), original) << "read nothing, so dropped nothing";
  }
  EXPECT_NE(std::find(platform_.events.begin(), platform_.events.end(), "close debug file"),
            platform_.events.end());
}

TEST_F(PluginProfileTest, AProfileThatIsMissingIsNotCreated) {
  plugin_.SetProName(strings_.Make(path_));
  plugin_.Config();
  plugin_.StopPlug();
  EXPECT_FALSE(Exists(path_));
  EXPECT_TRUE(dir_.Entries().empty());
  EXPECT_EQ(plugin_.core().settings.mpgOperationMode, 1);
  EXPECT_EQ(plugin_.core().settings.directionMask, 0);
  EXPECT_EQ(plugin_.core().settings.spindleIndex, 0);
}

}  // namespace
}  // namespace qmx::settings::test
