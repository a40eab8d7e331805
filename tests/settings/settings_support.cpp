// Temporary directories, the settings test platform and host strings.
#include "settings_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>

namespace qmx::settings::test {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Exists(const std::string& path) {
  return fs::exists(fs::symlink_status(path));
}

bool SettingsPlatform::CurrentDirectory(char* buffer, uint32_t size) {
  events.push_back("current directory into " + std::to_string(size));
  // What getcwd and the Windows call do: refuse rather than truncate.
  if (currentDirectory.size() + 1 > size) return false;
  std::memcpy(buffer, currentDirectory.c_str(), currentDirectory.size() + 1);
  return true;
}

namespace {
// The real document, with its loads and saves recorded.
class RecordingDocument final : public settings::XmlDocument {
 public:
  RecordingDocument(std::unique_ptr<settings::XmlDocument> real, std::vector<std::string>& events)
      : real_(std::move(real)), events_(events) {}
  ~RecordingDocument() override { events_.push_back("release document"); }
  bool Load(const std::string& path) override {
    events_.push_back("load " + path);
    return real_->Load(path);
  }
  settings::XmlElement DocumentElement() override { return real_->DocumentElement(); }
  settings::XmlElement AppendRootElement(const std::string& name) override {
    return real_->AppendRootElement(name);
  }
  settings::XmlElement SelectChild(settings::XmlElement parent, const std::string& name) override {
    return real_->SelectChild(parent, name);
  }
  std::string Text(settings::XmlElement e) override { return real_->Text(e); }
  settings::XmlElement Parent(settings::XmlElement e) override { return real_->Parent(e); }
  bool RemoveChild(settings::XmlElement parent, settings::XmlElement child) override {
    return real_->RemoveChild(parent, child);
  }
  bool Save(const std::string& path) override {
    events_.push_back("save " + path);
    return real_->Save(path);
  }

 private:
  std::unique_ptr<settings::XmlDocument> real_;
  std::vector<std::string>& events_;
};
}  // namespace

std::unique_ptr<settings::XmlDocument> SettingsPlatform::CreateXmlDocument() {
  if (!hasXml) return nullptr;
  return std::make_unique<RecordingDocument>(platform::SystemPlatform().CreateXmlDocument(),
                                             events);
}

int32_t SettingsPlatform::ReadProfileInt(const std::string& path, const char* section,
                                         const char* key, int32_t defaultValue) {
  events.push_back("read ini " + path);
  return platform::SystemPlatform().ReadProfileInt(path, section, key, defaultValue);
}

bool SettingsPlatform::WriteProfileString(const std::string& path, const char* section,
                                          const char* key, const char* value) {
  events.push_back("write ini " + path);
  return platform::SystemPlatform().WriteProfileString(path, section, key, value);
}

TestStringManager::~TestStringManager() {
  EXPECT_EQ(live_, 0) << "host strings never released";
}

host::HostStringHeader* TestStringManager::Allocate(int32_t characters, int32_t) {
  void* raw = ::operator new(host::kHostStringHeaderSize + static_cast<size_t>(characters) + 1);
  ++live_;
  return new (raw) host::HostStringHeader{this, 0, characters, 1};
}

void TestStringManager::Free(host::HostStringHeader* header) {
  --live_;
  header->~HostStringHeader();
  ::operator delete(header);
}

char* TestStringManager::Make(const std::string& text) {
  host::HostStringHeader* h = Allocate(static_cast<int32_t>(text.size()), 1);
  h->dataLength = static_cast<int32_t>(text.size());
  char* chars = host::CharsOf(h);
  std::memcpy(chars, text.c_str(), text.size() + 1);
  return chars;
}

}  // namespace qmx::settings::test
