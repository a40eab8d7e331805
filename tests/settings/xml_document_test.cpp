// The Linux build's XML document: loading, the element operations the
// accessor uses, and saves that never leave a damaged or foreign file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/platform.h"
#include "settings/xml_document.h"
#include "settings_support.h"

namespace qmx::settings::test {
namespace {

class XmlDocumentTest : public ::testing::Test {
 protected:
  std::unique_ptr<XmlDocument> Loaded(const std::string& bytes) {
    WriteFile(path_, bytes);
    auto doc = platform::SystemPlatform().CreateXmlDocument();
    EXPECT_TRUE(doc->Load(path_));
    return doc;
  }
  // Drops the first child named `key` of the root's first child `section`.
  static void Drop(XmlDocument& doc, const std::string& section, const std::string& key) {
    const XmlElement s = doc.SelectChild(doc.DocumentElement(), section);
    const XmlElement v = doc.SelectChild(s, key);
    ASSERT_TRUE(v);
    ASSERT_TRUE(doc.RemoveChild(doc.Parent(v), v));
  }

  TempDir dir_;
  const std::string path_ = dir_.File("profile.xml");
  std::unique_ptr<XmlDocument> doc_ = platform::SystemPlatform().CreateXmlDocument();
};

TEST_F(XmlDocumentTest, LoadSucceedsOnlyForADocumentWithARoot) {
  const struct {
    const char* name;
    const char* bytes;  // null: no file
    bool loads;
  } cases[] = {
      {"missing", nullptr, false},           {"empty", "", false},
      {"comment only", "<!-- c -->", false}, {"unclosed", "<profile><a>", false},
      {"well-formed", "<profile/>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded over a good document, which a failed load must not leave behind.
    ASSERT_TRUE(Loaded("<old><a>1</a></old>"));
    std::remove(path_.c_str());
    if (c.bytes) WriteFile(path_, c.bytes);
    EXPECT_EQ(doc_->Load(path_), c.loads);
    EXPECT_EQ(static_cast<bool>(doc_->DocumentElement()), c.loads);
  }
  EXPECT_FALSE(doc_->Load(dir_.path())) << "a directory is no profile";
}

TEST_F(XmlDocumentTest, RootIsAppendedOnlyToAnEmptyDocument) {
  const XmlElement root = doc_->AppendRootElement("profile");
  ASSERT_TRUE(root);
  EXPECT_EQ(doc_->DocumentElement(), root);
  EXPECT_FALSE(doc_->AppendRootElement("second"));
  EXPECT_FALSE(doc_->Parent(root));
  ASSERT_TRUE(doc_->Save(path_));
  EXPECT_EQ(ReadFile(path_), "<profile/>");
}

TEST_F(XmlDocumentTest, RemoveChildRefusesAnElementOfAnotherParent) {
  auto doc = Loaded("<profile><a><x/></a><b/></profile>");
  const XmlElement a = doc->SelectChild(doc->DocumentElement(), "a");
  const XmlElement b = doc->SelectChild(doc->DocumentElement(), "b");
  const XmlElement x = doc->SelectChild(a, "x");
  EXPECT_FALSE(doc->RemoveChild(b, x));
  EXPECT_FALSE(doc->RemoveChild(b, XmlElement()));
  EXPECT_EQ(doc->Parent(x), a);
}

TEST_F(XmlDocumentTest, SaveReplacesTheFileWholeKeepingItsPermissions) {
  auto doc = Loaded("<profile><S><a/><b>1</b></S></profile>");
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  Drop(*doc, "S", "a");
  ASSERT_TRUE(doc->Save(path_));
  EXPECT_EQ(ReadFile(path_), "<profile><S><b>1</b></S></profile>");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"profile.xml"});
}

TEST_F(XmlDocumentTest, SaveThroughASymbolicLinkWritesItsTarget) {
  const std::string link = dir_.File("link.xml");
  auto doc = Loaded("<profile><S><a/></S></profile>");
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(doc->Load(link));
  Drop(*doc, "S", "a");
  ASSERT_TRUE(doc->Save(link));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(path_), "<profile><S></S></profile>");
}

TEST_F(XmlDocumentTest, FailedSaveLeavesNoFile) {
  auto doc = Loaded("<profile/>");
  EXPECT_FALSE(doc->Save(dir_.File("no-such-dir/profile.xml")));
  EXPECT_FALSE(doc->Save(dir_.path())) << "a directory is not replaced";
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path()));
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"profile.xml"});
}

// Encodings other than UTF-8 are re-encoded as they came, mark included.
TEST_F(XmlDocumentTest, OtherEncodingsAreSavedInTheirOwnEncoding) {
  const auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"UTF-16 with a byte-order mark", utf16le("<profile><S><a/><b>1</b></S></profile>"),
       utf16le("<profile><S><b>1</b></S></profile>")},
      {"Latin-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><profile><S><a/><b>\xE9</b></S></profile>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><profile><S><b>\xE9</b></S></profile>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Loaded(c.before);
    Drop(*doc, "S", "a");
    ASSERT_TRUE(doc->Save(path_));
    EXPECT_EQ(ReadFile(path_), c.after);
  }
}

// A document saved as it loaded is the file's own bytes, whatever pugixml
// would make of its line ends, references and quotes in serializing it.
TEST_F(XmlDocumentTest, AnUnchangedDocumentSavesAsTheFilesOwnBytes) {
  const auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const auto profile = [](const std::string& value) {
    return "<profile a='1'>\r\n  <S>\r\n    <v>" + value +
           "</v> <w  /><!-- c -->\r\n  </S>\r\n</profile>\r\n";
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8", profile("x &#38; &#233;")},
      {"UTF-16 with a byte-order mark", utf16le(profile("x &#38; &#233;"))},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n" + profile("\xE9 &#38;")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Loaded(c.bytes);
    ASSERT_TRUE(doc->Save(path_));
    EXPECT_EQ(ReadFile(path_), c.bytes);
  }
}

// The path names a file; nothing in it is decoded as in a URL.
TEST_F(XmlDocumentTest, PathsAreFileNamesNotUrls) {
  for (const char* name : {"50%25.xml", "a%20b.xml", "part#2.xml", "file:x.xml", "q?.xml"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.File(name);
    WriteFile(path, "<profile><S><a/><b>1</b></S></profile>");
    ASSERT_TRUE(doc_->Load(path));
    Drop(*doc_, "S", "a");
    ASSERT_TRUE(doc_->Save(path));
    EXPECT_EQ(ReadFile(path), "<profile><S><b>1</b></S></profile>");
  }
  EXPECT_EQ(dir_.Entries().size(), 5u) << "saved to no other name";
}

}  // namespace
}  // namespace qmx::settings::test
