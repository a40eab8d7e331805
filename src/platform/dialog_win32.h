// The diagnostics dialog's window on Windows.
//
// Internal to the platform layer: the core reaches it only through
// Platform::RunDiagnosticsDialog.
#pragma once

namespace qmx::ui {
class CMyVoConfig;
}

namespace qmx::platform {

// Runs dialog template 4013 of `module` (an HINSTANCE) modally, without a
// parent window, until OK or Cancel.
void RunDiagnosticsDialogWindow(void* module, ui::CMyVoConfig& dialog);

}  // namespace qmx::platform
