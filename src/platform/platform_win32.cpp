// The Windows platform: the 25 ms multimedia timer, the system tick count
// and sleep, the current directory, the module's own file name, the menu
// entry in the host's menu bar, the debug file, the card driver through
// LoadLibraryA, the settings file through the profile functions, the
// host's profile on the COM XML DOM, and the diagnostics dialog.
//
// Time has one path: winmm's timer and kernel32's tick count and sleep,
// called through the module's imports (which the Windows test host
// redirects to its simulated clock). Waits bounded in wall time use a
// wait timeout, never those imports.
//
// With file_io_win32.cpp, xml_msxml.cpp and ui_win32.cpp, the only
// files of the Windows build that call the OS. Nothing here initialises
// COM or touches the host's windows beyond the one menu item.

// mmsystem.h needs the types of windows.h first.
#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/ui_win32.h"
#include "platform/xml_msxml.h"

namespace qmx::platform {

namespace {

constexpr char kDriverLibrary[] = "ftd2xx.dll";
constexpr UINT kTimerResolutionMs = 1;

// Set when the module is being unloaded (DllMain below). Static
// destructors then run under the loader lock, or after the system has
// ended every other thread when the process exits. Nothing then waits
// for a thread: one that needs the loader lock could never finish.
std::atomic<bool> g_detaching{false};
std::atomic<bool> g_processExiting{false};

// Any address inside this module finds the module.
const char kModuleAnchor = 0;

HMODULE OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      &kModuleAnchor, &module);
  return module;
}

// A symbol resolved by name, as the function type the caller expects.
template <typename Fn>
Fn Resolve(HMODULE module, const char* name) {
  // Through the generic function pointer type, which any function
  // pointer may be cast to and from.
  using Generic = void (*)();
  return reinterpret_cast<Fn>(reinterpret_cast<Generic>(GetProcAddress(module, name)));
}

// The system's timer enters the module through TickEntry (below), which
// holds a reference on the module for as long as the tick runs its code.
extern "C" void CALLBACK TickEntry(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR,
                                   DWORD_PTR) __asm__("qmx_tick_entry");
__attribute__((used)) HMODULE TickBody(UINT id, DWORD_PTR user) __asm__("qmx_tick_body");

// Periodic multimedia timers. A tick finds its callback by a serial number
// of ours (never by a pointer that could dangle). A kill stops further
// ticks at once and then waits for a tick running on another thread: a
// bounded kill on the timer's idle event with a timeout, an unbounded one
// by sleeping until the event is set. A tick calling the kill itself is
// not waited for, nor is any tick while the module unloads. The record,
// with its event, goes once no tick runs and no kill waits on it,
// whichever comes last.
class MultimediaTimers {
 public:
  uint32_t Start(uint32_t periodMs, TimerCallback cb, void* ctx) {
    // Manual reset, set while no tick runs.
    const HANDLE idle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!idle) return 0;
    uint32_t serial = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      serial = ++lastSerial_;
      timers_[serial] = Timer{0, cb, ctx, 0, 0, false, 0, idle};
    }
    const MMRESULT id =
        timeSetEvent(periodMs, kTimerResolutionMs, &TickEntry, static_cast<DWORD_PTR>(serial),
                     TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(serial);
    if (id == 0) {
      if (it != timers_.end()) Erase(it);
      return 0;
    }
    // A first tick may have stored the id already, or even killed the
    // timer from its own callback.
    if (it != timers_.end()) it->second.id = id;
    return id;
  }

  // True when no tick of the timer runs on another thread any more.
  bool Kill(uint32_t id, DWORD maxWaitMs) {
    if (id == 0) return true;
    if (g_processExiting) return KillAtExit(id);
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = Find(id);
    if (it == timers_.end()) return true;  // unknown, or killed and idle
    // Held by this kill (waiters) until the end, so `t` and its event stay.
    Timer& t = it->second;
    const bool firstKill = !t.dead;
    t.dead = true;  // ticks from now on call nothing
    ++t.waiters;
    lock.unlock();
    if (firstKill) timeKillEvent(id);
    lock.lock();
    const auto othersRunning = [&] {
      return t.running > (t.running == 1 && t.thread == GetCurrentThreadId() ? 1 : 0);
    };
    // Unloading: a tick still inside its callback keeps the module mapped
    // by its own reference (TickEntry), so it is left to finish.
    if (othersRunning() && !g_detaching) {
      lock.unlock();
      if (maxWaitMs == INFINITE) {
        // Sleeping, as the plug-in's other waits for a tick do: a host
        // whose clock moves as its thread sleeps lets the tick go on.
        while (WaitForSingleObject(t.idle, 0) == WAIT_TIMEOUT) ::Sleep(1);
      } else {
        WaitForSingleObject(t.idle, maxWaitMs);  // wall time, whatever drives the ticks
      }
      lock.lock();
    }
    --t.waiters;
    const bool stopped = !othersRunning();
    if (t.running == 0 && t.waiters == 0) Erase(it);
    return stopped;
  }

  // Bounded for each timer; what still runs is left to itself.
  void KillAll(DWORD maxWaitMs) {
    std::vector<uint32_t> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [s, t] : timers_)
        if (!t.dead) ids.push_back(t.id);
    }
    for (uint32_t id : ids) Kill(id, maxWaitMs);
  }

 private:
  struct Timer {
    UINT id;
    TimerCallback cb;
    void* ctx;
    int running;   // ticks inside the callback now
    DWORD thread;  // the thread of the running tick
    bool dead;
    int waiters;  // kills waiting on `idle`
    HANDLE idle;
  };
  using Map = std::map<uint32_t, Timer>;  // by serial

  // The live timer with that id, else one killed whose tick still runs
  // (the system may hand the id out again).
  Map::iterator Find(uint32_t id) {
    auto found = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.id != id) continue;
      if (!it->second.dead) return it;
      if (it->second.running > 0) found = it;
    }
    return found;
  }

  void Erase(Map::iterator it) {
    CloseHandle(it->second.idle);
    timers_.erase(it);
  }

  // The system has ended every other thread, perhaps holding the lock or
  // winmm's own: no waiting, no system timer call, no blocking lock.
  bool KillAtExit(uint32_t id) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    auto it = Find(id);
    if (it == timers_.end()) return true;
    it->second.dead = true;
    return it->second.running == 0;
  }

  friend HMODULE TickBody(UINT id, DWORD_PTR user);
  void Tick(uint32_t serial, UINT id) {
    TimerCallback cb = nullptr;
    void* ctx = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = timers_.find(serial);
      if (it == timers_.end() || it->second.dead) return;
      Timer& t = it->second;
      if (t.id == 0) t.id = id;
      if (t.running++ == 0) ResetEvent(t.idle);
      t.thread = GetCurrentThreadId();
      cb = t.cb;
      ctx = t.ctx;
    }
    cb(id, ctx);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(serial);
    if (it == timers_.end() || --it->second.running > 0) return;
    if (it->second.dead && it->second.waiters == 0)
      Erase(it);
    else
      SetEvent(it->second.idle);
  }

  std::mutex mutex_;  // protects everything below
  Map timers_;
  uint32_t lastSerial_ = 0;
};

