// The plug-in's windows under Wine on a virtual X display: the menu item in
// a real menu bar, and the diagnostics dialog of QMX7K.dll opened by the
// Windows test host through Notify(menuCommandId). The dialog's indicators
// are read back from its controls for known card states, the check box is
// clicked and the settings file checked, the dialog is closed each way,
// and a screenshot is saved as diagnostics-dialog.png in the working
// directory.
//
// Every wait is for an event with a generous bound, never a fixed sleep:
// a window message that has been handled, or a timer message retrieved.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/ui_win32.h"
#include "png_file.h"
#include "testhost/test_host.h"
#include "ui/diagnostics.h"
#include "world.h"

namespace qmx::test {
namespace {

// " 诊断与设置(Diagnosis And Settings)"
constexpr wchar_t kCaption[] = L" \x8BCA\x65AD\x4E0E\x8BBE\x7F6E(Diagnosis And Settings)";
constexpr DWORD kWaitMs = 20000;

std::string WindowText(HWND window) {
  wchar_t text[64] = {};
  GetWindowTextW(window, text, 64);
  std::string s;
  for (const wchar_t* p = text; *p; ++p) s += *p < 0x80 ? static_cast<char>(*p) : '?';
  return s;
}

// The 55 indicators as shown, inputs | selector | outputs.
std::string Shown(HWND dialog) {
  std::string s;
  for (int i = 0; i < ui::kIndicatorCount; ++i) {
    if (i == ui::kInputIndicators || i == ui::kInputIndicators + ui::kSelectorIndicators) s += '|';
    const std::string text = WindowText(GetDlgItem(dialog, ui::kFirstIndicatorId + i));
    s += text.size() == 1 ? text : "(" + text + ")";
  }
  return s;
}

constexpr char kAllZero[] = "00000000000000000000000000000000|0000000|0000000000000000";

// What the dialog's own thread saw; set by the hooks below.
struct DialogWatch {
  HWND dialog = nullptr;
  std::string shownAtStart;  // right after initialisation, before any timer
  bool tickedAtStart = false;
  std::atomic<int> timerMessages{0};
  int timerTarget = 0;
  HANDLE opened = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE timerSeen = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~DialogWatch() {
    CloseHandle(opened);
    CloseHandle(timerSeen);
    CloseHandle(closed);
  }
};
DialogWatch* g_watch = nullptr;

bool IsTheDialog(HWND window) {
  wchar_t caption[64] = {};
  GetWindowTextW(window, caption, 64);
  return std::wstring(caption) == kCaption;
}

LRESULT CALLBACK AfterWindowProc(int code, WPARAM wParam, LPARAM lParam) {
  const auto* m = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
  if (code == HC_ACTION && m->message == WM_INITDIALOG && IsTheDialog(m->hwnd)) {
    g_watch->dialog = m->hwnd;
    g_watch->shownAtStart = Shown(m->hwnd);
    g_watch->tickedAtStart = IsDlgButtonChecked(m->hwnd, ui::kMpgModeCheckBoxId) == BST_CHECKED;
    SetEvent(g_watch->opened);
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK OnGetMessage(int code, WPARAM wParam, LPARAM lParam) {
  const auto* m = reinterpret_cast<const MSG*>(lParam);
  if (code == HC_ACTION && wParam == PM_REMOVE && m->message == WM_TIMER &&
      m->hwnd == g_watch->dialog && ++g_watch->timerMessages == g_watch->timerTarget)
    SetEvent(g_watch->timerSeen);
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The host's thread while the dialog is open: Notify does not return
// before the dialog has closed.
class OpenDialog {
 public:
  explicit OpenDialog(testhost::TestHost& host) {
    watch_.timerTarget = 0;
    g_watch = &watch_;
    thread_ = std::thread([&host, this] {
      const DWORD me = GetCurrentThreadId();
      const HHOOK after = SetWindowsHookExW(WH_CALLWNDPROCRET, AfterWindowProc, nullptr, me);
      const HHOOK get = SetWindowsHookExW(WH_GETMESSAGE, OnGetMessage, nullptr, me);
      host.api().Notify(testhost::TestHost::kMenuRangeStart);
      UnhookWindowsHookEx(after);
      UnhookWindowsHookEx(get);
      SetEvent(watch_.closed);
    });
    opened_ = WaitForSingleObject(watch_.opened, kWaitMs) == WAIT_OBJECT_0;
  }
  ~OpenDialog() {
    if (!closed_ && watch_.dialog) PostMessageW(watch_.dialog, WM_COMMAND, IDCANCEL, 0);
    thread_.join();
    g_watch = nullptr;
  }

  bool opened() const { return opened_; }
  HWND window() const { return watch_.dialog; }
  const DialogWatch& watch() const { return watch_; }

  // The refresh as the dialog's own timer triggers it, handled before this
  // returns.
  void Refresh() { SendMessageW(window(), WM_TIMER, ui::kRefreshTimerId, 0); }
  // Waits until the dialog's own 200 ms timer has fired twice more: the
  // first of them has then been handled completely.
  bool WaitForOwnTimer() {
    watch_.timerTarget = watch_.timerMessages + 2;
    return WaitForSingleObject(watch_.timerSeen, kWaitMs) == WAIT_OBJECT_0;
  }
  void Click(int id) { SendMessageW(GetDlgItem(window(), id), BM_CLICK, 0, 0); }
  bool Ticked() { return IsDlgButtonChecked(window(), ui::kMpgModeCheckBoxId) == BST_CHECKED; }
  // Presses button `id` (OK or Cancel) and waits until Notify has returned.
  bool Press(int id) {
    Click(id);
    return WaitUntilClosed();
  }
  // Closes it through the close box and waits until Notify has returned.
  bool CloseBox() {
    PostMessageW(window(), WM_CLOSE, 0, 0);
    return WaitUntilClosed();
  }

 private:
  bool WaitUntilClosed() {
    closed_ = WaitForSingleObject(watch_.closed, kWaitMs) == WAIT_OBJECT_0;
    return closed_ && !IsWindow(window());
  }

  DialogWatch watch_;
  std::thread thread_;
  bool opened_ = false;
  bool closed_ = false;
};

int32_t MpgModelInSettingsFile() {
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  const std::string path = std::string(cwd) + "\\MpgSet.ini";
  return static_cast<int32_t>(GetPrivateProfileIntA("QMX-7K", "MpgModel", -1, path.c_str()));
}

// The dialog window as it is on the screen now, as a PNG file.
bool SaveScreenshot(HWND window, const std::string& path) {
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  RECT r;
  if (!GetWindowRect(window, &r)) return false;
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return false;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bitmap && bits) {
    const HGDIOBJ old = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY) != 0;
    GdiFlush();
    std::vector<uint8_t> rgb;
    const auto* bgra = static_cast<const uint8_t*>(bits);
    for (int i = 0; i < w * h; ++i)
      rgb.insert(rgb.end(), {bgra[4 * i + 2], bgra[4 * i + 1], bgra[4 * i]});
    ok = ok && WritePng(path, static_cast<uint32_t>(w), static_cast<uint32_t>(h), rgb);
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

TEST(MenuEntry, IsAppendedToTheSeventhMenuOfARealMenuBarAndNowhereElse) {
  const auto makeWindow = [](int menus) {
    const HWND w = CreateWindowExA(0, "STATIC", "host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                                   nullptr, nullptr, nullptr, nullptr);
    if (menus > 0) {
      const HMENU bar = CreateMenu();
      for (int i = 0; i < menus; ++i) {
        const HMENU popup = CreatePopupMenu();
        AppendMenuA(popup, MF_STRING, 100 + i, "item");
        AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), "menu");
      }
      SetMenu(w, bar);
    }
    return w;
  };
  const HWND host = makeWindow(8);
  ASSERT_TRUE(host);
  platform::AppendToMenuBar(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host)), 6, 40000,
                            "Diagnosis");
  const HMENU seventh = GetSubMenu(GetMenu(host), 6);
  ASSERT_EQ(GetMenuItemCount(seventh), 2);
  EXPECT_EQ(GetMenuItemID(seventh, 1), 40000u);
  char text[32] = {};
  GetMenuStringA(seventh, 1, text, sizeof text, MF_BYPOSITION);
  EXPECT_STREQ(text, "Diagnosis");
  for (int i = 0; i < 8; ++i) {
    if (i == 6) continue;
    EXPECT_EQ(GetMenuItemCount(GetSubMenu(GetMenu(host), i)), 1) << i;
  }

  // No menu bar, too few menus, no window: nothing, and no crash.
  const HWND bare = makeWindow(0);
  const HWND shortBar = makeWindow(3);
  for (HWND w : {bare, shortBar, HWND{}, reinterpret_cast<HWND>(uintptr_t{0x00012345})})
    platform::AppendToMenuBar(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(w)), 6, 40000,
                              "Diagnosis");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetMenuItemCount(GetSubMenu(GetMenu(shortBar), i)), 1);
  EXPECT_EQ(GetMenu(bare), nullptr);
  for (HWND w : {host, bare, shortBar}) DestroyWindow(w);
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeleteFileA("MpgSet.ini");  // no settings file: the mode starts at 10
    // Outputs 1, 15 and 16 driven (negated, state off): bytes 01 00 03.
    const int8_t pins[] = {1, 15, 16};
    for (size_t k = 0; k < 3; ++k) host_.ConfigureOutput(k, pins[k], true);
    host_.Start();
    host_.RunFor(300);
  }
  void TearDown() override { host_.Stop(); }
  // The card reports these, and some cycles pass so the plug-in has them.
  void CardShows(uint32_t inputWord, uint8_t selector) {
    {
      auto world = sim::TheWorld().Lock();
      world.card().SetInputWord(inputWord);
      world.card().SetSelectorBits(selector);
    }
    host_.RunFor(200);
  }

  // A machine without switches, so that every input pin reads what the
  // test sets.
  static sim::WorldConfig Unwired() {
    sim::WorldConfig config;
    config.machine = sim::MachineConfig{};
    return config;
  }
  testhost::TestHost host_{Unwired()};
};

