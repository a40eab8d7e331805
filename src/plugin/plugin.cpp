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

// Start-up claims the cycle as a control cycle does, for the length of
// the call. In the host's order of calls no cycle runs then; a host that
// started the timer early has it stopped, within a bounded wait, and a
// cycle that still runs then makes the start-up give up.
class Claim {
 public:
  Claim(Core& core, uint32_t maxWaitMs) : core_(core), owned_(core.TryOwn()) {
    if (owned_) return;
    uint32_t timer = 0;
    if (core_.TakeTimer(timer)) core_.platform.KillTimerWithin(timer, maxWaitMs);
    owned_ = core_.TryOwn();
  }
  ~Claim() {
    if (owned_) core_.Disown();
  }
  bool owned() const { return owned_; }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  Core& core_;
  bool owned_;
};

template <typename Fn>
Fn As(Plugin::AnyFunction f) {
  return reinterpret_cast<Fn>(f);
}

void StoreCallback(host::HostCallbacks& c, Plugin::Callback which, Plugin::AnyFunction fn) {
  using C = Plugin::Callback;
  switch (which) {
    case C::kGetDro:
      c.getDro = As<host::GetDroFn>(fn);
      break;
    case C::kSetDro:
      c.setDro = As<host::SetDroFn>(fn);
      break;
    case C::kGetLed:
      c.getLed = As<host::GetLedFn>(fn);
      break;
    case C::kSetLed:
      c.setLed = As<host::SetLedFn>(fn);
      break;
    case C::kDoButton:
      c.doButton = As<host::DoButtonFn>(fn);
      break;
    case C::kCode:
      c.code = As<host::CodeFn>(fn);
      break;
    case C::kMenuRange:
      c.getMenuRange = As<host::MenuFn>(fn);
      break;
  }
}
}  // namespace

Plugin::Plugin(platform::Platform& platform) : core_(platform) {}

// A host that unloads without StopPlug must not leave a timer calling into
// freed memory; the exported functions' instance goes through Unload
// itself and is destroyed only when it succeeded.
Plugin::~Plugin() {
  Unload();
}

void Plugin::SetCallback(Callback which, AnyFunction function) {
  Core::Held held(core_, Core::Holder::kHost);
  StoreCallback(core_.callbacks, which, function);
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
    Core::Held held(core_, Core::Holder::kHost);
    core_.settings = loaded;
    core_.PublishView();
  }
  pluginName_ = core_.platform.ModuleTitle() + cardTitle;
  return pluginName_.data();
}

bool Plugin::InitControl(void* motion, void* settings, void* planner, void* view) {
  // Initialised again: the old timer goes, so that Update starts the only
  // one. A tick of it still running ends on its own.
  uint32_t timer = 0;
  if (core_.TakeTimer(timer)) core_.platform.KillTimerWithin(timer, 0);
  {
    std::lock_guard<std::mutex> guard(core_.timerLock);
    core_.updateFlag = false;
    core_.ticksSinceUpdate = 0;
  }
  Core::Held held(core_, Core::Holder::kHost);
  core_.host.Attach(motion, settings, planner, view);
  core_.host.Set(f::viewResetFlag, 0);
  core_.menuCommandId = core_.callbacks.GetMenuRange(host::code::kMenuIdCount);
  return true;
}

void Plugin::PostInitControl() {
  // Start-up talks to the card on the host's thread while no cycle runs:
  // the host calls Update only once this has returned.
  Claim claim(core_, kUnloadWaitMs);
  if (!claim.owned()) return;
  Core::Held held(core_, Core::Holder::kHost);
  core_.stopRequested = false;
  core_.releaseWanted = false;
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
  // The host's message string is assigned here, on the host's thread:
  // one text a cycle queued, unless one an entry point posted has not yet
  // been seen by an Update.
  std::string text;
  if (core_.messages.Next(text)) {
    Core::Held held(core_, Core::Holder::kHost, false);
    host::AssignHostString(core_.host.Address(f::hostMessage), text);
  }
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
  {
    struct Done {
      Core& core;
      ~Done() { core.Disown(); }
    } done{core_};
    Core::Held held(core_, Core::Holder::kCycle);
    if (core_.device) RunCycle();
    core_.PublishView();
  }
  // StopPlug came while this cycle was inside a driver call.
  if (core_.releaseWanted) ReleaseIfWanted(Core::Holder::kCycle);
}

