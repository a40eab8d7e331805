// The host's profile through the accessor on the COM XML document: what
// the host wrote stays byte for byte, but for the lines of the empty values
// a read drops; and a file whose bytes cannot be cut is saved from the
// tree with its white space.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/file_io_win32.h"
#include "platform/platform.h"
#include "settings/host_profile.h"

namespace qmx::platform {
namespace {

using settings::CHostProfile;

std::string Utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Everything a host may keep in its profile, none of which the plug-in owns.
const char kRich[] =
    "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\r\n"
    "<!DOCTYPE profile>\r\n"
    "<!-- written by the host -->\r\n"
    "<?host-tool keep=\"me\"?>\r\n"
    "<profile  version = \"3\">\r\n"
    "\t<Preferences>\r\n"
    "\t\t<DefDir>C:\\Mach3\\</DefDir>\r\n"
    "\t\t<Note a='single' b=\"double\">x &amp; y &#13; &apos;z&apos; &gt; \xC3\xA9</Note>\r\n"
    "\t\t<Empty></Empty><Self/><Spaced   />\r\n"
    "\t\t<Script><![CDATA[ if (a < b) { } ]]></Script>\r\n"
    "\t\t<Motor0DirNeg>1</Motor0DirNeg>\r\n"
    "\t</Preferences>\r\n"
    "</profile>\r\n"
    "<!-- trailer -->\r\n";

class MsxmlProfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  MsxmlProfileTest() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    path_ = std::string(base) + "qmx-msxml-" + std::to_string(GetCurrentProcessId()) + ".xml";
  }
  ~MsxmlProfileTest() override { DeleteFileA(path_.c_str()); }
  void Write(const std::string& bytes) { ASSERT_TRUE(ReplaceFileContents(path_, bytes)); }
  std::string Read() const {
    std::string bytes;
    return ReadWholeFile(path_, bytes) == FileRead::kRead ? bytes : "<missing>";
  }

  std::string path_;
};

TEST_F(MsxmlProfileTest, AnUnchangedProfileSavesAsItsOwnBytes) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8, every kind of markup", kRich},
      {"windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<profile>\n  <S><v>caf\xE9</v></S>\n"
       "</profile>\n"},
      {"UTF-16", Utf16le("<profile>\r\n  <S>\r\n    <v>1</v>\r\n  </S>\r\n</profile>\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.bytes);
    auto doc = SystemPlatform().CreateXmlDocument();
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->Load(path_));
    ASSERT_TRUE(doc->Save(path_));
    EXPECT_EQ(Read(), c.bytes);
  }
}

TEST_F(MsxmlProfileTest, DroppingEmptyValuesTakesOnlyTheirBytes) {
  std::string rich = kRich;
  rich.insert(rich.find("\t\t<Motor0DirNeg>"), "\t\t<V></V>\r\n");
  rich.insert(rich.find("\t\t<DefDir>"), "\t\t<W/>\r\n");
  const struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"UTF-8, every kind of markup", rich, kRich},
      {"neighbours, on lines of their own",
       "<profile>\r\n  <S>\r\n    <A>1</A>\r\n    <V></V>\r\n    <W/>\r\n    <B>2</B>\r\n"
       "  </S>\r\n</profile>\r\n",
       "<profile>\r\n  <S>\r\n    <A>1</A>\r\n    <B>2</B>\r\n  </S>\r\n</profile>\r\n"},
      {"sharing their line", "<profile>\n  <S><V/> <A>1</A><W>  </W>\n  </S>\n</profile>\n",
       "<profile>\n  <S> <A>1</A>\n  </S>\n</profile>\n"},
      {"windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<profile>\n  <S>\n    <V/>\n"
       "    <v>caf\xE9</v>\n  </S>\n</profile>\n",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<profile>\n  <S>\n"
       "    <v>caf\xE9</v>\n  </S>\n</profile>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.before);
    {
      CHostProfile profile(SystemPlatform(), path_);
      const char* section =
          c.before.find("<Preferences>") != std::string::npos ? "Preferences" : "S";
      EXPECT_EQ(profile.ReadInt(section, "V", 3), 3);
      EXPECT_EQ(profile.ReadString(section, "W", "w"), "w");
    }
    EXPECT_EQ(Read(), c.after);
  }
}

// UTF-16 has no markup byte by byte: the tree is serialized, indentation
// and all, but for the dropped value's line.
TEST_F(MsxmlProfileTest, AProfileInUtf16IsSavedFromTheTreeWithItsIndentation) {
  Write(
      Utf16le("<profile>\r\n  <S>\r\n    <A>1</A>\r\n    <V></V>\r\n    <B>2</B>\r\n  </S>\r\n"
              "</profile>\r\n"));
  {
    CHostProfile profile(SystemPlatform(), path_);
    EXPECT_EQ(profile.ReadInt("S", "V", 3), 3);
  }
  const std::string saved = Read();
  ASSERT_TRUE(saved.starts_with("\xFF\xFE")) << "still UTF-16";
  std::string text;  // its ASCII, line ends as the DOM writes them
  for (size_t i = 2; i + 1 < saved.size(); i += 2)
    if (saved[i] != '\r') text += saved[i];
  EXPECT_NE(text.find("<S>\n    <A>1</A>\n    <B>2</B>\n  </S>"), std::string::npos) << text;
}

}  // namespace
}  // namespace qmx::platform
