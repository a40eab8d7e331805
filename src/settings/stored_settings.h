// The plug-in's stored settings: the settings pass over the host's profile
// behind SetProName, and the handwheel mode in the settings file
// "MpgSet.ini" that PostInitControl reads and the dialog writes.
//
// Runs on the host's thread only. Owns no state of its own: what it reads
// goes into the StoredSettings the caller keeps. Never writes to the host's profile
// beyond what the accessor drops, and never writes the settings file
// except on the dialog's request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/storage.h"

namespace qmx {

// What the settings pass and the settings file give the link, the motion
// and the dialog.
struct StoredSettings {
  int32_t motorDirNeg[4] = {};
  int32_t directionMask = 0;
  int32_t mpgOperationMode = 0;
  int32_t spindleIndex = 0;
};

namespace settings {

class CHostProfile;

inline constexpr char kCardTitle[] = "QMX-7K Motion Control Card  Ver 1.56";
inline constexpr int32_t kMpgModeWithoutSettingsFile = 10;

// Reads the profile values in their fixed order into `settings`; returns
// the card title.
std::string LoadSettings(CHostProfile& profile, StoredSettings& settings);

// Motor direction bits 3 to 6 from Motor0DirNeg..Motor3DirNeg. Values other
// than 0 and 1 are kept, not clamped: their low bits pass through the masks
// of each step into neighbouring bits.
int32_t DirectionMask(const int32_t (&motorDirNeg)[4]);

// "MpgSet.ini" in the current directory; none when the directory does not
// fit the 260-character buffer the settings file path is built from.
std::optional<std::string> SettingsFilePath(Storage& storage);

// The handwheel mode (mpgOperationMode) the settings file holds.
int32_t ReadSettingsFile(Storage& storage);

// The dialog's check box: writes "1" or "0" to the settings file. The
// mode takes the value whatever the write did (the caller sets it).
void WriteMpgMode(Storage& storage, bool on);

}  // namespace settings
}  // namespace qmx
