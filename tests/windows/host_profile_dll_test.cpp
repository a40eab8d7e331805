// QMX7K.dll in the test host finds the profile the host names in SetProName
// where the host's own narrow file calls find it: CreateFileA converts the
// name in the process's ANSI code page, or the OEM one after
// SetFileApisToOEM, never in the thread's.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "testhost/test_host.h"
#include "world.h"

namespace qmx {
namespace {

constexpr char kProfile[] =
    "<profile>\r\n"
    "  <Preferences>\r\n"
    "    <Motor0DirNeg>1</Motor0DirNeg>\r\n"
    "    <Motor3DirNeg>1</Motor3DirNeg>\r\n"
    "  </Preferences>\r\n"
    "</profile>\r\n";
constexpr uint8_t kDirections = 0x48;  // Motor0DirNeg and Motor3DirNeg
constexpr LCID kChinese =
    MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT);
const wchar_t kName[] = L"caf\x00E9.xml";

std::string Narrow(const std::wstring& wide, UINT codePage) {
  const int n = WideCharToMultiByte(codePage, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(codePage, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}
std::wstring Wide(const std::string& narrow, UINT codePage) {
  const int n = MultiByteToWideChar(codePage, 0, narrow.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(codePage, 0, narrow.c_str(), -1, out.data(), n);
  return out;
}

class ProfileNameTest : public ::testing::Test {
 protected:
  ProfileNameTest() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    dir_ = std::wstring(base) + L"qmx-profile-name-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir_.c_str(), nullptr);
  }
  ~ProfileNameTest() override {
    SetFileApisToANSI();
    SetThreadLocale(locale_);
    for (const std::wstring& name : Entries()) DeleteFileW((dir_ + L"\\" + name).c_str());
    RemoveDirectoryW(dir_.c_str());
  }
  std::vector<std::wstring> Entries() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW((dir_ + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
  }
  // What the host does: writes its profile through the narrow file calls.
  static bool HostWrites(const std::string& path, const std::string& bytes) {
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
  }
  static std::string HostReads(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes(65536, '\0');
    DWORD read = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(file);
    bytes.resize(read);
    return bytes;
  }

  std::wstring dir_;
  const LCID locale_ = GetThreadLocale();
};

TEST_F(ProfileNameTest, TheProfileIsTheFileTheHostsNarrowFileCallsName) {
  const struct {
    const char* name;
    LCID threadLocale;
    bool oemFileApis;
  } cases[] = {
      {"ANSI file calls, a Chinese thread locale", kChinese, false},
      {"OEM file calls", MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT),
       true},
      {"OEM file calls, a Chinese thread locale", kChinese, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetThreadLocale(c.threadLocale));
    c.oemFileApis ? SetFileApisToOEM() : SetFileApisToANSI();
    const UINT codePage = c.oemFileApis ? CP_OEMCP : CP_ACP;
    const std::string path = Narrow(dir_ + L"\\" + kName, codePage);
    if (Wide(path, codePage) != dir_ + L"\\" + kName || GetACP() == 936)
      GTEST_SKIP() << "this system's code pages cannot show the case";
    std::string withEmptyValue = kProfile;
    withEmptyValue.insert(withEmptyValue.find("  </Preferences>"), "    <DefDir></DefDir>\r\n");
    ASSERT_TRUE(HostWrites(path, withEmptyValue));
    {
      testhost::TestHost host;
      host.Start(path);
      host.RunFor(100);
      EXPECT_EQ(sim::TheWorld().Lock().card().DirectionByte(), kDirections)
          << "the settings came from the host's profile";
      host.Stop();
    }
    EXPECT_EQ(HostReads(path), kProfile) << "the empty value dropped from that same file";
    EXPECT_EQ(Entries(), std::vector<std::wstring>{kName});
    DeleteFileW((dir_ + L"\\" + kName).c_str());
  }
}

}  // namespace
}  // namespace qmx