void Plugin::RunCycle() {
  CTevraK720Win& dev = *core_.device;
  if (!core_.cardConnected) {
    EndHomingOnLinkLoss(core_);
    dev.Connect();
    return;
  }
  // StopPlug may come while a step waits in a driver call: then nothing
  // more goes to the card but the stop packet.
  const auto stopping = [this] { return core_.stopRequested.load(); };
  SendProbeStart(core_);
  dev.PollStatus();
  if (stopping()) return;
  UpdateInputs(core_);
  UpdateOutputs(core_);
  if (++core_.rateTick >= 2) {
    UpdateAxisRates(core_);
    core_.rateTick = 0;
  }
  if (stopping()) return;
  if (dev.motionState == state::kIdle) StreamTrajectory(core_);
  if (stopping()) return;
  StepSequence(core_);
}

void Plugin::StopPlug() {
  settings::CHostProfile profile(core_);  // released last, saving the profile
  core_.stopRequested = true;
  core_.releaseWanted = true;
  uint32_t timer = 0;
  // A tick inside a driver call is waited for only so long: the host's
  // thread must not hang on a card that stopped reading. That tick then
  // releases the card itself when the call returns.
  if (core_.TakeTimer(timer)) core_.platform.KillTimerWithin(timer, kStopWaitMs);
  ReleaseIfWanted(Core::Holder::kHost);
  // No Update follows: what the cycles said last is shown now.
  std::string text;
  if (core_.messages.Last(text)) {
    Core::Held held(core_, Core::Holder::kHost, false);
    host::AssignHostString(core_.host.Address(f::hostMessage), text);
  }
}

void Plugin::ReleaseIfWanted(Core::Holder who) {
  if (!core_.TryOwn()) return;  // whoever is in progress releases it when done
  struct Done {
    Core& core;
    ~Done() { core.Disown(); }
  } done{core_};
  if (!core_.releaseWanted.exchange(false)) return;
  Core::Held held(core_, who);
  ReleaseCard();
  core_.PublishView();
}

bool Plugin::Unload() {
  // At process exit the system has ended the timer's thread, perhaps in
  // the middle of a cycle: the cycle state may be owned for good and the
  // driver half gone. Nothing is touched then.
  if (core_.platform.ProcessExiting()) return false;
  core_.stopRequested = true;  // a cycle in a reconnect wait leaves it
  // Under the system's loader lock nothing may wait for a thread or call
  // the driver: a tick still running keeps everything, and the card is
  // left to the driver.
  const bool loaderLock = core_.platform.UnloadingModule();
  uint32_t timer = 0;
  if (core_.TakeTimer(timer) &&
      !core_.platform.KillTimerWithin(timer, loaderLock ? 0 : kUnloadWaitMs))
    return false;
  // A platform whose kill does not wait may still be inside a cycle.
  if (!core_.TryOwn()) return false;
  {
    Core::Held held(core_, Core::Holder::kHost);
    ReleaseCard(!loaderLock);
  }
  core_.Disown();
  return true;
}

void Plugin::ReleaseCard(bool talkToCard) {
  if (core_.device) {
    if (core_.cardConnected && talkToCard) core_.device->CloseLink();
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
      Core::Held held(core_, Core::Holder::kHost);
      NotifySpindle(core_, id);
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
  // The modal run holds nothing, so control cycles go on meanwhile; the
  // dialog reads the view the cycles publish. The Linux platform shows no
  // dialog and returns at once.
  ui::CMyVoConfig dialog(core_);
  core_.platform.RunDiagnosticsDialog(dialog);
}

void Plugin::Reset() {
  Core::Held held(core_, Core::Holder::kHost);
  qmx::Reset(core_);
}

void Plugin::Home(int16_t axis) {
  Core::Held held(core_, Core::Holder::kHost);
  if (core_.cardConnected) StartHoming(core_, axis);
}

void Plugin::JogOn(int32_t axis, int32_t direction, double speed) {
  Core::Held held(core_, Core::Holder::kHost);
  qmx::JogOn(core_, axis, direction, speed);
}

void Plugin::JogOff(int32_t axis) {
  Core::Held held(core_, Core::Holder::kHost);
  qmx::JogOff(core_, axis);
}

void Plugin::Probe() {
  Core::Held held(core_, Core::Holder::kHost);
  qmx::Probe(core_);
}

void Plugin::Purge(int32_t) {}

void Plugin::DoDwell(double time) {
  Core::Held held(core_, Core::Holder::kHost);
  qmx::DoDwell(core_, time);
}

}  // namespace qmx
