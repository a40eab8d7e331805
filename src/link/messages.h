// The plug-in's user-facing texts, as the GBK bytes the host displays.
#pragma once

namespace qmx::msg {

inline constexpr char kUsbDisconnected[] =
    "USB\xC1\xAA\xBD\xD3\xD2\xD1\xB6\xCF\xBF\xAA\xC7\xEB\xD6\xD8\xD0\xC2\xB2\xE5\xB0\xCE"
    "USB....( Is to open ports..)";
inline constexpr char kConnected[] = "Connected to QMX-7K motion control card";
inline constexpr char kDataSendFailed[] = "Data Send Failed\xA3\xA1";
inline constexpr char kNoCard[] =
    "\xC3\xBB\xD3\xD0\xC1\xAC\xBD\xD3\xBF\xA8\xA3\xAC\xBB\xF2\xBF\xA8\xC3\xBB\xD3\xD0\xBD\xD3"
    "\xC9\xCF\xB5\xE7\xD4\xB4";
inline constexpr char kProbeNotEnabled[] =
    "Probe called but not turned on!\xC3\xBB\xD3\xD0\xCA\xB9\xC4\xDC\xCC\xBD\xD5\xEB";
inline constexpr char kJogInEmergency[] = "Emergency! Jog operation can not be!";
inline constexpr char kMenuEntry[] =
    "\xD5\xEF\xB6\xCF\xD3\xEB\xC9\xE8\xD6\xC3((Diagnosis And Settings)";
inline constexpr const char* kPlusLimit[6] = {"X AXIS+Limit", "Y AXIS+Limit", "Z AXIS+Limit",
                                              "A AXIS+Limit", "B AXIS+Limit", "C AXIS+Limit"};
inline constexpr const char* kMinusLimit[6] = {"X AXIS-Limit", "Y AXIS-Limit", "Z AXIS-Limit",
                                               "A AXIS-Limit", "B AXIS-Limit", "C AXIS-Limit"};

// Messages the plug-in adds for conditions the card protocol cannot report.
inline constexpr char kDriverMissing[] = "QMX-7K: card driver library not found: ";
inline constexpr char kNoCardAtStartup[] =
    "QMX-7K: no card found at start-up; the plug-in runs without a card";
// A motion packet went out short: sent again whole, the card may play its
// first part twice; not sent again, its rest is lost.
inline constexpr char kMotionShort[] =
    "QMX-7K: a motion packet went out short; positions may be lost, home the machine again";

}  // namespace qmx::msg
