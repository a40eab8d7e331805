// The plug-in's only view of the operating system.
//
// The layers below declare what they need of the system (the clock, the
// driver loader, the settings storage, the dialog runner) and the
// platform implements all of them, with what only the frame uses: timers,
// the module, the menu and the debug file. The Linux and Windows builds
// each provide one, and tests provide one on a virtual clock. No other
// folder includes an OS header.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "link/driver.h"
#include "settings/storage.h"
#include "ui/diagnostics.h"

namespace qmx::platform {

// Called on the timer's own thread with the id of the timer that fired.
using TimerCallback = void (*)(uint32_t timerId, void* context);

class Platform : public Clock,
                 public link::DriverLoader,
                 public settings::Storage,
                 public ui::DialogRunner {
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
  // Called from inside a periodic timer's callback: when that tick was due,
  // in nanoseconds of the steady clock. 0 anywhere else, and on platforms
  // that cannot tell. Only the timer's measurement (bench/) asks.
  virtual uint64_t TickDeadlineNs() { return 0; }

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
};

// The platform of this build, with the OS's own timer and clock unless a
// test host provides its own (see system_hooks.h).
Platform& SystemPlatform();

}  // namespace qmx::platform
