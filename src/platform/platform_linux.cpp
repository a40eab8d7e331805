// The Linux platform: a periodic timer thread (real-time where permitted)
// on absolute deadlines, the monotonic clock, the working directory, the
// module's own file name, the driver library through dlopen, and the
// settings files (the host's XML profile on pugixml, the INI file with the
// Windows profile rules). A test host that exports QmxSystemHooks
// supplies the timer, clock and sleep instead.
//
// With file_io_linux.cpp and xml_pugixml.cpp, the only files of the Linux
// build that call the OS.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/file_io.h"
#include "platform/platform.h"
#include "platform/system_hooks.h"
#include "platform/xml_pugixml.h"
#include "settings/ini_file.h"

namespace qmx::platform {

namespace {

constexpr char kDriverLibrary[] = "libftd2xx.so";
// Names another driver library to load instead (a USB stack of its own,
// say). It picks code to run in the host's process, so it is taken only as
// an absolute path to a regular file that no one but its owner may write.
constexpr char kDriverLibraryVariable[] = "QMX7K_DRIVER_LIBRARY";

// The library to load: the default name for the dlopen search, or the
// variable's path once it passed the checks. False, with the reason in
// `error`, when the variable is set but refused.
bool ChooseDriverLibrary(std::string& path, std::string& error) {
  const char* chosen = std::getenv(kDriverLibraryVariable);
  if (chosen == nullptr || *chosen == '\0') {
    path = kDriverLibrary;
    return true;
  }
  const std::string named = std::string(kDriverLibraryVariable) + "=" + chosen;
  struct stat st {};
  if (chosen[0] != '/') {
    error = named + " is not an absolute path";
  } else if (stat(chosen, &st) != 0) {
    error = named + " does not exist";
  } else if (!S_ISREG(st.st_mode)) {
    error = named + " is not a regular file";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    error = named + " is writable by group or others";
  } else {
    path = chosen;
    return true;
  }
  return false;
}

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The deadline of the tick whose callback runs on this thread, else 0.
thread_local uint64_t t_tickDeadlineNs = 0;

// One thread per timer; deadlines are absolute so the period never drifts,
// and a late tick is followed by the next one on schedule, not a burst.
// The state is shared with the thread, which may outlive this object when
// the timer is killed from its own callback or given up on.
class TimerThread {
 public:
  TimerThread(uint32_t id, uint32_t periodMs, TimerCallback cb, void* ctx)
      : shared_(std::make_shared<Shared>()),
        thread_(&TimerThread::Run, shared_, id, periodMs, cb, ctx) {}

  // Stops the timer and waits up to `maxWait` for its thread to end (a
  // sleeping thread ends at its next deadline, within one period). False,
  // with the thread left to itself, when a tick is still running then.
  bool Finish(std::chrono::milliseconds maxWait) {
    shared_->stop = true;
    // A timer killed from its own callback cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return true;
    }
    std::unique_lock<std::mutex> lock(shared_->mutex);
    const bool ended = shared_->ended.wait_for(lock, maxWait, [&] { return shared_->finished; });
    lock.unlock();
    if (ended)
      thread_.join();
    else
      thread_.detach();
    return ended;
  }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
  };

