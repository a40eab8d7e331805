// The settings pass, the motor direction mask and the settings file.
//
// The order of the profile reads is fixed: a read of an empty value drops
// it, which later reads of the same key then see. Must not touch the OS
// except through the platform.
#include "settings/stored_settings.h"

#include <mutex>

#include "platform/platform.h"
#include "settings/host_profile.h"

namespace qmx::settings {

namespace {
constexpr char kPreferences[] = "Preferences";
constexpr char kVorta[] = "vorta";
constexpr char kSettingsFileName[] = "MpgSet.ini";
constexpr char kSettingsSection[] = "QMX-7K";
constexpr char kMpgModelKey[] = "MpgModel";
constexpr uint32_t kDirectoryBufferSize = 260;
}  // namespace

std::string LoadSettings(CHostProfile& profile, StoredSettings& settings) {
  // Read for their side effect only: an empty value is dropped from the profile.
  profile.ReadString(kPreferences, "DefDir", "C:\\mach3\\");
  profile.ReadString(kPreferences, "Profile", "Mach3Mill");
  for (int i = 0; i < 4; ++i)
    settings.motorDirNeg[i] =
        profile.ReadInt(kPreferences, "Motor" + std::to_string(i) + "DirNeg", 0);
  settings.directionMask = DirectionMask(settings.motorDirNeg);
  settings.mpgOperationMode = profile.ReadInt(kPreferences, "MyMpgModel", 1);
  // The string read drops an empty Sp_Index, so the integer read finds none.
  profile.ReadString(kVorta, "Sp_Index", "");
  settings.spindleIndex = profile.ReadInt(kVorta, "Sp_Index", 0);
  return kCardTitle;
}

int32_t DirectionMask(const int32_t (&m)[4]) {
  // Unsigned, so a saturated value doubles without overflow; the bits are
  // those of the signed 32-bit arithmetic.
  const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  uint32_t t = ((2u * u(m[3])) | u(m[2])) & 3u;
  t = (2u * t) | (u(m[1]) & 7u);
  t = (2u * t) | (u(m[0]) & 15u);
  return static_cast<int32_t>(8u * t);
}

std::optional<std::string> SettingsFilePath(platform::Platform& platform) {
  char directory[kDirectoryBufferSize];
  if (!platform.CurrentDirectory(directory, sizeof directory)) return std::nullopt;
  directory[kDirectoryBufferSize - 1] = '\0';  // a platform that filled the buffer to the brim
  return std::string(directory) + platform::kPathSeparator + kSettingsFileName;
}

void ReadSettingsFile(Core& core) {
  const std::optional<std::string> path = SettingsFilePath(core.platform);
  core.settings.mpgOperationMode =
      path ? core.platform.ReadProfileInt(*path, kSettingsSection, kMpgModelKey,
                                          kMpgModeWithoutSettingsFile)
           : kMpgModeWithoutSettingsFile;
}

void WriteMpgMode(Core& core, bool on) {
  if (const std::optional<std::string> path = SettingsFilePath(core.platform))
    core.platform.WriteProfileString(*path, kSettingsSection, kMpgModelKey, on ? "1" : "0");
  Core::Held held(core, Core::Holder::kHost);
  core.settings.mpgOperationMode = on ? 1 : 0;
  core.PublishView();
}

}  // namespace qmx::settings