TEST_F(DialogTest, ShowsTheCardLiveStoresTheHandwheelModeAndClosesEachWay) {
  ASSERT_EQ(host_.MenuEntries().size(), 1u);
  CardShows(0xFF0000FE, 0x7E);  // input bytes FE 00 00 FF
  {
    OpenDialog dialog(host_);
    ASSERT_TRUE(dialog.opened()) << "no dialog window appeared";
    EXPECT_EQ(dialog.watch().shownAtStart, kAllZero) << "before the first timer message";
    EXPECT_FALSE(dialog.watch().tickedAtStart) << "mode 10 opens a clear box";

    dialog.Refresh();
    EXPECT_EQ(Shown(dialog.window()), "10000000111111111111111100000000|1000000|1000000000000011");

    // The dialog's own timer follows the card.
    CardShows(0xFFFFFFFF, 0xFF);
    ASSERT_TRUE(dialog.WaitForOwnTimer());
    EXPECT_EQ(Shown(dialog.window()), "00000000000000000000000000000000|0000000|1000000000000011");
    CardShows(0x7FFFFFFE, 0xBF);
    ASSERT_TRUE(dialog.WaitForOwnTimer());
    EXPECT_EQ(Shown(dialog.window()), "10000000000000000000000000000001|0000001|1000000000000011");

    dialog.Click(ui::kMpgModeCheckBoxId);
    EXPECT_TRUE(dialog.Ticked());
    EXPECT_EQ(MpgModelInSettingsFile(), 1);

    EXPECT_TRUE(SaveScreenshot(dialog.window(), "diagnostics-dialog.png"));
    EXPECT_TRUE(dialog.Press(IDCANCEL)) << "Cancel";
  }
  host_.RunFor(50);  // the next control cycle takes the click
  {
    // A new dialog opens with the box ticked, and its members start at 0
    // again.
    OpenDialog dialog(host_);
    ASSERT_TRUE(dialog.opened());
    EXPECT_TRUE(dialog.watch().tickedAtStart);
    EXPECT_EQ(dialog.watch().shownAtStart, kAllZero);
    dialog.Refresh();
    EXPECT_EQ(Shown(dialog.window()), "10000000000000000000000000000001|0000001|1000000000000011");
    dialog.Click(ui::kMpgModeCheckBoxId);
    EXPECT_FALSE(dialog.Ticked());
    EXPECT_EQ(MpgModelInSettingsFile(), 0);
    EXPECT_TRUE(dialog.Press(IDOK)) << "OK";
  }
  host_.RunFor(50);
  {
    OpenDialog dialog(host_);
    ASSERT_TRUE(dialog.opened());
    EXPECT_FALSE(dialog.watch().tickedAtStart);
    EXPECT_TRUE(dialog.CloseBox()) << "the close box";
  }
  // The host keeps running with the plug-in after the dialog.
  const uint64_t before = sim::TheWorld().Lock().card().Stats().statusRequests.packets;
  host_.RunFor(500);
  EXPECT_GT(sim::TheWorld().Lock().card().Stats().statusRequests.packets, before + 10);
}

TEST(DialogWithoutACard, EveryIndicatorShowsZero) {
  DeleteFileA("MpgSet.ini");
  testhost::TestHost host;
  sim::TheWorld().Lock().card().Unplug();
  host.Start();  // start-up gives up: no device object
  sim::TheWorld().Lock().card().Plug();
  host.RunFor(200);
  {
    OpenDialog dialog(host);
    ASSERT_TRUE(dialog.opened());
    dialog.Refresh();
    EXPECT_EQ(Shown(dialog.window()), kAllZero);
    EXPECT_TRUE(dialog.Press(IDCANCEL));
  }
  host.Stop();
}

}  // namespace
}  // namespace qmx::test