  // Real-time where the process may, so ticks are not kept waiting behind
  // busy normal threads. Priority 10 stays below the kernel's threaded
  // interrupts (50) and any real-time work the host may have of its own.
  // A thread that inherited a higher real-time priority keeps it; without
  // the permission (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) it keeps the policy
  // it was created with.
  static void RaisePriority() {
    constexpr int kPriority = 10;
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    if ((policy != SCHED_FIFO && policy != SCHED_RR) || param.sched_priority < kPriority) {
      param.sched_priority = kPriority;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    // Real-time threads have no timer slack; for a normal one the default
    // 50 us would only add lateness to every tick.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }

  static void Run(std::shared_ptr<Shared> shared, uint32_t id, uint32_t periodMs, TimerCallback cb,
                  void* ctx) {
    RaisePriority();
    const uint64_t period = static_cast<uint64_t>(periodMs) * 1000000u;
    uint64_t next = MonotonicNs() + period;
    while (!shared->stop) {
      timespec ts{static_cast<time_t>(next / 1000000000u), static_cast<long>(next % 1000000000u)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      if (shared->stop) break;
      t_tickDeadlineNs = next;
      cb(id, ctx);
      t_tickDeadlineNs = 0;
      next += period;
      const uint64_t now = MonotonicNs();
      if (next < now) next = now + period - (now - next) % period;  // skip missed ticks
    }
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->finished = true;
    }
    shared->ended.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

constexpr std::chrono::milliseconds kForever{std::chrono::hours(24 * 365)};
// How long a module unloading at exit waits for each timer thread.
constexpr std::chrono::milliseconds kExitWait{100};

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform() {
    if (auto fn = reinterpret_cast<QmxSystemHooksFn>(dlsym(RTLD_DEFAULT, kQmxSystemHooksSymbol))) {
      const QmxSystemHookTable* table = fn();
      if (table && table->version == kQmxSystemHooksVersion) hooks_ = table;
    }
  }
  ~LinuxPlatform() override {
    std::map<uint32_t, std::unique_ptr<TimerThread>> timers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timers.swap(timers_);
    }
    // At exit a tick may be stuck in a driver call: bounded, then left.
    for (auto& [id, t] : timers) t->Finish(kExitWait);
    CloseDebugFile();
  }

  uint32_t StartPeriodicTimer(uint32_t periodMs, TimerCallback cb, void* ctx) override {
    if (hooks_) return hooks_->startPeriodicTimer(periodMs, cb, ctx);
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t id = ++lastId_ == 0 ? ++lastId_ : lastId_;
    timers_[id] = std::make_unique<TimerThread>(id, periodMs, cb, ctx);
    return id;
  }

  void KillTimer(uint32_t id) override { Kill(id, kForever); }

  bool KillTimerWithin(uint32_t id, uint32_t maxWaitMs) override {
    return Kill(id, std::chrono::milliseconds(maxWaitMs));
  }

  uint32_t TickCount() override {
    if (hooks_) return hooks_->tickCount();
    return static_cast<uint32_t>(MonotonicNs() / 1000000u);
  }

  uint64_t TickDeadlineNs() override { return hooks_ ? 0 : t_tickDeadlineNs; }

  void Sleep(uint32_t ms) override {
    if (hooks_) return hooks_->sleep(ms);
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == EINTR) {
    }
  }

  bool CurrentDirectory(char* buffer, uint32_t size) override {
    return size > 0 && getcwd(buffer, size) != nullptr;
  }

  std::string ModuleTitle() override {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&SystemPlatform), &info) || !info.dli_fname) return {};
    std::string name = info.dli_fname;
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
  }

  void AppendMenuItem(uint32_t window, int position, int32_t id, const char* text) override {
    if (hooks_ && hooks_->appendMenuItem) hooks_->appendMenuItem(window, position, id, text);
  }

  void OpenDebugFile(const char* name) override {
    CloseDebugFile();
    debugFd_ = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }

  void CloseDebugFile() override {
    if (debugFd_ >= 0) {
      fsync(debugFd_);
      close(debugFd_);
      debugFd_ = -1;
    }
  }

  bool LoadDriver(link::DriverApi& api, std::string& error) override {
    if (!library_) {
      std::string path;
      if (!ChooseDriverLibrary(path, error)) return false;
      library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      libraryName_ = path;
    }
    if (!library_) {
      error = libraryName_;
      return false;
    }
    struct Entry {
      const char* name;
      void** slot;
      bool required;
    };
    link::DriverApi found;
    const Entry entries[] = {
        {"FT_OpenEx", reinterpret_cast<void**>(&found.openEx), true},
        {"FT_CyclePort", reinterpret_cast<void**>(&found.cyclePort), false},
        {"FT_ResetPort", reinterpret_cast<void**>(&found.resetPort), false},
        {"FT_SetLatencyTimer", reinterpret_cast<void**>(&found.setLatencyTimer), true},
        {"FT_Write", reinterpret_cast<void**>(&found.write), true},
        {"FT_Read", reinterpret_cast<void**>(&found.read), true},
        {"FT_GetStatus", reinterpret_cast<void**>(&found.getStatus), true},
        {"FT_Purge", reinterpret_cast<void**>(&found.purge), true},
        {"FT_Close", reinterpret_cast<void**>(&found.close), true},
    };
    for (const Entry& e : entries) {
      *e.slot = dlsym(library_, e.name);
      if (!*e.slot && e.required) {
        error = libraryName_ + " lacks " + e.name;
        return false;
      }
    }
    api = found;
    return true;
  }

  std::unique_ptr<settings::XmlDocument> CreateXmlDocument() override {
    return CreatePugiXmlDocument();
  }

  bool HostProfileByPath() override { return true; }

  int32_t ReadProfileInt(const std::string& path, const char* section, const char* key,
                         int32_t defaultValue) override {
    std::string text;
    if (ReadWholeFile(path, text) != FileRead::kRead) return defaultValue;
    return settings::ini::ReadInt(text, section, key, defaultValue);
  }

  bool WriteProfileString(const std::string& path, const char* section, const char* key,
                          const char* value) override {
    std::string text;
    // A file that exists but cannot be read is not replaced by a fresh one.
    if (ReadWholeFile(path, text) == FileRead::kFailed) return false;
    return ReplaceFileContents(path, settings::ini::SetValue(text, section, key, value));
  }

 private:
  bool Kill(uint32_t id, std::chrono::milliseconds maxWait) {
    if (hooks_) {
      hooks_->killTimer(id);
      return true;
    }
    std::unique_ptr<TimerThread> timer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = timers_.find(id);
      if (it == timers_.end()) return true;
      timer = std::move(it->second);
      timers_.erase(it);
    }
    // A thread given up on keeps only its own share of the state.
    return timer->Finish(maxWait);
  }

  const QmxSystemHookTable* hooks_ = nullptr;
  std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<TimerThread>> timers_;
  uint32_t lastId_ = 0;
  int debugFd_ = -1;
  void* library_ = nullptr;
  std::string libraryName_;  // as loaded: the default name or the variable's path
};

}  // namespace

Platform& SystemPlatform() {
  static LinuxPlatform platform;
  return platform;
}

}  // namespace qmx::platform
