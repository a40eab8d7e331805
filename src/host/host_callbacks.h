// The seven callbacks the host registers, and the codes the plug-in uses.
//
// A callback the host never registered answers as a dark LED, a DRO of 0
// and a button press that goes nowhere, so an out-of-order host cannot
// make the plug-in jump through a null pointer.
#pragma once

#include <cstdint>

namespace qmx::host {

extern "C" {
typedef double (*GetDroFn)(int32_t code);
typedef void (*SetDroFn)(int32_t code, double value);
typedef bool (*GetLedFn)(int32_t code);
typedef void (*SetLedFn)(int32_t code, bool on);
typedef void (*DoButtonFn)(int32_t code);
typedef void (*CodeFn)(const char* line);
typedef int32_t (*MenuFn)(int32_t count);
}

namespace code {
inline constexpr int32_t kLedProbeTargetAlt = 16;
inline constexpr int32_t kLedHandwheelMode = 57;
inline constexpr int32_t kLedHandwheelAxis1 = 59;  // 59..62
inline constexpr int32_t kLedHandwheelTurned = 117;
inline constexpr int32_t kDroJogPercent = 124;
inline constexpr int32_t kDroHandwheelStep = 828;
inline constexpr int32_t kButtonHandwheelAxis1 = 259;  // 259..262
inline constexpr int32_t kButtonStep0p1 = 266;
inline constexpr int32_t kButtonStep0p01 = 267;
inline constexpr int32_t kButtonStep0p001 = 268;
inline constexpr int32_t kButtonHandwheelTurned = 303;
inline constexpr int32_t kButtonHandwheelEnded = 305;
inline constexpr int32_t kMenuIdCount = 12;
}  // namespace code

struct HostCallbacks {
  GetDroFn getDro = nullptr;
  SetDroFn setDro = nullptr;
  GetLedFn getLed = nullptr;
  SetLedFn setLed = nullptr;
  DoButtonFn doButton = nullptr;
  CodeFn code = nullptr;
  MenuFn getMenuRange = nullptr;

  double GetDRO(int32_t c) const { return getDro ? getDro(c) : 0.0; }
  bool GetLED(int32_t c) const { return getLed ? getLed(c) : false; }
  void DoButton(int32_t c) const {
    if (doButton) doButton(c);
  }
  int32_t GetMenuRange(int32_t n) const { return getMenuRange ? getMenuRange(n) : 0; }
};

}  // namespace qmx::host
