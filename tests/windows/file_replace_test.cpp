// Saving a file on Windows when the replacement fails partway, through a
// file layer that fails the ways ReplaceFileW documents, and the profile's
// name through load and save in the code page of the host's narrow file
// calls when the thread's code page differs.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/file_io_win32.h"
#include "platform/platform.h"
#include "platform/xml_msxml.h"
#include "settings/host_profile.h"
#include "settings/xml_document.h"

namespace qmx::platform {
namespace {

// A fresh directory under the temporary folder, removed with its files.
class WideDir {
 public:
  WideDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    static int serial = 0;
    path_ = std::wstring(base) + L"qmx-save-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++serial);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~WideDir() {
    for (const auto& [name, bytes] : Files()) {
      SetFileAttributesW(File(name).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(File(name).c_str());
    }
    RemoveDirectoryW(path_.c_str());
  }
  WideDir(const WideDir&) = delete;
  WideDir& operator=(const WideDir&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }
  // Every file's name and content.
  std::map<std::wstring, std::string> Files() const {
    std::map<std::wstring, std::string> files;
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return files;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::string bytes;
      ReadWholeFile(File(name), bytes);
      files[name] = bytes;
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return files;
  }

 private:
  std::wstring path_;
};

// What ReplaceFileW has done to the names when it reports its error.
enum class Replaced {
  kBySystem,        // the system's ReplaceFileW, no failure injected
  kNothing,         // both files keep their names
  kBackupCopied,    // the target copied to the backup name first
  kTargetRemoved,   // the target is gone
  kTargetToBackup,  // the target renamed to the backup name
};

enum class Step { kNone, kCreate, kWrite, kWriteNothing, kFlush, kClose, kMove };

// The real file system, but failing where a test says.
class FailingFiles : public Win32Files {
 public:
  Replaced replaced = Replaced::kBySystem;
  DWORD replaceError = ERROR_SUCCESS;
  Step failing = Step::kNone;
  std::vector<std::wstring> unmovable;  // markers in the names Move refuses
  bool targetUnknownAfterReplace = false;

  DWORD Attributes(const std::wstring& path, DWORD& attributes) override {
    if (targetUnknownAfterReplace && replaceCalled_ && path == target_) {
      attributes = INVALID_FILE_ATTRIBUTES;
      return ERROR_ACCESS_DENIED;
    }
    return Win32Files::Attributes(path, attributes);
  }
  DWORD CreateNew(const std::wstring& path, HANDLE& file) override {
    if (failing != Step::kCreate) return Win32Files::CreateNew(path, file);
    file = INVALID_HANDLE_VALUE;
    return ERROR_ACCESS_DENIED;
  }
  DWORD Write(HANDLE file, const char* data, DWORD size, DWORD& written) override {
    written = 0;
    if (failing == Step::kWriteNothing) return ERROR_SUCCESS;
    if (failing != Step::kWrite) return Win32Files::Write(file, data, size, written);
    // Half of it reaches the file before the disk fills.
    Win32Files::Write(file, data, size / 2, written);
    return ERROR_DISK_FULL;
  }
  DWORD Flush(HANDLE file) override {
    return failing == Step::kFlush ? ERROR_WRITE_FAULT : Win32Files::Flush(file);
  }
  DWORD Close(HANDLE file) override {
    const DWORD error = Win32Files::Close(file);
    return failing == Step::kClose ? ERROR_WRITE_FAULT : error;
  }
  DWORD Replace(const std::wstring& target, const std::wstring& replacement,
                const std::wstring& backup) override {
    replaceCalled_ = true;
    target_ = target;
    switch (replaced) {
      case Replaced::kBySystem:
        return Win32Files::Replace(target, replacement, backup);
      case Replaced::kNothing:
        break;
      case Replaced::kBackupCopied:
        CopyFileW(target.c_str(), backup.c_str(), TRUE);
        break;
      case Replaced::kTargetRemoved:
        DeleteFileW(target.c_str());
        break;
      case Replaced::kTargetToBackup:
        MoveFileExW(target.c_str(), backup.c_str(), 0);
        break;
    }
    return replaceError;
  }
  DWORD Move(const std::wstring& from, const std::wstring& to) override {
    if (failing == Step::kMove) return ERROR_ACCESS_DENIED;
    for (const std::wstring& marker : unmovable)
      if (from.find(marker) != std::wstring::npos) return ERROR_ACCESS_DENIED;
    return Win32Files::Move(from, to);
  }