MultimediaTimers& Timers() {
  // Never destroyed: a tick may still look itself up while the module
  // unloads at process exit.
  static MultimediaTimers* timers = new MultimediaTimers;
  return *timers;
}

// A host may unload the module (FreeLibrary without StopPlug) while a tick
// runs, even one held in a driver call for longer than anything may wait
// under the loader lock. So each tick takes a reference on the module
// first, and gives it back by jumping to FreeLibrary from TickEntry with
// the system timer's own return address: the module is unloaded, if the
// host has let it go meanwhile, only once nothing of the tick runs in it.
// Returns the module to release, or null when no reference was taken.
HMODULE TickBody(UINT id, DWORD_PTR user) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &kModuleAnchor, &self))
    self = nullptr;
  // Nothing unwinds into the system's timer thread (a failed lock is the
  // one thing here that could throw); the tick is then skipped.
  try {
    Timers().Tick(static_cast<uint32_t>(user), id);
  } catch (...) {
  }
  return self;
}

// TickEntry(id, msg, user, dw1, dw2), stdcall: calls TickBody(id, user)
// and, with a module to release, rewrites its own 20 bytes of arguments
// into FreeLibrary's one, so that FreeLibrary's `ret 4` pops exactly what
// the timer pushed and returns to the timer itself.
__asm__(
    ".text\n"
    ".p2align 4\n"
    "qmx_tick_entry:\n"
    "  pushl 12(%esp)\n"  // user
    "  pushl 8(%esp)\n"   // id
    "  call qmx_tick_body\n"
    "  addl $8, %esp\n"
    "  testl %eax, %eax\n"
    "  jz 1f\n"
    "  movl (%esp), %ecx\n"  // the timer's return address
    "  movl %ecx, 16(%esp)\n"
    "  movl %eax, 20(%esp)\n"  // FreeLibrary's argument
    "  addl $16, %esp\n"
    "  jmp *__imp__FreeLibrary@4\n"
    "1:\n"
    "  ret $20\n");

class Win32Platform final : public Platform {
 public:
  // Runs only as the module unloads, under the loader lock: the timers
  // stop without waiting for a tick (which keeps the module mapped itself).
  ~Win32Platform() override {
    // At process exit the system has ended the other threads and may have
    // unloaded what they used: the system cleans up after the process.
    if (g_processExiting) return;
    Timers().KillAll(0);
    CloseDebugFile();
  }

  uint32_t StartPeriodicTimer(uint32_t periodMs, TimerCallback cb, void* ctx) override {
    return Timers().Start(periodMs, cb, ctx);
  }

  void KillTimer(uint32_t id) override { Timers().Kill(id, INFINITE); }

