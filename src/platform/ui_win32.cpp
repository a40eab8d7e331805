// The plug-in's user interface on Windows: the menu item appended to the
// host's menu bar, and the diagnostics dialog, template 4013 run modally by
// the system's dialog manager with a 200 ms window timer that refreshes
// the model and pushes its 55 members to the indicator controls as decimal
// text.
//
// Runs on the host's thread (the dialog inside its modal loop). Changes
// nothing of the host's windows but the one menu item; every value the
// dialog shows and every click it reports goes through the model
// (src/ui/diagnostics.h). Never takes the plug-in's lock itself.
#include "platform/ui_win32.h"

#include <windows.h>

#include "ui/diagnostics.h"

namespace qmx::platform {

namespace {

using ui::CMyVoConfig;

void PushMembers(HWND window, const CMyVoConfig& dialog) {
  for (int i = 0; i < ui::kIndicatorCount; ++i)
    SetDlgItemInt(window, ui::kFirstIndicatorId + i, static_cast<UINT>(dialog.Member(i)), TRUE);
}

void Close(HWND window, int result) {
  KillTimer(window, ui::kRefreshTimerId);
  EndDialog(window, result);
}

INT_PTR HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* dialog = reinterpret_cast<CMyVoConfig*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_INITDIALOG:
      dialog = reinterpret_cast<CMyVoConfig*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
      CheckDlgButton(window, ui::kMpgModeCheckBoxId,
                     dialog->MpgModeBoxTicked() ? BST_CHECKED : BST_UNCHECKED);
      SetTimer(window, ui::kRefreshTimerId, ui::kRefreshPeriodMs, nullptr);
      PushMembers(window, *dialog);
      return TRUE;  // the focus goes to the first tab stop
    case WM_TIMER:
      // Any timer id: the dialog runs only the one.
      if (!dialog) break;
      dialog->RefreshIndicators();
      PushMembers(window, *dialog);
      break;  // then the default processing
    case WM_COMMAND:
      if (!dialog) break;
      switch (LOWORD(wParam)) {
        case IDOK:  // also Enter
          Close(window, IDOK);
          return TRUE;
        case IDCANCEL:  // also Escape and the close box
          Close(window, IDCANCEL);
          return TRUE;
        case ui::kMpgModeCheckBoxId:
          // An automatic check box: it has toggled itself already.
          if (HIWORD(wParam) != BN_CLICKED) break;
          dialog->OnMpgModeClicked(IsDlgButtonChecked(window, ui::kMpgModeCheckBoxId) ==
                                   BST_CHECKED);
          return TRUE;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

// Nothing may unwind into the system's dialog manager: a message whose
// handling failed (the settings file's path could not be built) counts as
// not handled, and the dialog goes on.
INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  try {
    return HandleMessage(window, message, wParam, lParam);
  } catch (...) {
    return FALSE;
  }
}

}  // namespace

void AppendToMenuBar(uint32_t windowHandle, int position, int32_t commandId, const char* text) {
  const auto window = reinterpret_cast<HWND>(static_cast<uintptr_t>(windowHandle));
  if (!window || !IsWindow(window)) return;
  const HMENU bar = GetMenu(window);
  if (!bar) return;
  const HMENU menu = GetSubMenu(bar, position);
  if (!menu) return;
  // Position -1 by position: after the last item.
  InsertMenuA(menu, static_cast<UINT>(-1), MF_BYPOSITION | MF_STRING,
              static_cast<UINT_PTR>(static_cast<uint32_t>(commandId)), text);
}

void RunDiagnosticsDialogWindow(void* module, CMyVoConfig& dialog) {
  // The result (OK, Cancel, or -1 when the window could not be made) is
  // not used: OK reads nothing back that could change anything.
  DialogBoxParamW(static_cast<HINSTANCE>(module), MAKEINTRESOURCEW(ui::kDialogTemplateId), nullptr,
                  DialogProc, reinterpret_cast<LPARAM>(&dialog));
}

}  // namespace qmx::platform
