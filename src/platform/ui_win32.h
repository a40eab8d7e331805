// The plug-in's own pieces of user interface on Windows: its item in the
// host's menu bar and the diagnostics dialog's window.
//
// Internal to the platform layer: the core reaches them only through the
// Platform interface.
#pragma once

#include <cstdint>

namespace qmx::ui {
class CMyVoConfig;
}

namespace qmx::platform {

// Appends an item with `commandId` and `text` (in the ANSI code page) to
// top-level menu `position` of the menu bar of `windowHandle`. Nothing
// when the handle names no window, the window has no menu bar, or the bar
// has no menu at that position.
void AppendToMenuBar(uint32_t windowHandle, int position, int32_t commandId, const char* text);

// Runs dialog template 4013 of `module` (an HINSTANCE) modally, without a
// parent window, until OK or Cancel.
void RunDiagnosticsDialogWindow(void* module, ui::CMyVoConfig& dialog);

}  // namespace qmx::platform
