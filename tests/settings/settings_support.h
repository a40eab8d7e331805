// Test support for the settings subsystem: a temporary directory, a
// platform that keeps the Linux build's real settings storage but lets a
// test set the directory, module title and profile rules, and a host
// string manager that really frees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_string.h"
#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace qmx::settings::test {

// A fresh directory, removed with its content at the end of the test.
struct TempDir : qmx::test::ScratchDir {
  TempDir() : ScratchDir("qmx-settings") {}
};

void WriteFile(const std::string& path, const std::string& bytes);
// The file's bytes; "<missing>" when there is no such file.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Settings storage of the real Linux platform; everything else trivial.
// Records what reached the settings storage, in order, in `events`.
class SettingsPlatform : public platform::Platform {
 public:
  uint32_t StartPeriodicTimer(uint32_t, platform::TimerCallback, void*) override { return 0; }
  void KillTimer(uint32_t) override {}
  uint32_t TickCount() override { return 0; }
  void Sleep(uint32_t) override {}
  bool CurrentDirectory(char* buffer, uint32_t size) override;
  std::string ModuleTitle() override { return moduleTitle; }
  void AppendMenuItem(uint32_t, int, int32_t, const char*) override {}
  void OpenDebugFile(const char*) override { events.push_back("open debug file"); }
  void CloseDebugFile() override { events.push_back("close debug file"); }
  bool LoadDriver(link::DriverApi&, std::string& error) override {
    error = "no driver in these tests";
    return false;
  }
  std::unique_ptr<settings::XmlDocument> CreateXmlDocument() override;
  bool HostProfileByPath() override { return profileByPath; }
  int32_t ReadProfileInt(const std::string& path, const char* section, const char* key,
                         int32_t defaultValue) override;
  bool WriteProfileString(const std::string& path, const char* section, const char* key,
                          const char* value) override;

  std::string currentDirectory = "/";
  std::string moduleTitle = "Name";
  bool profileByPath = true;
  bool hasXml = true;
  // "load <path>", "save <path>", "release document", "read ini <path>", ...
  std::vector<std::string> events;
};

// Host strings whose storage is really freed, so a use after release is
// caught by the sanitizers.
class TestStringManager final : public host::IHostStringManager {
 public:
  ~TestStringManager();
  host::HostStringHeader* Allocate(int32_t characters, int32_t charSize) override;
  void Free(host::HostStringHeader* header) override;
  host::HostStringHeader* Reallocate(host::HostStringHeader*, int32_t, int32_t) override {
    return nullptr;
  }
  host::HostStringHeader* GetNilString() override { return nullptr; }
  host::IHostStringManager* Clone() override { return this; }

  // The characters of a new string object with one reference.
  char* Make(const std::string& text);
  int live() const { return live_; }

 private:
  int live_ = 0;
};

}  // namespace qmx::settings::test