 private:
  bool replaceCalled_ = false;
  std::wstring target_;
};

constexpr char kOld[] = "<profile><a>old</a></profile>";
constexpr char kNew[] = "<profile><a>new</a></profile>";
constexpr char kMissing[] = "<missing>";

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ReplaceFileContents(path_, kOld)); }
  // The profile's content, and the contents of every other file, sorted.
  std::string Profile() const {
    const auto files = dir_.Files();
    const auto it = files.find(L"profile.xml");
    return it == files.end() ? kMissing : it->second;
  }
  std::vector<std::string> Others() const {
    std::vector<std::string> others;
    for (const auto& [name, bytes] : dir_.Files())
      if (name != L"profile.xml") others.push_back(bytes);
    std::sort(others.begin(), others.end());
    return others;
  }

  WideDir dir_;
  const std::wstring path_ = dir_.File(L"profile.xml");
};

TEST_F(ReplaceTest, AFailedReplaceKeepsWhicheverCopyHoldsDataUnderItsName) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    Replaced replaced;
    DWORD error;
    std::vector<std::wstring> unmovable;
    bool targetUnknown;
    bool saved;
    const char* profile;
    V others;
  } cases[] = {
      {"no failure", Replaced::kBySystem, ERROR_SUCCESS, {}, false, true, kNew, {}},
      {"replaced file not removed",
       Replaced::kNothing,
       ERROR_UNABLE_TO_REMOVE_REPLACED,
       {},
       false,
       false,
       kOld,
       {}},
      {"replacement not renamed, backup named",
       Replaced::kNothing,
       ERROR_UNABLE_TO_MOVE_REPLACEMENT,
       {},
       false,
       false,
       kOld,
       {}},
      {"backup copied, then refused",
       Replaced::kBackupCopied,
       ERROR_ACCESS_DENIED,
       {},
       false,
       false,
       kOld,
       {}},
      {"in use", Replaced::kNothing, ERROR_SHARING_VIOLATION, {}, false, false, kOld, {}},
      // The temporary file is the only copy left: it takes the target's name.
      {"replaced file gone, replacement not renamed",
       Replaced::kTargetRemoved,
       ERROR_UNABLE_TO_MOVE_REPLACEMENT,
       {},
       false,
       true,
       kNew,
       {}},
      {"replaced file gone, replacement stuck",
       Replaced::kTargetRemoved,
       ERROR_UNABLE_TO_MOVE_REPLACEMENT,
       {L".tmp-"},
       false,
       false,
       kMissing,
       V{kNew}},
      // The old content is under the backup name: it goes back.
      {"replaced file under the backup name",
       Replaced::kTargetToBackup,
       ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
       {},
       false,
       false,
       kOld,
       {}},
      {"backup cannot go back",
       Replaced::kTargetToBackup,
       ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
       {L".bak-"},
       false,
       true,
       kNew,
       {}},
      {"neither can take the name",
       Replaced::kTargetToBackup,
       ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
       {L".bak-", L".tmp-"},
       false,
       false,
       kMissing,
       V{kNew, kOld}},
      {"target cannot be looked at",
       Replaced::kTargetToBackup,
       ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
       {},
       true,
       false,
       kMissing,
       V{kNew, kOld}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ReplaceFileContents(path_, kOld));
    for (const auto& [name, bytes] : dir_.Files())
      if (name != L"profile.xml") DeleteFileW(dir_.File(name).c_str());
    FailingFiles files;
    files.replaced = c.replaced;
    files.replaceError = c.error;
    files.unmovable = c.unmovable;
    files.targetUnknownAfterReplace = c.targetUnknown;
    EXPECT_EQ(ReplaceFileContents(files, path_, kNew), c.saved);
    EXPECT_EQ(Profile(), c.profile);
    EXPECT_EQ(Others(), c.others);
  }
}

