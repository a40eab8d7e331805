// The Win32 platform layer under Wine, without a display: the COM XML
// document (whose virtual table we declare ourselves) and the host-profile
// accessor on it, the crash-safe file replacement, the settings file, the
// current directory and module title, the debug file, the driver library
// and the multimedia timer.
#include <gtest/gtest.h>

#include <windows.h>

#include <msxml.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/msxml_interfaces.h"
#include "platform/platform.h"
#include "platform/xml_msxml.h"
#include "settings/host_profile.h"
#include "settings/xml_document.h"

namespace qmx::platform {
namespace {

using settings::CHostProfile;
using settings::XmlDocument;
using settings::XmlElement;

// A fresh directory under the temporary folder, removed with its files.
class TempDir {
 public:
  // The same scheme as a process id plus a counter, here through the narrow functions, so the path
  // is in the process's ANSI code page.
  TempDir() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    static int serial = 0;
    path_ = std::string(base) + "qmx-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++serial);
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  // Entries() returns a finished list, so files can be deleted while walking it. Read-only files
  // need their attribute cleared first, and the directory must be empty before it can go.
  ~TempDir() {
    for (const std::string& name : Entries()) {
      SetFileAttributesA(File(name).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(File(name).c_str());
    }
    RemoveDirectoryA(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "\\" + name; }
  // Names come in the order the file system reports them, and a subdirectory would be listed like
  // a file. A directory that cannot be searched gives an empty list.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE h = FindFirstFileA((path_ + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return names;
  }

 private:
  std::string path_;
};

// A failed ASSERT only leaves this helper, and the calling test carries on with the failure
// recorded. Inside this namespace the name hides the Win32 function WriteFile.
void WriteFile(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(ReplaceFileContents(path, bytes)) << path;
}
// The marker stands for every outcome but a completed read, which keeps a missing file apart from
// an empty one.
std::string ReadFile(const std::string& path) {
  std::string bytes;
  return ReadWholeFile(path, bytes) == FileRead::kRead ? bytes : "<missing>";
}

// The virtual table slot a member function pointer names (GCC's member
// function pointers hold 1 + the slot's byte offset for virtual ones).
template <typename F>
size_t SlotOf(F member) {
  // Mirrors the two words such a pointer consists of. The static_assert stops the build where a
  // member function pointer has another size.
  struct {
    uintptr_t ptr;
    ptrdiff_t adjust;
  } raw;
  static_assert(sizeof member == sizeof raw);
  std::memcpy(&raw, &member, sizeof raw);
  // With 8-byte pointers slot 7 lies at byte 56 and is stored as 57, so (57 - 1) / 8 = 7. With
  // 4-byte pointers it is 29, and 28 / 4 = 7 again.
  return (raw.ptr - 1) / sizeof(void*);
}

TEST(DomInterfaces, EverySlotWeCallSitsWhereTheToolchainDeclaresIt) {
  using msxml::DomDocument;
  using msxml::DomNode;
  // A call through a table declared by hand goes to whatever sits in that slot. One method missing
  // or out of order would shift those after it and call a different function with the wrong
  // arguments, which the compiler cannot notice.
  const struct {
    const char* name;
    size_t ours, toolchain;
  } cases[] = {
      {"get_nodeName", SlotOf(&DomNode::get_nodeName), SlotOf(&IXMLDOMNode::get_nodeName)},
      {"get_nodeType", SlotOf(&DomNode::get_nodeType), SlotOf(&IXMLDOMNode::get_nodeType)},
      {"get_parentNode", SlotOf(&DomNode::get_parentNode), SlotOf(&IXMLDOMNode::get_parentNode)},
      {"get_firstChild", SlotOf(&DomNode::get_firstChild), SlotOf(&IXMLDOMNode::get_firstChild)},
      {"get_nextSibling", SlotOf(&DomNode::get_nextSibling), SlotOf(&IXMLDOMNode::get_nextSibling)},
      {"removeChild", SlotOf(&DomNode::removeChild), SlotOf(&IXMLDOMNode::removeChild)},
      {"appendChild", SlotOf(&DomNode::appendChild), SlotOf(&IXMLDOMNode::appendChild)},
      {"get_text", SlotOf(&DomNode::get_text), SlotOf(&IXMLDOMNode::get_text)},
      {"transformNodeToObject", SlotOf(&DomNode::transformNodeToObject),
       SlotOf(&IXMLDOMNode::transformNodeToObject)},
      {"get_documentElement", SlotOf(&DomDocument::get_documentElement),
       SlotOf(&IXMLDOMDocument::get_documentElement)},
      {"createElement", SlotOf(&DomDocument::createElement),
       SlotOf(&IXMLDOMDocument::createElement)},
      {"load", SlotOf(&DomDocument::load), SlotOf(&IXMLDOMDocument::load)},
      {"put_async", SlotOf(&DomDocument::put_async), SlotOf(&IXMLDOMDocument::put_async)},
      {"save", SlotOf(&DomDocument::save), SlotOf(&IXMLDOMDocument::save)},
      {"put_ontransformnode", SlotOf(&DomDocument::put_ontransformnode),
       SlotOf(&IXMLDOMDocument::put_ontransformnode)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.toolchain) << c.name;
  // Absolute numbers as a second check, since a mistake in SlotOf could affect both columns alike.
  // IUnknown has three methods and IDispatch four, filling slots 0 to 6, so the first node method
  // is number 7.
  EXPECT_EQ(SlotOf(&DomNode::get_nodeName), 7u);
  EXPECT_EQ(SlotOf(&DomDocument::load), 58u);
}

class XmlTest : public ::testing::Test {
 protected:
  // The DOM component can only be created on a thread that has initialised COM. Another suite
  // doing so again on this thread with the same mode is harmless.
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function returning a value. The
  // result may be null and callers have to check it.
  std::unique_ptr<XmlDocument> NewDocument() {
    auto doc = SystemPlatform().CreateXmlDocument();
    EXPECT_TRUE(doc) << "the DOM component could not be created";
    return doc;
  }
  // The document is returned even when the load failed. The failure is recorded here, so callers
  // only guard against a null pointer.
  std::unique_ptr<XmlDocument> Loaded(const std::string& bytes) {
    WriteFile(path_, bytes);
    auto doc = NewDocument();
    EXPECT_TRUE(doc && doc->Load(path_)) << bytes;
    return doc;
  }
  std::string TextOf(XmlDocument& doc, const std::string& section, const std::string& key) {
    const XmlElement v = doc.SelectChild(doc.SelectChild(doc.DocumentElement(), section), key);
    // An element that exists but is empty gives "", so the marker means that the element itself is
    // absent.
    return v ? doc.Text(v) : "<none>";
  }

  // Declared before path_, which is built from it.
  TempDir dir_;
  const std::string path_ = dir_.File("profile.xml");
};

TEST_F(XmlTest, LoadSucceedsOnlyForADocumentWithARoot) {
  const struct {
    const char* name;
    const char* bytes;  // null: no file
    bool loads;
  } cases[] = {
      {"missing", nullptr, false},           {"empty", "", false},
      {"comment only", "<!-- c -->", false}, {"unclosed", "<profile><a>", false},
      {"well-formed", "<profile/>", true},
  };
  auto doc = NewDocument();
  ASSERT_TRUE(doc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded over a good document, which a failed load must not leave behind.
    WriteFile(path_, "<old><a>1</a></old>");
    ASSERT_TRUE(doc->Load(path_));
    // Deleted in every row, so that a null content really means no file, while "" means a file of
    // zero bytes.
    DeleteFileA(path_.c_str());
    if (c.bytes) WriteFile(path_, c.bytes);
    EXPECT_EQ(doc->Load(path_), c.loads);
    // The root has to agree with the result. After a failed load the old root would mean that
    // stale settings are still being served.
    EXPECT_EQ(static_cast<bool>(doc->DocumentElement()), c.loads);
  }
  EXPECT_FALSE(doc->Load(dir_.path())) << "a directory is no profile";
  EXPECT_FALSE(doc->Load("")) << "no path, as on Windows 9x";
}

TEST_F(XmlTest, RootIsAppendedOnlyToAnEmptyDocument) {
  auto doc = NewDocument();
  ASSERT_TRUE(doc);
  const XmlElement root = doc->AppendRootElement("profile");
  ASSERT_TRUE(root);
  EXPECT_TRUE(doc->DocumentElement());
  // A well-formed document has exactly one root element, so the second is refused and the first
  // stays.
  EXPECT_FALSE(doc->AppendRootElement("second"));
  EXPECT_FALSE(doc->SelectChild(root, "Preferences"));
}

TEST_F(XmlTest, SelectChildFindsTheFirstElementOfExactlyThatName) {
  auto doc = Loaded(
      "<p><!--a--><?a x?><a>1</a><A>2</A><a>3</a><b><c>4</c></b>"
      "<Motor0DirNeg>5</Motor0DirNeg><odd.name-x>6</odd.name-x></p>");
  ASSERT_TRUE(doc);
  const XmlElement root = doc->DocumentElement();
  // "a" gives 1 and not 3, because the first match wins, and "A" is a different name. "c" is only
  // a grandchild, "x" occurs only inside the processing instruction, and "*" is taken as a plain
  // name, not as a pattern.
  const struct {
    const char* name;
    const char* text;  // null: no such child
  } cases[] = {{"a", "1"},          {"A", "2"},     {"c", nullptr},
               {"", nullptr},       {"x", nullptr}, {"Motor0DirNeg", "5"},
               {"odd.name-x", "6"}, {"*", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const XmlElement e = doc->SelectChild(root, c.name);
    // Must stop the test on a mismatch, or the text would be asked of an element that was not
    // found.
    ASSERT_EQ(static_cast<bool>(e), c.text != nullptr);
    if (e) {
      EXPECT_EQ(doc->Text(e), c.text);
    }
  }
  EXPECT_EQ(doc->Text(doc->SelectChild(doc->SelectChild(root, "b"), "c")), "4");
}

TEST_F(XmlTest, TextJoinsTheCharacterDataBelowAndTrimsBothEnds) {
  auto doc = Loaded(
      "<p><s><v1>  42 </v1><v2>4<i>2</i></v2><v3>   </v3><v4/><v5><![CDATA[ x ]]></v5>"
      "<v6>a b</v6></s></p>");
  ASSERT_TRUE(doc);
  // v2 holds "4" and, one level down, "2", which join to "42". Only the ends are trimmed: v5 loses
  // the blanks inside its CDATA section, v6 keeps the one between its letters, and v3 becomes
  // empty.
  const struct {
    const char* key;
    const char* text;
  } cases[] = {{"v1", "42"}, {"v2", "42"}, {"v3", ""}, {"v4", ""}, {"v5", "x"}, {"v6", "a b"}};
  for (const auto& c : cases) EXPECT_EQ(TextOf(*doc, "s", c.key), c.text) << c.key;
}

TEST_F(XmlTest, RemoveChildTakesOnlyAChildOfThatParent) {
  auto doc = Loaded("<p><s><v>1</v></s></p>");
  ASSERT_TRUE(doc);
  const XmlElement root = doc->DocumentElement();
  const XmlElement s = doc->SelectChild(root, "s");
  const XmlElement v = doc->SelectChild(s, "v");
  ASSERT_TRUE(v);
  EXPECT_FALSE(doc->RemoveChild(root, v)) << "a grandchild";
  // The refused removal must also leave the node where it was, still attached to its parent.
  EXPECT_TRUE(doc->Parent(v));
  EXPECT_FALSE(doc->Parent(root)) << "the document is no element";
  EXPECT_TRUE(doc->RemoveChild(doc->Parent(v), v));
  EXPECT_FALSE(doc->SelectChild(s, "v"));
}

TEST_F(XmlTest, SaveReplacesTheFileWithoutTheRemovedElementAndLeavesNoTemporaryFile) {
  auto doc = Loaded("<profile>\r\n<Preferences><a>1</a><b></b></Preferences></profile>");
  ASSERT_TRUE(doc);
  const XmlElement b =
      doc->SelectChild(doc->SelectChild(doc->DocumentElement(), "Preferences"), "b");
  ASSERT_TRUE(doc->RemoveChild(doc->Parent(b), b));
  ASSERT_TRUE(doc->Save(path_));
  // The directory is listed before anything else touches it, so a temporary file forgotten by the
  // save would show up here.
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"profile.xml"});
  // A second document reads the file from disk. Asking the first one would only show what it holds
  // in memory.
  auto again = NewDocument();
  ASSERT_TRUE(again->Load(path_)) << ReadFile(path_);
  EXPECT_EQ(TextOf(*again, "Preferences", "a"), "1");
  EXPECT_EQ(TextOf(*again, "Preferences", "b"), "<none>");
}

TEST_F(XmlTest, AFailedSaveLeavesTheFileAsItWas) {
  auto doc = Loaded("<profile><a>1</a></profile>");
  ASSERT_TRUE(doc);
  const std::string before = ReadFile(path_);
  // First of two ways to fail: here the target exists but must not be changed, further down the
  // folder to save into does not exist.
  SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(doc->Save(path_)) << "a read-only profile";
  SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_FALSE(doc->Save(dir_.File("no such folder\\profile.xml")));
  // Covers both failures at once: neither left a temporary file, and since folders are listed too,
  // none was created for the second save.
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"profile.xml"});
}

TEST(CodePages, NarrowAndWideStringsConvertInTheGivenCodePage) {
  const std::string gbk = "\xD5\xEF\xB6\xCF";  // "诊断" in code page 936
  std::wstring wide;
  // Two bytes make one character here, so four bytes become two. Naming the code page keeps the
  // result independent of the system's own setting.
  ASSERT_TRUE(ToWide(gbk, 936, wide));
  EXPECT_EQ(wide, std::wstring(L"\x8BCA\x65AD"));
  std::string narrow;
  ASSERT_TRUE(ToNarrow(wide.data(), wide.size(), 936, narrow));
  EXPECT_EQ(narrow, gbk);
  // The Win32 conversion functions return 0 for an error and do not accept a length of 0, so empty
  // input is an edge case of its own. The string still holds two characters from above and has to
  // be emptied.
  EXPECT_TRUE(ToWide("", 936, wide));
  EXPECT_TRUE(wide.empty());
  EXPECT_EQ(ThreadAnsiCodePage(), static_cast<unsigned>(CP_THREAD_ACP)) << "a Windows NT system";
}

// The accessor of the host's profile, on the COM document.
class HostProfileTest : public XmlTest {
 protected:
  CHostProfile Open() { return CHostProfile(SystemPlatform(), path_); }
};

TEST_F(HostProfileTest, WithoutAProfileEveryReadYieldsItsDefaultAndNoFileAppears) {
  {
    // The profile must be gone before the directory is listed, because a save may come as late as
    // its destructor.
    CHostProfile profile(SystemPlatform(), path_);
    EXPECT_EQ(profile.ReadInt("Preferences", "MyMpgModel", 1), 1);
    EXPECT_EQ(profile.ReadString("Preferences", "Profile", "Mach3Mill"), "Mach3Mill");
  }
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(HostProfileTest, IntegerValuesAreTheirLeadingDecimalNumber) {
  WriteFile(path_,
            "<profile><Preferences><a>42</a><b>  42</b><c>-7</c><d>12abc</d><e>abc</e>"
            "</Preferences></profile>");
  CHostProfile profile(SystemPlatform(), path_);
  // The default of 99 appears in no row: an element with text counts as present, so "abc" gives 0
  // and not the default. "12abc" stops at the first letter and gives 12.
  const struct {
    const char* key;
    int32_t value;
  } cases[] = {{"a", 42}, {"b", 42}, {"c", -7}, {"d", 12}, {"e", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(profile.ReadInt("Preferences", c.key, 99), c.value) << c.key;
}

TEST_F(HostProfileTest, AnEmptyValueYieldsTheDefaultAndLeavesTheSavedProfile) {
  WriteFile(path_, "<profile><vorta><Sp_Index></Sp_Index><Keep>3</Keep></vorta></profile>");
  {
    CHostProfile profile(SystemPlatform(), path_);
    EXPECT_EQ(profile.ReadString("vorta", "Sp_Index", ""), "");
    // The first read has already dropped the empty element, so this one meets a missing key. Both
    // cases have to end in the caller's default.
    EXPECT_EQ(profile.ReadInt("vorta", "Sp_Index", 0), 0);
  }
  auto doc = NewDocument();
  ASSERT_TRUE(doc->Load(path_));
  EXPECT_EQ(TextOf(*doc, "vorta", "Sp_Index"), "<none>");
  EXPECT_EQ(TextOf(*doc, "vorta", "Keep"), "3");
}

TEST_F(HostProfileTest, AMissingKeyChangesNothingAndOnlyTheFirstSectionCounts) {
  WriteFile(
      path_,
      "<profile><Preferences><a>1</a></Preferences><Preferences><b>2</b></Preferences></profile>");
  {
    CHostProfile profile(SystemPlatform(), path_);
    // "b" exists only in the second Preferences section. The lookup stops at the first one, finds
    // no such key and falls back to -1.
    EXPECT_EQ(profile.ReadInt("Preferences", "b", -1), -1);
    EXPECT_EQ(profile.ReadInt("Preferences", "a", -1), 1);
  }
  auto doc = NewDocument();
  ASSERT_TRUE(doc->Load(path_));
  EXPECT_EQ(TextOf(*doc, "Preferences", "a"), "1");
  const XmlElement second = doc->SelectChild(doc->DocumentElement(), "Preferences");
  EXPECT_TRUE(second);
}

TEST_F(HostProfileTest, AnUnreadableProfileIsNotReplaced) {
  WriteFile(path_, "<profile><a>");
  {
    CHostProfile profile(SystemPlatform(), path_);
    EXPECT_EQ(profile.ReadInt("Preferences", "a", 5), 5);
  }
  // The file still holds the same 12 bytes. Saving the empty document left by the failed load
  // would have wiped out settings that someone could still repair by hand.
  EXPECT_EQ(ReadFile(path_), "<profile><a>");
}

TEST_F(HostProfileTest, WithoutTheDomComponentReadsYieldDefaultsAndNothingIsSaved) {
  WriteFile(path_,
            "<profile><Preferences><MyMpgModel>0</MyMpgModel><e></e></Preferences></profile>");
  const std::string before = ReadFile(path_);
  // A thread that never initialised COM cannot create the document.
  std::thread([&] {
    EXPECT_FALSE(SystemPlatform().CreateXmlDocument());
    // The file says 0 and the default is 1, so the two cannot be confused. The empty element e
    // would have been removed and saved had there been a document.
    CHostProfile profile(SystemPlatform(), path_);
    EXPECT_EQ(profile.ReadInt("Preferences", "MyMpgModel", 1), 1);
    EXPECT_EQ(profile.ReadString("Preferences", "e", "default"), "default");
  }).join();
  // Read after join(), when the profile in the thread has been destroyed and had its last chance
  // to save.
  EXPECT_EQ(ReadFile(path_), before);
}

TEST(SettingsFile, ReadsAndWritesThroughTheProfileFunctions) {
  TempDir dir;
  const std::string ini = dir.File("MpgSet.ini");
  Platform& p = SystemPlatform();
  EXPECT_EQ(p.ReadProfileInt(ini, "QMX-7K", "MpgModel", 10), 10) << "no file";
  // Also creates the file, which did not exist for the read above.
  ASSERT_TRUE(p.WriteProfileString(ini, "QMX-7K", "MpgModel", "1"));
  EXPECT_EQ(p.ReadProfileInt(ini, "QMX-7K", "MpgModel", 10), 1);
  EXPECT_EQ(p.ReadProfileInt(ini, "Other", "MpgModel", 10), 10) << "no such section";
  ASSERT_TRUE(p.WriteProfileString(ini, "QMX-7K", "MpgModel", "0"));
  EXPECT_EQ(p.ReadProfileInt(ini, "QMX-7K", "MpgModel", 10), 0);
  ASSERT_TRUE(p.WriteProfileString(ini, "QMX-7K", "MpgModel", "on"));
  // The default of 10 is only for a missing file, section or key. A value that is there but has no
  // leading digits reads as 0.
  EXPECT_EQ(p.ReadProfileInt(ini, "QMX-7K", "MpgModel", 10), 0) << "not a number";
  EXPECT_NE(ReadFile(ini).find("[QMX-7K]"), std::string::npos);
}

TEST(Platform, CurrentDirectoryMustFitTheBuffer) {
  TempDir dir;
  char saved[MAX_PATH];
  // The current directory belongs to the whole process. It is put back at the end for the tests
  // that follow, and because Windows does not remove a directory that is still current, which the
  // destructor of dir is about to attempt.
  GetCurrentDirectoryA(sizeof saved, saved);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.path().c_str()));
  // Asked from the system instead of taken from dir, since the system may spell the same directory
  // differently.
  const std::string cwd = [] {
    char b[MAX_PATH];
    return std::string(b, GetCurrentDirectoryA(sizeof b, b));
  }();
  // Exactly the text and its terminating zero: a path of 20 characters needs 21 bytes. The second
  // call offers only 20 and must fail instead of cutting the path short.
  std::vector<char> buffer(cwd.size() + 1);
  EXPECT_TRUE(
      SystemPlatform().CurrentDirectory(buffer.data(), static_cast<uint32_t>(buffer.size())));
  EXPECT_EQ(std::string(buffer.data()), cwd);
  EXPECT_FALSE(SystemPlatform().CurrentDirectory(buffer.data(), static_cast<uint32_t>(cwd.size())));
  SetCurrentDirectoryA(saved);
}

TEST(Platform, ModuleTitleIsTheModuleFileNameWithoutFolderAndExtension) {
  // The platform is linked into this program, so its module is the program.
  EXPECT_EQ(SystemPlatform().ModuleTitle(), "platform_tests");
  EXPECT_TRUE(SystemPlatform().HostProfileByPath()) << "a Windows NT system";
}

TEST(Platform, DebugFileIsCreatedEmptyAndSharedForReadingAndWriting) {
  TempDir dir;
  const std::string name = dir.File(" CNC Debug2.txt");
  // Some earlier content is needed, or truncating the file could not be told from leaving it
  // alone.
  WriteFile(name, "old content");
  Platform& p = SystemPlatform();
  p.OpenDebugFile(name.c_str());
  EXPECT_EQ(ReadFile(name), "") << "truncated";
  // Windows checks sharing in both directions. This open has to be allowed by the debug file's
  // handle, and must itself share the access that handle already holds.
  const HANDLE other =
      CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << "others may read and write it meanwhile";
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  p.CloseDebugFile();
  EXPECT_TRUE(DeleteFileA(name.c_str())) << "closed again";
}

TEST(Platform, DriverLibraryIsFoundAndResolvedByName) {
  link::DriverApi api;
  std::string error;
  // The simulated driver library lies beside this program.
  ASSERT_TRUE(SystemPlatform().LoadDriver(api, error)) << error;
  EXPECT_TRUE(api.Complete());
  EXPECT_TRUE(api.cyclePort);
  EXPECT_TRUE(api.resetPort);
}

// The multimedia timer, on the system's own clock.
struct TickLog {
  // The ticks run on a thread of the timer while the test reads these, hence the atomics. The
  // plain fields are set before the timer starts and not changed afterwards.
  std::atomic<int> ticks{0};
  std::atomic<int> running{0};
  std::atomic<uint32_t> lastId{0};
  int killAt = 0;  // kill from inside the tick with this number; 0: never
  // A manual-reset event, unset at first. Once set it stays set, so a wait that begins after the
  // tick still returns at once.
  HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int signalAt = 1;
  ~TickLog() { CloseHandle(reached); }
};

void OnTick(uint32_t id, void* context) {
  auto* log = static_cast<TickLog*>(context);
  ++log->running;
  log->lastId = id;
  // Numbers start at 1, so a killAt of 0 matches no tick.
  const int n = ++log->ticks;
  // Called from within the timer's own callback. Here KillTimer must not wait for the running tick
  // to finish, as it would be waiting for itself.
  if (n == log->killAt) SystemPlatform().KillTimer(id);
  // A little work, so that a kill from outside meets a running tick.
  volatile unsigned spin = 0;
  // The volatile variable keeps the compiler from dropping the loop. The sum reaches 199,990,000,
  // which fits an unsigned int.
  for (int i = 0; i < 20000; ++i) spin = spin + static_cast<unsigned>(i);
  --log->running;
  // Comes last, after the work and the count of running ticks, so the waiting test finds the
  // numbers of this tick complete.
  if (n == log->signalAt) SetEvent(log->reached);
}

// Waits for another timer to tick `n` times: time enough for a timer that
// still lived to tick too.
void LetTimersRun(int n) {
  TickLog sentinel;
  sentinel.signalAt = n;
  // Ticks every 5 ms, so n = 10 lasts about 50 ms, two periods of the 25 ms timer below, and n = 4
  // about 20 ms, many periods of the 1 ms one.
  const uint32_t id = SystemPlatform().StartPeriodicTimer(5, OnTick, &sentinel);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(sentinel.reached, 10000), WAIT_OBJECT_0);
  SystemPlatform().KillTimer(id);
}

TEST(MultimediaTimer, TicksWithItsOwnIdAndStopsWhenKilledFromItsOwnTick) {
  TickLog log;
  // Both are set to 3: the third tick kills the timer and then wakes the test, so the wait below
  // ends only after the kill.
  log.killAt = 3;
  log.signalAt = 3;
  const uint32_t id = SystemPlatform().StartPeriodicTimer(25, OnTick, &log);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(log.reached, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(log.lastId, id);
  LetTimersRun(10);
  // Still 3 although time for more ticks has passed, so the kill from inside took effect at once.
  EXPECT_EQ(log.ticks, 3);
  SystemPlatform().KillTimer(id);  // killed already: returns at once
}

TEST(MultimediaTimer, NoTickRunsOnceAKillFromOutsideHasReturned) {
  // Whether the kill meets a running tick is a matter of timing, so one round proves little. A
  // period of 1 ms and the work in OnTick make an overlap likely over 20 rounds.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TickLog log;
    log.signalAt = 2;
    const uint32_t id = SystemPlatform().StartPeriodicTimer(1, OnTick, &log);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(WaitForSingleObject(log.reached, 10000), WAIT_OBJECT_0);
    SystemPlatform().KillTimer(id);
    // KillTimer has to wait for a tick in progress. Each round's log is destroyed at the end of
    // the loop body, and a tick still running would then write to a dead object.
    EXPECT_EQ(log.running, 0);
    // Taken after the kill returned, so that any later tick, even one already queued, would raise
    // the count above it.
    const int ticks = log.ticks;
    LetTimersRun(4);
    EXPECT_EQ(log.ticks, ticks);
  }
}

}  // namespace
}  // namespace qmx::platform