  bool KillTimerWithin(uint32_t id, uint32_t maxWaitMs) override {
    return Timers().Kill(id, maxWaitMs);
  }

  bool ProcessExiting() override { return g_processExiting; }

  bool UnloadingModule() override { return g_detaching; }

  uint32_t TickCount() override { return GetTickCount(); }

  void Sleep(uint32_t ms) override { ::Sleep(ms); }

  bool CurrentDirectory(char* buffer, uint32_t size) override {
    // The length without the NUL when it fits; the size needed otherwise.
    const DWORD n = GetCurrentDirectoryA(size, buffer);
    return n > 0 && n < size;
  }

  std::string ModuleTitle() override {
    std::string path;
    try {
      for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        path.resize(size);
        const DWORD n = GetModuleFileNameA(OwnModule(), path.data(), size);
        if (n == 0) return {};
        if (n < size) {
          path.resize(n);
          break;
        }
        if (size == 32768) return {};  // truncated even at the longest path
      }
    } catch (...) {
      return {};
    }
    if (auto slash = path.find_last_of("\\/"); slash != std::string::npos) path.erase(0, slash + 1);
    if (auto dot = path.find_last_of('.'); dot != std::string::npos && dot > 0) path.erase(dot);
    return path;
  }

  void AppendMenuItem(uint32_t windowHandle, int position, int32_t commandId,
                      const char* text) override {
    AppendToMenuBar(windowHandle, position, commandId, text);
  }

  void OpenDebugFile(const char* name) override {
    CloseDebugFile();
    const HANDLE file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) debugFile_ = file;
  }

  void CloseDebugFile() override {
    if (!debugFile_) return;
    FlushFileBuffers(debugFile_);
    CloseHandle(debugFile_);
    debugFile_ = nullptr;
  }

  bool LoadDriver(link::DriverApi& api, std::string& error) override {
    if (!driver_) driver_ = LoadLibraryA(kDriverLibrary);
    if (!driver_) {
      error = kDriverLibrary;
      return false;
    }
    link::DriverApi found;
    found.openEx = Resolve<link::FtOpenExFn>(driver_, "FT_OpenEx");
    found.cyclePort = Resolve<link::FtHandleFn>(driver_, "FT_CyclePort");
    found.resetPort = Resolve<link::FtHandleFn>(driver_, "FT_ResetPort");
    found.setLatencyTimer = Resolve<link::FtSetLatencyTimerFn>(driver_, "FT_SetLatencyTimer");
    found.write = Resolve<link::FtWriteFn>(driver_, "FT_Write");
    found.read = Resolve<link::FtReadFn>(driver_, "FT_Read");
    found.getStatus = Resolve<link::FtGetStatusFn>(driver_, "FT_GetStatus");
    found.purge = Resolve<link::FtPurgeFn>(driver_, "FT_Purge");
    found.close = Resolve<link::FtHandleFn>(driver_, "FT_Close");
    const struct {
      const char* name;
      bool present;
    } required[] = {{"FT_OpenEx", found.openEx != nullptr},
                    {"FT_SetLatencyTimer", found.setLatencyTimer != nullptr},
                    {"FT_Write", found.write != nullptr},
                    {"FT_Read", found.read != nullptr},
                    {"FT_GetStatus", found.getStatus != nullptr},
                    {"FT_Purge", found.purge != nullptr},
                    {"FT_Close", found.close != nullptr}};
    for (const auto& r : required)
      if (!r.present) {
        error = std::string(kDriverLibrary) + " lacks " + r.name;
        return false;
      }
    api = found;
    return true;
  }

  std::unique_ptr<settings::XmlDocument> CreateXmlDocument() override {
    // Unloading: COM may already be gone, and the loader lock is held.
    if (g_detaching) return nullptr;
    return CreateMsxmlDocument();
  }

  bool HostProfileByPath() override { return (GetVersion() & 0x80000000u) == 0; }

  int32_t ReadProfileInt(const std::string& path, const char* section, const char* key,
                         int32_t defaultValue) override {
    return static_cast<int32_t>(GetPrivateProfileIntA(section, key, defaultValue, path.c_str()));
  }

  bool WriteProfileString(const std::string& path, const char* section, const char* key,
                          const char* value) override {
    return WritePrivateProfileStringA(section, key, value, path.c_str()) != 0;
  }

  void RunDiagnosticsDialog(ui::CMyVoConfig& dialog) override {
    RunDiagnosticsDialogWindow(OwnModule(), dialog);
  }

 private:
  HANDLE debugFile_ = nullptr;
  HMODULE driver_ = nullptr;
};

}  // namespace

Platform& SystemPlatform() {
  static Win32Platform platform;
  return platform;
}

}  // namespace qmx::platform

// Called by the C runtime's entry (itself called by the module's entry
// point, dll_entry_win32.cpp): as the module unloads, before the runtime
// runs the static destructors.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) {
    qmx::platform::g_processExiting = reserved != nullptr;
    qmx::platform::g_detaching = true;
  }
  return TRUE;
}