TEST_F(ReplaceTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const struct {
    const char* name;
    Step failing;
  } cases[] = {
      {"create", Step::kCreate}, {"write", Step::kWrite}, {"write of nothing", Step::kWriteNothing},
      {"flush", Step::kFlush},   {"close", Step::kClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingFiles files;
    files.failing = c.failing;
    EXPECT_FALSE(ReplaceFileContents(files, path_, kNew));
    EXPECT_EQ(Profile(), kOld);
    EXPECT_EQ(Others(), std::vector<std::string>{});
  }
}

TEST_F(ReplaceTest, ANewFileThatCannotTakeItsNameLeavesNothing) {
  ASSERT_TRUE(DeleteFileW(path_.c_str()));
  FailingFiles files;
  files.failing = Step::kMove;
  EXPECT_FALSE(ReplaceFileContents(files, path_, kNew));
  EXPECT_TRUE(dir_.Files().empty());
  EXPECT_TRUE(ReplaceFileContents(path_, kNew));
  EXPECT_EQ(Profile(), kNew);
}

// "café", a name the process's ANSI code page holds; the thread's locale
// is Chinese, whose code page reads those bytes as other characters.
const wchar_t kWideName[] = L"caf\x00E9.xml";

class FileApiCodePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void SetUp() override {
    saved_ = GetThreadLocale();
    ASSERT_TRUE(SetThreadLocale(kChinese));
    std::string name;
    std::wstring back;
    if (GetACP() == 936 || !ToNarrow(kWideName, wcslen(kWideName), CP_ACP, name) ||
        !ToWide(name, CP_ACP, back) || back != kWideName)
      GTEST_SKIP() << "the process's code page has no \u00E9 here";
    std::string dir;
    ASSERT_TRUE(ToNarrow(dir_.path().data(), dir_.path().size(), CP_ACP, dir));
    narrow_ = dir + "\\" + name;
  }
  void TearDown() override {
    SetFileApisToANSI();
    SetThreadLocale(saved_);
  }
  std::string Profile() const {
    const auto files = dir_.Files();
    const auto it = files.find(kWideName);
    return it == files.end() ? kMissing : it->second;
  }

  static constexpr LCID kChinese =
      MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT);
  LCID saved_ = 0;
  WideDir dir_;
  std::string narrow_;  // as the host's narrow file calls take it
};

TEST_F(FileApiCodePageTest, TheProfileIsSavedToTheFileItWasLoadedFrom) {
  ASSERT_TRUE(ReplaceFileContents(dir_.File(kWideName),
                                  "<profile><vorta><Keep>3</Keep><Sp_Index></Sp_Index></vorta>"
                                  "</profile>"));
  {
    settings::CHostProfile profile(SystemPlatform(), narrow_);
    EXPECT_EQ(profile.ReadInt("vorta", "Keep", 0), 3) << "loaded from the file of that name";
    EXPECT_EQ(profile.ReadInt("vorta", "Sp_Index", 7), 7);
  }
  const auto files = dir_.Files();
  ASSERT_EQ(files.size(), 1u) << "saved under a name of its own";
  EXPECT_EQ(files.begin()->first, kWideName);
  EXPECT_NE(Profile().find("<Keep>3</Keep>"), std::string::npos) << Profile();
  EXPECT_EQ(Profile().find("Sp_Index"), std::string::npos) << Profile();
}

TEST_F(FileApiCodePageTest, ASaveGoesToTheLoadedFileEvenAfterTheCodePageChanged) {
  ASSERT_TRUE(ReplaceFileContents(dir_.File(kWideName), "<profile><a>1</a></profile>"));
  auto doc = SystemPlatform().CreateXmlDocument();
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->Load(narrow_));
  const settings::XmlElement a = doc->SelectChild(doc->DocumentElement(), "a");
  ASSERT_TRUE(doc->RemoveChild(doc->DocumentElement(), a));
  SetFileApisToOEM();
  EXPECT_TRUE(doc->Save(narrow_));
  EXPECT_EQ(dir_.Files().size(), 1u);
  EXPECT_EQ(Profile().find("<a>"), std::string::npos) << Profile();
}

// The narrow names of the settings files are the host's: they convert as
// CreateFileA converts them, in the ANSI or, after SetFileApisToOEM, the
// OEM code page, whatever the thread's locale.
TEST_F(FileApiCodePageTest, NarrowFilePathsAreInTheFileFunctionsCodePage) {
  ASSERT_TRUE(ReplaceFileContents(narrow_, "first"));
  EXPECT_EQ(Profile(), "first");
  ASSERT_TRUE(ReplaceFileContents(narrow_, "second"));
  std::string bytes;
  ASSERT_EQ(ReadWholeFile(narrow_, bytes), FileRead::kRead);
  EXPECT_EQ(bytes, "second");
  EXPECT_EQ(dir_.Files().size(), 1u);

  SetFileApisToOEM();
  std::string oem;
  ASSERT_TRUE(ToNarrow(dir_.File(kWideName).data(), dir_.File(kWideName).size(), CP_OEMCP, oem));
  std::wstring back;
  if (!ToWide(oem, CP_OEMCP, back) || back != dir_.File(kWideName))
    GTEST_SKIP() << "the OEM code page has no \u00E9 here";
  ASSERT_EQ(ReadWholeFile(oem, bytes), FileRead::kRead) << "the OEM name of the same file";
  EXPECT_EQ(bytes, "second");
  ASSERT_TRUE(ReplaceFileContents(oem, "third"));
  EXPECT_EQ(Profile(), "third");
  EXPECT_EQ(dir_.Files().size(), 1u);
}

}  // namespace
}  // namespace qmx::platform
