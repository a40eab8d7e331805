// The settings pass, the motor direction mask and the settings file.
//
// The order of the profile reads is fixed: a read of an empty value drops
// it, which later reads of the same key then see. Must not touch the OS
// except through the storage the platform gives.
#include "settings/stored_settings.h"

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

std::optional<std::string> SettingsFilePath(Storage& storage) {
  char directory[kDirectoryBufferSize];
  if (!storage.CurrentDirectory(directory, sizeof directory)) return std::nullopt;
  directory[kDirectoryBufferSize - 1] = '\0';  // a platform that filled the buffer to the brim
  return std::string(directory) + kPathSeparator + kSettingsFileName;
}

int32_t ReadSettingsFile(Storage& storage) {
  const std::optional<std::string> path = SettingsFilePath(storage);
  return path ? storage.ReadProfileInt(*path, kSettingsSection, kMpgModelKey,
                                       kMpgModeWithoutSettingsFile)
              : kMpgModeWithoutSettingsFile;
}

void WriteMpgMode(Storage& storage, bool on) {
  if (const std::optional<std::string> path = SettingsFilePath(storage))
    storage.WriteProfileString(*path, kSettingsSection, kMpgModelKey, on ? "1" : "0");
}

}  // namespace qmx::settings
