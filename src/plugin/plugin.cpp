// Lifecycle and control cycle. The cycle reads top to bottom in the order
// of its steps: reconnect, status, inputs, outputs, axis rates, streaming,
// sequence.
#include "plugin/plugin.h"

#include <cstring>

#include "host/host_string.h"
#include "link/device.h"
#include "link/messages.h"
#include "motion/motion.h"
#include "platform/platform.h"
#include "settings/host_profile.h"
#include "settings/stored_settings.h"
#include "signals/signals.h"
#include "ui/diagnostics.h"

namespace qmx {

namespace f = host::field;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
constexpr char kDebugFileName[] = " CNC Debug2.txt";
constexpr int kMenuPosition = 6;
}  // namespace

Plugin::Plugin(platform::Platform& platform) : core_(platform) {}

Plugin::~Plugin() {
  // A host that unloads without StopPlug must not leave a timer calling
  // into freed memory; after a StopPlug there is nothing left to stop.
  // At process exit the OS may have ended the timer thread mid-cycle,
  // leaving the lock held or a cycle marked busy for good: so the wait for
  // a running cycle is bounded, and after it nothing is tried.
  core_.stopRequested = true;  // a cycle in a reconnect wait leaves it
  for (int attempt = 0; attempt < kUnloadWaitMs; ++attempt) {
    bool running = false;
    {
      std::unique_lock<std::recursive_mutex> lock(core_.lock, std::try_to_lock);
      if (lock.owns_lock() && !core_.cycleBusy) {
        running = core_.timerRunning || core_.device != nullptr;
        lock.unlock();
        if (running) StopPlug();
        return;
      }
    }
    core_.platform.Sleep(1);
  }
}

char* Plugin::SetProName(char* name) {
  Lock lock(core_.lock);
  // Copied before the host's string is released below.
  core_.settings.profilePath = name ? name : "";
  {
    settings::CHostProfile profile(core_);
    const std::string cardTitle = settings::LoadSettings(profile, core_.settings);
    pluginName_ = core_.platform.ModuleTitle() + cardTitle;
  }  // saves the profile
  host::ReleaseHostString(name);
  return pluginName_.data();
}

bool Plugin::InitControl(void* motion, void* settings, void* planner, void* view) {
  Lock lock(core_.lock);
  core_.host.Attach(motion, settings, planner, view);
  core_.timerRunning = false;
  core_.updateFlag = false;
  core_.host.Set(f::viewResetFlag, 0);
  core_.menuCommandId = core_.callbacks.GetMenuRange(host::code::kMenuIdCount);
  return true;
}

void Plugin::PostInitControl() {
  std::unique_lock<std::recursive_mutex> lock(core_.lock);
  core_.stopRequested = false;
  std::string error;
  core_.driverLoaded = core_.platform.LoadDriver(core_.driver, error);
  if (!core_.driverLoaded) {
    PostHostMessage(core_, std::string(msg::kDriverMissing) + error);
  } else {
    // The device becomes current only once the start-up exchange is over,
    // so a tick that comes early cannot use the card at the same time.
    auto device = std::make_unique<CTevraK720Win>(core_);
    if (device->StartUp(kStartUpConnectWaitMs)) {
      core_.device = std::move(device);
      core_.cardConnected = false;  // the first cycle connects again
    } else {
      PostHostMessage(core_, msg::kNoCardAtStartup);
    }
  }
  AddMenuEntry();
  core_.platform.OpenDebugFile(kDebugFileName);
  settings::ReadSettingsFile(core_);
}

void Plugin::AddMenuEntry() {
  uint8_t* window = core_.host.Get(f::mainWindow);
  if (!window) return;
  uint32_t handle = 0;
  std::memcpy(&handle, window + f::kMainWindowHandleOffset, sizeof handle);
  core_.platform.AppendMenuItem(handle, kMenuPosition, core_.menuCommandId, msg::kMenuEntry);
}

void Plugin::Update() {
  Lock lock(core_.lock);
  core_.updateFlag = true;
  if (core_.timerRunning || core_.stopRequested) return;
  const uint32_t id = core_.platform.StartPeriodicTimer(kTimerPeriodMs, &Plugin::OnTimer, this);
  if (id == 0) return;  // no timer now; the next Update tries again
  core_.timerId = id;
  core_.timerRunning = true;
}

