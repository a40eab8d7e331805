// The plug-in's stored settings: the settings pass over the host's profile
// behind SetProName, and the handwheel mode in the settings file
// "MpgSet.ini" that PostInitControl reads and the dialog writes.
//
// Runs on the host's thread only. Never writes to the host's profile
// beyond what the accessor drops, and never writes the settings file
// except on the dialog's request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/core.h"

namespace qmx {
namespace platform {
class Platform;
}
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
std::optional<std::string> SettingsFilePath(platform::Platform& platform);

// Sets mpgOperationMode from the settings file. The caller owns the cycle
// state.
void ReadSettingsFile(Core& core);

// The dialog's check box: writes "1" or "0" to the settings file and sets
// mpgOperationMode to match with the next cycle, even when the write
// fails.
void WriteMpgMode(Core& core, bool on);

}  // namespace settings
}  // namespace qmx
