// CMyVoConfig: the diagnostics-and-settings dialog as a portable model. It
// owns the dialog's 55 indicator members, the refresh that maps the card's
// last reported bytes onto them, and the handwheel-mode check box. The
// platform's window only shows the members and reports clicks; the Linux
// build has no window, so there the model is driven by tests alone.
//
// Runs on the host's thread inside the modal run. Reads the view that the
// control cycle publishes (crossing::View), so it never waits for a cycle,
// and never calls the OS directly.
#pragma once

#include <cstdint>

#include "crossing/crossing.h"

namespace qmx::ui {

class CMyVoConfig;

// What the dialog asks of the plug-in: the check box's new handwheel mode,
// written to the settings file and taken at once, whatever the write did.
class DialogActions {
 public:
  virtual void SetMpgMode(bool on) = 0;

 protected:
  ~DialogActions() = default;
};

// Shows the dialog; the platform implements it.
class DialogRunner {
 public:
  // Shows the dialog modally, without a parent window, until OK or Cancel;
  // the model computes everything the window shows. The default is a
  // platform without windows (Linux, tests): nothing is shown and the call
  // returns at once.
  virtual void RunDiagnosticsDialog(CMyVoConfig& dialog) { (void)dialog; }

 protected:
  ~DialogRunner() = default;
};

// Dialog template and control ids, fixed by the resource script.
inline constexpr int kDialogTemplateId = 4013;
inline constexpr int kFirstIndicatorId = 4174;  // member i shows in control 4174 + i
inline constexpr int kInputIndicators = 32;
inline constexpr int kSelectorIndicators = 7;
inline constexpr int kOutputIndicators = 16;
inline constexpr int kIndicatorCount = kInputIndicators + kSelectorIndicators + kOutputIndicators;
inline constexpr int kMpgModeCheckBoxId = 4229;
inline constexpr int kHiddenFactorEditId = 4155;
inline constexpr uint32_t kRefreshTimerId = 1;
inline constexpr uint32_t kRefreshPeriodMs = 200;

// The device fields the indicators show, copied in one go.
struct CardBytes {
  uint8_t inputBytes[4] = {255, 255, 255, 255};
  uint8_t selectorBits = 255;
  uint8_t outputBytes[3] = {};
};

// The dialog's own members, in their order, all signed 16-bit.
struct IndicatorMembers {
  int16_t inputValue[kInputIndicators] = {};
  int16_t selectorValue[kSelectorIndicators] = {};
  int16_t outputValue[kOutputIndicators] = {};

  // Member i of the one sequence of 55 (inputs, selector, outputs).
  int16_t Member(int i) const;
};

// Inputs and selector lines show 1 where their bit is 0 (the card reports
// them active low); outputs show their bit as sent, seven to a byte.
// Without bytes to read (no device object) every indicator shows 0.
IndicatorMembers MapIndicators(const CardBytes* card);

class CMyVoConfig {
 public:
  // A new dialog: every member 0 until the first refresh.
  CMyVoConfig(crossing::View& view, DialogActions& actions);

  // Initialisation: the check box opens ticked only when the mode is
  // exactly 1, so the settings file's default of 10 shows a clear box.
  bool MpgModeBoxTicked();
  // The refresh timer's message: the device's bytes as the last cycle
  // left them, mapped onto the members. The caller then pushes them to the controls.
  void RefreshIndicators();
  // Check box 4229 clicked; `ticked` is its state after the click. Writes
  // the settings file and sets the mode at once, whatever the write did.
  void OnMpgModeClicked(bool ticked);

  const IndicatorMembers& members() const { return members_; }
  int16_t Member(int i) const { return members_.Member(i); }

 private:
  crossing::View& view_;
  DialogActions& actions_;
  IndicatorMembers members_;
};

}  // namespace qmx::ui
