// The host-profile accessor on the Linux build's XML document: what reads
// return, which values a read drops, and what is written back.
#include <gtest/gtest.h>

#include <climits>

#include "settings/host_profile.h"
#include "settings_support.h"

namespace qmx::settings::test {
namespace {

class HostProfileTest : public ::testing::Test {
 protected:
  std::string Profile(const std::string& bytes) {
    WriteFile(path_, bytes);
    return path_;
  }
  static std::string InPreferences(const std::string& values) {
    return "<profile><Preferences>" + values + "</Preferences></profile>";
  }

  TempDir dir_;
  SettingsPlatform platform_;
  const std::string path_ = dir_.File("Mach3Mill.xml");
};

TEST_F(HostProfileTest, IntegerTextGivesItsLeadingNumber) {
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"42", 42},
      {"  42", 42},
      {"-7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"abc", 0},  // not a number: 0, not the default
      {"- 3", 0},
      {"4 2", 4},
      {"&#52;2", 42},  // character references are text like any other
      {"<![CDATA[17]]>", 17},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},  // beyond the range: saturates
      {"99999999999999999999999999", INT32_MAX},
      {"-99999999999999999999999999", INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Profile(InPreferences(std::string("<V>") + c.text + "</V>"));
    CHostProfile profile(platform_, path_);
    EXPECT_EQ(profile.ReadInt("Preferences", "V", 99), c.expected);
  }
}

TEST_F(HostProfileTest, StringTextIsReturnedAsTheDocumentHoldsIt) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"C:\\mach3\\", "C:\\mach3\\"},
      {"  Mach3Mill  ", "Mach3Mill"},  // the DOM trims the ends
      {"a  b", "a  b"},
      {"x &amp; y &lt;z&gt;", "x & y <z>"},
      {"<![CDATA[<raw>]]>", "<raw>"},
      {"a<b>inner</b>c", "ainnerc"},  // descendants' text joined
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Profile(InPreferences(std::string("<S>") + c.value + "</S>"));
    CHostProfile profile(platform_, path_);
    EXPECT_EQ(profile.ReadString("Preferences", "S", "default"), c.expected);
  }
}

// Profiles that give every read its default and must survive untouched.
TEST_F(HostProfileTest, UnusableProfileGivesDefaultsAndIsNeverOverwritten) {
  const struct {
    const char* name;
    const char* bytes;  // null: no file
  } cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"white space only", "  \r\n"},
      {"truncated", "<profile><Preferences><MyMpgModel>0</MyMpgModel>"},
      {"mismatched tags", "<profile><Preferences></profile></Preferences>"},
      {"no element", "<?xml version=\"1.0\"?><!-- nothing -->"},
      {"not XML", "MyMpgModel=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    if (c.bytes) Profile(c.bytes);
    {
      CHostProfile profile(platform_, path_);
      EXPECT_EQ(profile.ReadInt("Preferences", "MyMpgModel", 1), 1);
      EXPECT_EQ(profile.ReadString("Preferences", "Profile", "Mach3Mill"), "Mach3Mill");
    }
    EXPECT_EQ(ReadFile(path_), c.bytes ? c.bytes : "<missing>");
    EXPECT_EQ(dir_.Entries().size(), c.bytes ? 1u : 0u) << "a temporary file was left behind";
  }
}

TEST_F(HostProfileTest, MissingSectionOrKeyGivesTheDefaultAndChangesNothing) {
  const std::string original =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<profile>\r\n"
      "  <Preferences>\r\n    <Motor0DirNeg>1</Motor0DirNeg>\r\n  </Preferences>\r\n"
      "</profile>\r\n";
  Profile(original);
  {
    CHostProfile profile(platform_, path_);
    EXPECT_EQ(profile.ReadInt("Preferences", "Motor1DirNeg", 5), 5);  // no key
    EXPECT_EQ(profile.ReadInt("vorta", "Sp_Index", 6), 6);            // no section
    EXPECT_EQ(profile.ReadInt("preferences", "Motor0DirNeg", 7), 7);  // names are exact
    EXPECT_EQ(profile.ReadInt("Preferences", "Motor0DirNeg", 0), 1);
  }
  EXPECT_EQ(ReadFile(path_), original);
}

TEST_F(HostProfileTest, EmptyValueIsDroppedFromTheSavedProfile) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"start and end tag",
       "<profile>\r\n  <Preferences>\r\n    <A>1</A>\r\n    <V></V>\r\n    <B>2</B>\r\n"
       "  </Preferences>\r\n</profile>\r\n",
       "<profile>\r\n  <Preferences>\r\n    <A>1</A>\r\n    <B>2</B>\r\n"
       "  </Preferences>\r\n</profile>\r\n"},
      {"empty-element tag, LF lines",
       "<profile>\n\t<Preferences>\n\t\t<V/>\n\t</Preferences>\n</profile>",
       "<profile>\n\t<Preferences>\n\t</Preferences>\n</profile>"},
      {"white space only", InPreferences("<V>   </V><A>1</A>"), InPreferences("<A>1</A>")},
      {"holding only a comment", InPreferences("<A>1</A><V><!-- off --></V>"),
       InPreferences("<A>1</A>")},
      {"attributes with '>' in them", InPreferences("<V a='x>y' b=\"/\"></V>"), InPreferences("")},
      {"sharing its line",
       "<profile>\n  <Preferences><V/> <A>1</A>\n  </Preferences>\n</profile>\n",
       "<profile>\n  <Preferences> <A>1</A>\n  </Preferences>\n</profile>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile(c.before);
    {
      CHostProfile profile(platform_, path_);
      EXPECT_EQ(profile.ReadInt("Preferences", "V", 3), 3);
      EXPECT_FALSE(profile.FindValue("Preferences", "V")) << "dropped at once";
      EXPECT_EQ(profile.ReadString("Preferences", "V", "again"), "again");
    }
    EXPECT_EQ(ReadFile(path_), c.after);
  }
}

