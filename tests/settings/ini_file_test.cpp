// The Windows profile-file rules of the settings file: the integer parse,
// lookups, in-place edits, and the Linux platform's reads and writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "settings/ini_file.h"
#include "settings_support.h"

namespace qmx::settings::test {
namespace {

TEST(IniParseInt, ReadsLikeGetPrivateProfileInt) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"1", 1},
      {"  7", 7},
      {"\t7", 7},
      {"-5", -5},
      {"+3", 3},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"--1", 0},
      {"- 1", 0},
      {"0x1F", 31},
      {"0XfF", 255},
      {"0x", 0},
      {"0xg", 0},
      {"010", 10},  // no octal
      {"2147483647", INT32_MAX},
      {"4294967295", -1},  // wraps like the unsigned 32-bit result
      {"4294967296", 0},
      {"99999999999999999999", 1661992959},  // (10^20 - 1) mod 2^32
      {"-2147483648", INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ini::ParseInt(c.text), c.value);
  }
}

TEST(IniReadInt, FindsTheKeyInTheFirstSectionOfThatName) {
  const struct {
    const char* name;
    const char* text;
    int32_t value;
  } cases[] = {
      {"empty file", "", 10},
      {"plain", "[QMX-7K]\r\nMpgModel=1\r\n", 1},
      {"LF lines, no final newline", "[QMX-7K]\nMpgModel=0", 0},
      {"case differs", "[qmx-7K]\r\nMPGMODEL=1\r\n", 1},
      {"blanks around", "  [ QMX-7K ]  \r\n  MpgModel  =  1  \r\n", 1},
      {"quoted", "[QMX-7K]\r\nMpgModel=\"1\"\r\n", 1},
      {"empty value", "[QMX-7K]\r\nMpgModel=\r\n", 10},
      {"later key of the section", "[QMX-7K]\r\nA=5\r\n\r\nMpgModel=1\r\n", 1},
      {"key in another section", "[Other]\r\nMpgModel=1\r\n[QMX-7K]\r\nA=1\r\n", 10},
      {"key before any section", "MpgModel=1\r\n[QMX-7K]\r\n", 10},
      {"second section of the name", "[QMX-7K]\r\nA=1\r\n[QMX-7K]\r\nMpgModel=1\r\n", 10},
      {"first of two keys", "[QMX-7K]\r\nMpgModel=0\r\nMpgModel=1\r\n", 0},
      {"commented out", "[QMX-7K]\r\n;MpgModel=1\r\n", 10},
      {"byte-order mark", "\xEF\xBB\xBF[QMX-7K]\r\nMpgModel=1\r\n", 1},
      {"section name is a prefix", "[QMX-7K2]\r\nMpgModel=1\r\n", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ini::ReadInt(c.text, "QMX-7K", "MpgModel", 10), c.value);
  }
}

TEST(IniSetValue, ChangesOnlyTheKeysLine) {
  const struct {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"new file", "", "[QMX-7K]\r\nMpgModel=1\r\n"},
      {"replaced in place", "; mine\r\n[QMX-7K]\r\nA=x\r\nMpgModel=0\r\nB=y\r\n",
       "; mine\r\n[QMX-7K]\r\nA=x\r\nMpgModel=1\r\nB=y\r\n"},
      {"key spelling and blanks kept", "[qmx-7k]\nmpgmodel = 0   \n", "[qmx-7k]\nmpgmodel =1\n"},
      {"added after the section's last line", "[QMX-7K]\r\nA=x\r\n\r\n[Other]\r\nMpgModel=0\r\n",
       "[QMX-7K]\r\nA=x\r\nMpgModel=1\r\n\r\n[Other]\r\nMpgModel=0\r\n"},
      {"added to a section at the end without newline", "[QMX-7K]\nA=x",
       "[QMX-7K]\nA=x\nMpgModel=1\n"},
      {"section appended, LF file", "[Other]\nK=v\n", "[Other]\nK=v\n[QMX-7K]\nMpgModel=1\n"},
      {"section appended after a last line without newline", "[Other]\r\nK=v",
       "[Other]\r\nK=v\r\n[QMX-7K]\r\nMpgModel=1\r\n"},
      {"first section of the name", "[QMX-7K]\r\n[QMX-7K]\r\nMpgModel=0\r\n",
       "[QMX-7K]\r\nMpgModel=1\r\n[QMX-7K]\r\nMpgModel=0\r\n"},
      {"other bytes untouched", "\xEF\xBB\xBF# \xC4\xE3\xBA\xC3 \t\r\n[QMX-7K]\r\nMpgModel=0\r\n",
       "\xEF\xBB\xBF# \xC4\xE3\xBA\xC3 \t\r\n[QMX-7K]\r\nMpgModel=1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ini::SetValue(c.before, "QMX-7K", "MpgModel", "1"), c.after);
  }
}

class IniFileTest : public ::testing::Test {
 protected:
  platform::Platform& os_ = platform::SystemPlatform();
  TempDir dir_;
  const std::string path_ = dir_.File("MpgSet.ini");
};

TEST_F(IniFileTest, MissingFileGivesTheDefaultAndIsCreatedByTheFirstWrite) {
  EXPECT_EQ(os_.ReadProfileInt(path_, "QMX-7K", "MpgModel", 10), 10);
  EXPECT_FALSE(Exists(path_));
  ASSERT_TRUE(os_.WriteProfileString(path_, "QMX-7K", "MpgModel", "0"));
  EXPECT_EQ(ReadFile(path_), "[QMX-7K]\r\nMpgModel=0\r\n");
  EXPECT_EQ(os_.ReadProfileInt(path_, "QMX-7K", "MpgModel", 10), 0);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"MpgSet.ini"});
}

TEST_F(IniFileTest, WriteKeepsTheRestOfTheFile) {
  const std::string others = "[Window]\r\nLeft=10\r\n\r\n";
  WriteFile(path_, others + "[QMX-7K]\r\nMpgModel=1\r\n");
  ASSERT_TRUE(os_.WriteProfileString(path_, "qmx-7k", "MPGMODEL", "0"));
  EXPECT_EQ(ReadFile(path_), others + "[QMX-7K]\r\nMpgModel=0\r\n");
}

TEST_F(IniFileTest, WriteRefusesWhatItCannotReplaceSafely) {
  const std::string blocker = dir_.File("blocker");
  std::filesystem::create_directory(blocker);
  EXPECT_FALSE(os_.WriteProfileString(blocker, "QMX-7K", "MpgModel", "1"));
  EXPECT_TRUE(std::filesystem::is_directory(blocker));
  EXPECT_EQ(os_.ReadProfileInt(blocker, "QMX-7K", "MpgModel", 10), 10);
  EXPECT_FALSE(os_.WriteProfileString(dir_.File("gone/MpgSet.ini"), "QMX-7K", "MpgModel", "1"));
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"blocker"});
}

}  // namespace
}  // namespace qmx::settings::test
