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

namespace qmx::platform {

// Called on the timer's own thread with the id of the timer that fired.
using TimerCallback = void (*)(uint32_t timerId, void* context);

class Platform {
 public:
  virtual ~Platform() = default;

  // Periodic timer; returns its id, 0 when none could be created. Killing
  // from inside the timer's own callback is allowed.
  virtual uint32_t StartPeriodicTimer(uint32_t periodMs, TimerCallback callback,
                                      void* context) = 0;
  virtual void KillTimer(uint32_t timerId) = 0;
  // Milliseconds since an arbitrary start, 32 bits, wrapping.
  virtual uint32_t TickCount() = 0;
  virtual void Sleep(uint32_t ms) = 0;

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
};

// The platform of this build, with the OS's own timer and clock unless a
// test host provides its own (see system_hooks.h).
Platform& SystemPlatform();

}  // namespace qmx::platform