// Everything a host may keep in its profile, none of which the plug-in owns.
const char kRichProfile[] =
    "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\r\n"
    "<!DOCTYPE profile>\r\n"
    "<!-- written by the host -->\r\n"
    "<?host-tool keep=\"me\"?>\r\n"
    "<profile  version = \"3\">\r\n"
    "\t<Preferences>\r\n"
    "\t\t<DefDir>C:\\Mach3\\</DefDir>\r\n"
    "\t\t<Note a='single' b=\"double\">x &amp; y &#13; &apos;z&apos; &gt;</Note>\r\n"
    "\t\t<Empty></Empty><Self/><Spaced   />\r\n"
    "\t\t<Script><![CDATA[ if (a < b) { } ]]></Script>\r\n"
    "\t\t<Motor0DirNeg>1</Motor0DirNeg>\r\n"
    "\t\t<Name>\xC4\xE3\xBA\xC3</Name>\r\n"  // GBK bytes, no UTF-8
    "\t</Preferences>\r\n"
    "</profile>\r\n"
    "<!-- trailer -->\r\n";

// The host may have written the file meanwhile; a rewrite would also give
// it a new time stamp for nothing.
TEST_F(HostProfileTest, ProfileIsNotWrittenWhenNothingWasDropped) {
  Profile(kRichProfile);
  {
    CHostProfile profile(platform_, path_);
    EXPECT_EQ(profile.ReadInt("Preferences", "Motor0DirNeg", 0), 1);
    EXPECT_EQ(profile.ReadString("Preferences", "DefDir", ""), "C:\\Mach3\\");
    EXPECT_EQ(profile.ReadInt("Preferences", "Missing", 4), 4);
    Profile("<profile><written>by the host meanwhile</written></profile>");
  }
  EXPECT_EQ(ReadFile(path_), "<profile><written>by the host meanwhile</written></profile>");
  const std::vector<std::string> expected = {"load " + path_, "release document"};
  EXPECT_EQ(platform_.events, expected) << "loaded, never saved";
}

TEST_F(HostProfileTest, DroppingAValueKeepsEveryOtherByte) {
  std::string before = kRichProfile;
  const std::string line = "\t\t<MyMpgModel></MyMpgModel>\r\n";
  const size_t at = before.find("\t\t<Motor0DirNeg>");
  before.insert(at, line);
  Profile(before);
  {
    CHostProfile profile(platform_, path_);
    EXPECT_EQ(profile.ReadInt("Preferences", "MyMpgModel", 1), 1);
  }
  EXPECT_EQ(ReadFile(path_), kRichProfile);
}

TEST_F(HostProfileTest, OnlyTheFirstSectionOfANameIsSearched) {
  Profile(
      "<profile><Preferences><A>1</A></Preferences>"
      "<Preferences><B>2</B><C></C></Preferences></profile>");
  CHostProfile profile(platform_, path_);
  EXPECT_EQ(profile.ReadInt("Preferences", "A", 0), 1);
  EXPECT_EQ(profile.ReadInt("Preferences", "B", 9), 9);
  EXPECT_EQ(profile.ReadInt("Preferences", "C", 8), 8);
}

TEST_F(HostProfileTest, ValuesAreChildrenOfTheRootsSections) {
  Profile(
      "<profile><?Preferences not an element?><Other><Preferences><A>1</A></Preferences></Other>"
      "<Preferences><A>2</A></Preferences></profile>");
  CHostProfile profile(platform_, path_);
  EXPECT_EQ(profile.ReadInt("Preferences", "A", 0), 2);
}

// Windows 9x, or a platform without an XML document: defaults, no writes.
TEST_F(HostProfileTest, PlatformThatCannotOpenTheProfileGivesDefaults) {
  const struct {
    const char* name;
    bool byPath;
    bool hasXml;
  } cases[] = {{"profile not openable by path", false, true}, {"no XML document", true, false}};
  const std::string original = InPreferences("<MyMpgModel>0</MyMpgModel><V></V>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.profileByPath = c.byPath;
    platform_.hasXml = c.hasXml;
    Profile(original);
    {
      CHostProfile profile(platform_, path_);
      EXPECT_EQ(profile.ReadInt("Preferences", "MyMpgModel", 1), 1);
      EXPECT_EQ(profile.ReadInt("Preferences", "V", 2), 2);
    }
    EXPECT_EQ(ReadFile(path_), original);
  }
}

}  // namespace
}  // namespace qmx::settings::test
