// The plug-in's only view of the operating system.
//
// The core calls this interface and nothing else of the OS: the Linux and
// Windows builds each provide one, and tests provide one on a virtual clock.
// No other folder includes an OS header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/driver.h"
#include "settings/xml_document.h"

namespace qmx::ui {
class CMyVoConfig;
}

namespace qmx::platform {

// Between a directory and a file name. Windows takes a backslash; the Linux
// build uses a slash so the same code names a real file there.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Called on the timer's own thread with the id of the timer that fired.
using TimerCallback = void (*)(uint32_t timerId, void* context);

class Platform {
 public:
  virtual ~Platform() = default;

  // Periodic timer; returns its id, 0 when none could be created. Killing
  // from inside the timer's own callback is allowed.
  virtual uint32_t StartPeriodicTimer(uint32_t periodMs, TimerCallback callback, void* context) = 0;
  virtual void KillTimer(uint32_t timerId) = 0;
  // Kills the timer like KillTimer, but waits at most `maxWaitMs` of wall
  // time (a real clock, whatever drives the ticks) for a tick of it that
  // runs on another thread; true when no tick of it runs any more. For
  // unloading, which must end in bounded time whatever a tick is doing.
  virtual bool KillTimerWithin(uint32_t timerId, uint32_t maxWaitMs) {
    (void)maxWaitMs;
    KillTimer(timerId);
    return true;
  }
  // True once the process has begun to exit: the system may have ended
  // every other thread mid-call, so nothing may wait for a thread, take a
  // lock another thread could hold, or call the driver.
  virtual bool ProcessExiting() { return false; }
  // True while the module is being unloaded under the system's loader lock
  // (Windows: DLL_PROCESS_DETACH). Nothing may then wait for a thread or
  // call the driver.
  virtual bool UnloadingModule() { return false; }
  // Milliseconds since an arbitrary start, 32 bits, wrapping.
  virtual uint32_t TickCount() = 0;
  virtual void Sleep(uint32_t ms) = 0;
  // Called from inside a periodic timer's callback: when that tick was due,
  // in nanoseconds of the steady clock. 0 anywhere else, and on platforms
  // that cannot tell. Only the timer's measurement (bench/) asks.
  virtual uint64_t TickDeadlineNs() { return 0; }

  // The process's current directory into a buffer of `size` characters;
  // false when it does not fit or cannot be read.
  virtual bool CurrentDirectory(char* buffer, uint32_t size) = 0;
  // The plug-in module's file name without directory and extension.
  virtual std::string ModuleTitle() = 0;
  // Appends a menu item to top-level menu `position` of the window's menu
  // bar; nothing when the window has no such menu.
  virtual void AppendMenuItem(uint32_t windowHandle, int position, int32_t commandId,
                              const char* text) = 0;

  // The debug file: created empty (truncated), shared for reading and
  // writing; closed by CloseDebugFile.
  virtual void OpenDebugFile(const char* name) = 0;
  virtual void CloseDebugFile() = 0;

  // Loads the card driver library and resolves its functions. On failure
  // returns false and says why in `error` (plain ASCII).
  virtual bool LoadDriver(link::DriverApi& api, std::string& error) = 0;

  // Settings storage. The defaults describe a platform without any (a test
  // platform that does not care): no XML documents, every read its default,
  // every write refused. The Linux and Windows platforms override all four.

  // A new, empty XML document; null when the platform has no XML DOM.
  virtual std::unique_ptr<settings::XmlDocument> CreateXmlDocument() { return nullptr; }
  // Whether the host's profile may be opened by its path. Windows 9x cannot
  // (the accessor then loads nothing); everywhere else it can.
  virtual bool HostProfileByPath() { return false; }
  // The integer value of `key` in `section` of an INI file, with the
  // Windows profile functions' rules; `defaultValue` when the file, the
  // section or the key is missing.
  virtual int32_t ReadProfileInt(const std::string& path, const char* section, const char* key,
                                 int32_t defaultValue) {
    (void)path, (void)section, (void)key;
    return defaultValue;
  }
  // Sets `key` in `section` of an INI file to `value`, creating the file
  // and the section on the first write; false when it could not be written.
  virtual bool WriteProfileString(const std::string& path, const char* section, const char* key,
                                  const char* value) {
    (void)path, (void)section, (void)key, (void)value;
    return false;
  }

  // Shows the diagnostics dialog modally, without a parent window, until
  // OK or Cancel; the model computes everything the window shows. The
  // default is a platform without windows (Linux, tests): nothing is shown
  // and the call returns at once.
  virtual void RunDiagnosticsDialog(ui::CMyVoConfig& dialog) { (void)dialog; }
};

// The platform of this build, with the OS's own timer and clock unless a
// test host provides its own (see system_hooks.h).
Platform& SystemPlatform();

}  // namespace qmx::platform