void Plugin::OnTimer(uint32_t timerId, void* self) {
  static_cast<Plugin*>(self)->TimerTick(timerId);
}

void Plugin::TimerTick(uint32_t timerId) {
  Lock lock(core_.lock);
  if (core_.stopRequested) return;
  if (core_.ticksSinceUpdate < INT32_MAX) ++core_.ticksSinceUpdate;
  if (core_.ticksSinceUpdate > kWatchdogTicks && !core_.updateFlag) {
    core_.platform.KillTimer(timerId);
    core_.timerRunning = false;
    return;
  }
  if (core_.updateFlag) {
    core_.updateFlag = false;
    core_.ticksSinceUpdate = 0;
    core_.timerRunning = true;
  }
  if (core_.device && !core_.cycleBusy) {
    core_.cycleBusy = true;
    RunCycle();
    core_.cycleBusy = false;
  }
}

void Plugin::RunCycle() {
  CTevraK720Win& dev = *core_.device;
  if (!core_.cardConnected) {
    dev.Connect();
    return;
  }
  dev.PollStatus();
  UpdateInputs(core_);
  UpdateOutputs(core_);
  if (++core_.rateTick >= 2) {
    UpdateAxisRates(core_);
    core_.rateTick = 0;
  }
  if (dev.motionState == state::kIdle) StreamTrajectory(core_);
  StepSequence(core_);
}

void Plugin::StopPlug() {
  settings::CHostProfile profile(core_);  // released last, saving the profile
  uint32_t timer = 0;
  bool running = false;
  {
    Lock lock(core_.lock);
    core_.stopRequested = true;
    timer = core_.timerId;
    running = core_.timerRunning;
    core_.timerRunning = false;
  }
  // Killed outside the lock: a tick waiting for it must be able to finish.
  if (running) core_.platform.KillTimer(timer);
  // A cycle may still sit in a reconnect wait; it leaves at its next retry.
  for (;;) {
    {
      Lock lock(core_.lock);
      if (!core_.cycleBusy) break;
    }
    core_.platform.Sleep(1);
  }
  Lock lock(core_.lock);
  if (core_.device) {
    if (core_.cardConnected) core_.device->CloseLink();
    core_.device.reset();
  }
  core_.cardConnected = false;
  core_.platform.CloseDebugFile();
}

void Plugin::Config() {
  settings::CHostProfile profile(core_);
}

void Plugin::Notify(int32_t id) {
  {
    Lock lock(core_.lock);
    if (id != core_.menuCommandId) {
      if (id == 3 || id == 4 || id == 5) NotifySpindle(core_, id);
      return;
    }
    // One dialog at a time: it has no parent, so the host's menu stays
    // usable while it is open.
    if (dialogOpen_) return;
    dialogOpen_ = true;
  }
  // The modal run holds no lock, so control cycles go on meanwhile; the
  // dialog takes the lock only for its refresh. The Linux platform shows
  // no dialog and returns at once.
  {
    ui::CMyVoConfig dialog(core_);
    core_.platform.RunDiagnosticsDialog(dialog);
  }
  Lock lock(core_.lock);
  dialogOpen_ = false;
}

void Plugin::Reset() {
  Lock lock(core_.lock);
  qmx::Reset(core_);
}

void Plugin::Home(int16_t axis) {
  Lock lock(core_.lock);
  if (core_.cardConnected) StartHoming(core_, axis);
}

void Plugin::JogOn(int32_t axis, int32_t direction, double speed) {
  Lock lock(core_.lock);
  qmx::JogOn(core_, axis, direction, speed);
}

void Plugin::JogOff(int32_t axis) {
  Lock lock(core_.lock);
  qmx::JogOff(core_, axis);
}

void Plugin::Probe() {
  Lock lock(core_.lock);
  qmx::Probe(core_);
}

void Plugin::Purge(int32_t) {}

void Plugin::DoDwell(double time) {
  Lock lock(core_.lock);
  qmx::DoDwell(core_, time);
}

}  // namespace qmx
