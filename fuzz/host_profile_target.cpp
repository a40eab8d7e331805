// Fuzz target of the host profile's XML reads: the input is the profile
// file. The settings pass reads it and the accessor saves it back when a
// read dropped an empty value; a profile that loaded must load again after
// that, and a second pass over it must read the same settings and leave the
// file as it was unless it holds a key twice (the first, empty, one is
// dropped by the first pass, so the second pass finds the other: the read
// order the settings pass is defined by). The byte scanner behind the
// Windows build's saves runs over the same input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "null_platform.h"
#include "platform/platform.h"
#include "platform/xml_bytes.h"
#include "platform/xml_pugixml.h"
#include "plugin/core.h"
#include "settings/host_profile.h"
#include "settings/stored_settings.h"

namespace qmx::fuzz {
namespace {

class XmlPlatform final : public NullPlatform {
 public:
  std::unique_ptr<settings::XmlDocument> CreateXmlDocument() override {
    return platform::CreatePugiXmlDocument();
  }
  bool HostProfileByPath() override { return true; }
};

// One file per process, rewritten for every input.
const std::string& ProfilePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/qmx-fuzz-profile-XXXXXX";
    const int fd = mkstemp(p.data());
    if (fd >= 0) close(fd);
    return p;
  }();
  // libFuzzer ends by exit(), so the file goes with the process.
  static const bool removeAtExit = std::atexit([] { std::remove(ProfilePath().c_str()); }) == 0;
  (void)removeAtExit;
  return path;
}

bool Equal(const StoredSettings& a, const StoredSettings& b) {
  for (int i = 0; i < 4; ++i)
    if (a.motorDirNeg[i] != b.motorDirNeg[i]) return false;
  return a.directionMask == b.directionMask && a.mpgOperationMode == b.mpgOperationMode &&
         a.spindleIndex == b.spindleIndex;
}

// Whether the text holds one of the keys the settings pass reads twice.
bool RepeatsAKey(const std::string& text) {
  for (const char* key : {"<DefDir", "<Profile", "<Motor0DirNeg", "<Motor1DirNeg", "<Motor2DirNeg",
                          "<Motor3DirNeg", "<MyMpgModel", "<Sp_Index"}) {
    const size_t first = text.find(key);
    if (first != std::string::npos && text.find(key, first + 1) != std::string::npos) return true;
  }
  return false;
}

// The byte scanner the Windows build cuts removed values with, on any
// input: what it finds is a '<' with an end after it, and a removal's
// span holds the element.
void ScanElements(std::string_view xml) {
  namespace b = platform::xml_bytes;
  const std::vector<size_t> paths[] = {{}, {0}, {1}, {0, 0}, {0, 1}, {1, 2}};
  for (const auto& path : paths) {
    const size_t at = b::FindElement(xml, path);
    if (at == b::kNone) continue;
    QMX_FUZZ_CHECK(at < xml.size() && xml[at] == '<');
    const size_t end = b::ElementEnd(xml, at);
    if (end == b::kNone) continue;
    QMX_FUZZ_CHECK(at < end && end <= xml.size());
    const b::Span span = b::RemovalSpan(xml, at, end);
    QMX_FUZZ_CHECK(span.from <= at && end <= span.to && span.to <= xml.size());
    QMX_FUZZ_CHECK(b::Without(xml, {span}).size() == xml.size() - (span.to - span.from));
  }
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

int HostProfile(const uint8_t* data, size_t size) {
  const std::string& path = ProfilePath();
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  const bool loads = platform::CreatePugiXmlDocument()->Load(path);
  XmlPlatform platform;
  StoredSettings first, second;
  std::string title;
  {
    settings::CHostProfile profile(platform, path);
    title = settings::LoadSettings(profile, first);
    // A few reads of names the input may or may not hold.
    profile.ReadInt("Preferences", "MyMpgModel", -1);
    profile.ReadString("vorta", "", "none");
    profile.ReadString("", "x", "none");
  }  // saved here, when it loaded and a read dropped a value
  if (loads) QMX_FUZZ_CHECK(platform::CreatePugiXmlDocument()->Load(path));
  const std::string afterFirst = FileBytes(path);
  {
    settings::CHostProfile profile(platform, path);
    settings::LoadSettings(profile, second);
  }
  QMX_FUZZ_CHECK(title == settings::kCardTitle);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!RepeatsAKey(text)) {
    QMX_FUZZ_CHECK(Equal(first, second));
    QMX_FUZZ_CHECK(FileBytes(path) == afterFirst);
  }
  QMX_FUZZ_CHECK(first.directionMask == settings::DirectionMask(first.motorDirNeg));
  ScanElements(text);
  return 0;
}

}  // namespace qmx::fuzz
