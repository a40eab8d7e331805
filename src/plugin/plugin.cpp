// Lifecycle and control cycle. The cycle reads top to bottom in the order
// of its steps: reconnect, status, inputs, outputs, axis rates, streaming,
// sequence.
#include "plugin/plugin.h"

#include <cstring>
#include <utility>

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

namespace {
constexpr char kDebugFileName[] = " CNC Debug2.txt";
constexpr int kMenuPosition = 6;

// Start-up and shutdown own the cycle state as a cycle does, for the
// length of the call. In the host's order of calls no cycle runs then,
// except in StopPlug, which waits for the running one to end.
class Owner {
 public:
  explicit Owner(Core& core) : core_(core) {
    while (!core_.TryOwn()) core_.platform.Sleep(1);
    ApplyPostedRequests(core_);
  }
  ~Owner() { core_.Disown(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

 private:
  Core& core_;
};

Request Make(Request::Kind kind, int32_t axis = 0, int32_t direction = 0, double value = 0.0) {
  Request r;
  r.kind = kind;
  r.axis = axis;
  r.direction = direction;
  r.value = value;
  return r;
}
}  // namespace

Plugin::Plugin(platform::Platform& platform) : core_(platform) {}

// A host that unloads without StopPlug must not leave a timer calling into
// freed memory; the exported functions' instance goes through Unload
// itself and is destroyed only when it succeeded.
Plugin::~Plugin() {
  Unload();
}

void Plugin::SetCallback(Request::Callback which, Request::AnyFunction function) {
  Request r;
  r.kind = Request::Kind::kSetCallback;
  r.which = which;
  r.function = function;
  core_.requests.Post(r);
}

char* Plugin::SetProName(char* name) {
  // Copied before the host's string is released, whatever happens below.
  struct Release {
    char* name;
    ~Release() { host::ReleaseHostString(name); }
  } release{name};
  {
    std::lock_guard<std::mutex> guard(core_.profilePathLock);
    core_.profilePath = name ? name : "";
  }
  StoredSettings loaded;
  std::string cardTitle;
  {
    settings::CHostProfile profile(core_);
    cardTitle = settings::LoadSettings(profile, loaded);
  }  // saves the profile
  {
    Owner owner(core_);
    core_.settings = loaded;
    core_.PublishView();
  }
  pluginName_ = core_.platform.ModuleTitle() + cardTitle;
  return pluginName_.data();
}

bool Plugin::InitControl(void* motion, void* settings, void* planner, void* view) {
  {
    std::lock_guard<std::mutex> guard(core_.timerLock);
    core_.timerRunning = false;
    core_.updateFlag = false;
  }
  Owner owner(core_);
  core_.host.Attach(motion, settings, planner, view);
  core_.host.Set(f::viewResetFlag, 0);
  core_.menuCommandId = core_.callbacks.GetMenuRange(host::code::kMenuIdCount);
  return true;
}

void Plugin::PostInitControl() {
  // Start-up talks to the card on the host's thread while no cycle runs:
  // the host calls Update only once this has returned.
  Owner owner(core_);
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
  core_.PublishView();
}

void Plugin::AddMenuEntry() {
  uint8_t* window = core_.host.Get(f::mainWindow);
  if (!window) return;
  uint32_t handle = 0;
  std::memcpy(&handle, window + f::kMainWindowHandleOffset, sizeof handle);
  core_.platform.AppendMenuItem(handle, kMenuPosition, core_.menuCommandId, msg::kMenuEntry);
}

void Plugin::Update() {
  std::lock_guard<std::mutex> guard(core_.timerLock);
  core_.updateFlag = true;
  if (core_.timerRunning || core_.stopRequested) return;
  const uint32_t id = core_.platform.StartPeriodicTimer(kTimerPeriodMs, &Plugin::OnTimer, this);
  if (id == 0) return;  // no timer now; the next Update tries again
  core_.timerId = id;
  core_.timerRunning = true;
}

void Plugin::OnTimer(uint32_t timerId, void* self) {
  // Nothing may unwind into the system's timer thread. A cycle that
  // throws ends there; its ownership is given back on the way out, and the
  // next tick runs a cycle as usual.
  try {
    static_cast<Plugin*>(self)->TimerTick(timerId);
  } catch (...) {
  }
}

void Plugin::TimerTick(uint32_t timerId) {
  if (core_.stopRequested) return;
  {
    std::lock_guard<std::mutex> guard(core_.timerLock);
    if (core_.ticksSinceUpdate < INT32_MAX) ++core_.ticksSinceUpdate;
    if (core_.ticksSinceUpdate > kWatchdogTicks && !core_.updateFlag) {
      core_.platform.KillTimer(timerId);  // from its own tick: no wait
      core_.timerRunning = false;
      return;
    }
    if (core_.updateFlag) {
      core_.updateFlag = false;
      core_.ticksSinceUpdate = 0;
      core_.timerRunning = true;
    }
  }
  if (!core_.TryOwn()) return;  // a cycle still runs, or start-up or shutdown
  struct Done {
    Core& core;
    ~Done() { core.Disown(); }
  } done{core_};
  ApplyPostedRequests(core_);
  if (core_.device) RunCycle();
  core_.PublishView();
}

void Plugin::RunCycle() {
  CTevraK720Win& dev = *core_.device;
  if (!core_.cardConnected) {
    dev.Connect();
    return;
  }
  SendProbeStart(core_);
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
  core_.stopRequested = true;
  uint32_t timer = 0;
  // Killed before waiting: a tick must be able to finish.
  if (core_.TakeTimer(timer)) core_.platform.KillTimer(timer);
  // A cycle may still sit in a reconnect wait; it leaves at its next retry.
  Owner owner(core_);
  ReleaseCard();
  core_.PublishView();
}

bool Plugin::Unload() {
  // At process exit the system has ended the timer's thread, perhaps in
  // the middle of a cycle: the cycle state may be owned for good and the
  // driver half gone. Nothing is touched then.
  if (core_.platform.ProcessExiting()) return false;
  core_.stopRequested = true;  // a cycle in a reconnect wait leaves it
  uint32_t timer = 0;
  if (core_.TakeTimer(timer) && !core_.platform.KillTimerWithin(timer, kUnloadWaitMs)) return false;
  // A platform whose kill does not wait may still be inside a cycle.
  if (!core_.TryOwn()) return false;
  ReleaseCard();
  core_.Disown();
  return true;
}

void Plugin::ReleaseCard() {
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
  if (id != core_.menuCommandId) {
    if (id == 3 || id == 4 || id == 5) {
      Request r;
      r.kind = Request::Kind::kSpindle;
      r.axis = id;
      core_.requests.Post(r);
    }
    return;
  }
  // One dialog at a time: it has no parent, so the host's menu stays
  // usable while it is open.
  if (dialogOpen_.exchange(true)) return;
  struct Closed {
    std::atomic<bool>& open;
    ~Closed() { open = false; }
  } closed{dialogOpen_};
  // The modal run owns nothing, so control cycles go on meanwhile; the
  // dialog reads the view the cycles publish. The Linux platform shows no
  // dialog and returns at once.
  ui::CMyVoConfig dialog(core_);
  core_.platform.RunDiagnosticsDialog(dialog);
}

void Plugin::Reset() {
  core_.requests.Post(Make(Request::Kind::kReset));
}

void Plugin::Home(int16_t axis) {
  core_.requests.Post(Make(Request::Kind::kHome, axis));
}

void Plugin::JogOn(int32_t axis, int32_t direction, double speed) {
  core_.requests.Post(Make(Request::Kind::kJogOn, axis, direction, speed));
}

void Plugin::JogOff(int32_t axis) {
  core_.requests.Post(Make(Request::Kind::kJogOff, axis));
}

void Plugin::Probe() {
  core_.requests.Post(Make(Request::Kind::kProbe));
}

void Plugin::Purge(int32_t) {}

void Plugin::DoDwell(double time) {
  core_.requests.Post(Make(Request::Kind::kDwell, 0, 0, time));
}

}  // namespace qmx
