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
using crossing::Holder;
using Held = crossing::CycleState::Held;

namespace {
constexpr char kDebugFileName[] = " CNC Debug2.txt";
constexpr int kMenuPosition = 6;

// Start-up claims the cycle as a control cycle does, for the length of
// the call. In the host's order of calls no cycle runs then; a host that
// started the timer early has it stopped, within a bounded wait, and a
// cycle that still runs then makes the start-up give up.
class Claim {
 public:
  Claim(Core& core, uint32_t maxWaitMs) : core_(core), owned_(core.lifecycle.TryOwn()) {
    if (owned_) return;
    uint32_t timer = 0;
    if (core_.timer.Take(timer)) core_.platform.KillTimerWithin(timer, maxWaitMs);
    owned_ = core_.lifecycle.TryOwn();
  }
  ~Claim() {
    if (owned_) core_.lifecycle.Disown();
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
  Held held(core_.cycle, Holder::kHost);
  StoreCallback(core_.callbacks, which, function);
}

char* Plugin::SetProName(char* name) {
  // Copied before the host's string is released, whatever happens below.
  struct Release {
    char* name;
    ~Release() { host::ReleaseHostString(name); }
  } release{name};
  core_.profilePath.Set(name ? name : "");
  StoredSettings loaded;
  std::string cardTitle;
  {
    settings::CHostProfile profile(core_.platform, core_.profilePath.Get());
    cardTitle = settings::LoadSettings(profile, loaded);
  }  // saves the profile
  {
    Held held(core_.cycle, Holder::kHost);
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
  if (core_.timer.Take(timer)) core_.platform.KillTimerWithin(timer, 0);
  {
    std::lock_guard<std::mutex> guard(core_.timer.lock);
    core_.timer.updateFlag = false;
    core_.timer.ticksSinceUpdate = 0;
  }
  Held held(core_.cycle, Holder::kHost);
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
  Held held(core_.cycle, Holder::kHost);
  core_.lifecycle.stopRequested = false;
  core_.lifecycle.releaseWanted = false;
  std::string error;
  core_.link.driverLoaded = core_.platform.LoadDriver(core_.link.driver, error);
  if (!core_.link.driverLoaded) {
    PostHostMessage(core_.link, std::string(msg::kDriverMissing) + error);
  } else {
    // The device becomes current only once the start-up exchange is over,
    // so a tick that comes early cannot use the card at the same time.
    auto device = std::make_unique<CTevraK720Win>(core_.link);
    if (device->StartUp(kStartUpConnectWaitMs)) {
      core_.TakeDevice(std::move(device));
      core_.link.cardConnected = false;  // the first cycle connects again
    } else {
      PostHostMessage(core_.link, msg::kNoCardAtStartup);
    }
  }
  AddMenuEntry();
  core_.platform.OpenDebugFile(kDebugFileName);
  core_.settings.mpgOperationMode = settings::ReadSettingsFile(core_.platform);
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
    Held held(core_.cycle, Holder::kHost, false);
    host::AssignHostString(core_.host.Address(f::hostMessage), text);
  }
  std::lock_guard<std::mutex> guard(core_.timer.lock);
  core_.timer.updateFlag = true;
  if (core_.timer.timerRunning || core_.lifecycle.stopRequested) return;
  const uint32_t id = core_.platform.StartPeriodicTimer(kTimerPeriodMs, &Plugin::OnTimer, this);
  if (id == 0) return;  // no timer now; the next Update tries again
  core_.timer.timerId = id;
  core_.timer.timerRunning = true;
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
  if (core_.lifecycle.stopRequested) return;
  {
    std::lock_guard<std::mutex> guard(core_.timer.lock);
    if (core_.timer.ticksSinceUpdate < INT32_MAX) ++core_.timer.ticksSinceUpdate;
    if (core_.timer.ticksSinceUpdate > kWatchdogTicks && !core_.timer.updateFlag) {
      core_.platform.KillTimer(timerId);  // from its own tick: no wait
      core_.timer.timerRunning = false;
      return;
    }
    if (core_.timer.updateFlag) {
      core_.timer.updateFlag = false;
      core_.timer.ticksSinceUpdate = 0;
      core_.timer.timerRunning = true;
    }
  }
  if (!core_.lifecycle.TryOwn()) return;  // a cycle still runs, or start-up or shutdown
  {
    struct Done {
      Core& core;
      ~Done() { core.lifecycle.Disown(); }
    } done{core_};
    Held held(core_.cycle, Holder::kCycle);
    if (core_.link.device) RunCycle();
    core_.PublishView();
  }
  // StopPlug came while this cycle was inside a driver call.
  if (core_.lifecycle.releaseWanted) ReleaseIfWanted(Holder::kCycle);
}

void Plugin::RunCycle() {
  CTevraK720Win& dev = *core_.link.device;
  if (!core_.link.cardConnected) {
    EndHomingOnLinkLoss(core_.motion);
    dev.Connect();
    return;
  }
  // StopPlug may come while a step waits in a driver call: then nothing
  // more goes to the card but the stop packet.
  const auto stopping = [this] { return core_.lifecycle.stopRequested.load(); };
  SendProbeStart(core_.motion);
  dev.PollStatus();
  if (stopping()) return;
  UpdateInputs(core_.signals, core_.motion.state.limitsSuppressed);
  UpdateOutputs(core_.signals, core_.motion.state.sequenceModeBits);
  if (++core_.rateTick >= 2) {
    UpdateAxisRates(core_.link);
    core_.rateTick = 0;
  }
  if (stopping()) return;
  if (core_.motion.state.motionState == state::kIdle) StreamTrajectory(core_.motion);
  if (stopping()) return;
  StepSequence(core_.motion);
}

void Plugin::StopPlug() {
  settings::CHostProfile profile(core_.platform,
                                 core_.profilePath.Get());  // released last, saving the profile
  core_.lifecycle.stopRequested = true;
  core_.lifecycle.releaseWanted = true;
  uint32_t timer = 0;
  // A tick inside a driver call is waited for only so long: the host's
  // thread must not hang on a card that stopped reading. That tick then
  // releases the card itself when the call returns.
  if (core_.timer.Take(timer)) core_.platform.KillTimerWithin(timer, kStopWaitMs);
  ReleaseIfWanted(Holder::kHost);
  // No Update follows: what the cycles said last is shown now.
  std::string text;
  if (core_.messages.Last(text)) {
    Held held(core_.cycle, Holder::kHost, false);
    host::AssignHostString(core_.host.Address(f::hostMessage), text);
  }
}

void Plugin::ReleaseIfWanted(Holder who) {
  if (!core_.lifecycle.TryOwn()) return;  // whoever is in progress releases it when done
  struct Done {
    Core& core;
    ~Done() { core.lifecycle.Disown(); }
  } done{core_};
  if (!core_.lifecycle.releaseWanted.exchange(false)) return;
  Held held(core_.cycle, who);
  ReleaseCard();
  core_.PublishView();
}

bool Plugin::Unload() {
  // At process exit the system has ended the timer's thread, perhaps in
  // the middle of a cycle: the cycle state may be owned for good and the
  // driver half gone. Nothing is touched then.
  if (core_.platform.ProcessExiting()) return false;
  core_.lifecycle.stopRequested = true;  // a cycle in a reconnect wait leaves it
  // Under the system's loader lock nothing may wait for a thread or call
  // the driver: a tick still running keeps everything, and the card is
  // left to the driver.
  const bool loaderLock = core_.platform.UnloadingModule();
  uint32_t timer = 0;
  if (core_.timer.Take(timer) &&
      !core_.platform.KillTimerWithin(timer, loaderLock ? 0 : kUnloadWaitMs))
    return false;
  // A platform whose kill does not wait may still be inside a cycle.
  if (!core_.lifecycle.TryOwn()) return false;
  {
    Held held(core_.cycle, Holder::kHost);
    ReleaseCard(!loaderLock);
  }
  core_.lifecycle.Disown();
  return true;
}

void Plugin::ReleaseCard(bool talkToCard) {
  if (core_.link.device) {
    if (core_.link.cardConnected && talkToCard) {
      uint32_t timer = 0;
      if (core_.timer.Take(timer)) core_.platform.KillTimer(timer);
      core_.link.device->CloseLink();
    }
    core_.link.device.reset();
  }
  core_.link.cardConnected = false;
  core_.platform.CloseDebugFile();
}

void Plugin::Config() {
  settings::CHostProfile profile(core_.platform, core_.profilePath.Get());
}

void Plugin::Notify(int32_t id) {
  if (id != core_.menuCommandId) {
    if (id == 3 || id == 4 || id == 5) {
      Held held(core_.cycle, Holder::kHost);
      NotifySpindle(core_.signals, id);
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
  ui::CMyVoConfig dialog(core_.view, core_);
  core_.platform.RunDiagnosticsDialog(dialog);
}

void Plugin::Reset() {
  Held held(core_.cycle, Holder::kHost);
  core_.Reset();
}

void Plugin::Home(int16_t axis) {
  Held held(core_.cycle, Holder::kHost);
  if (core_.link.cardConnected) StartHoming(core_.motion, axis);
}

void Plugin::JogOn(int32_t axis, int32_t direction, double speed) {
  Held held(core_.cycle, Holder::kHost);
  qmx::JogOn(core_.motion, axis, direction, speed);
}

void Plugin::JogOff(int32_t axis) {
  Held held(core_.cycle, Holder::kHost);
  qmx::JogOff(core_.motion, axis);
}

void Plugin::Probe() {
  Held held(core_.cycle, Holder::kHost);
  qmx::Probe(core_.motion);
}

void Plugin::Purge(int32_t) {}

void Plugin::DoDwell(double time) {
  Held held(core_.cycle, Holder::kHost);
  qmx::DoDwell(core_.motion, time);
}

}  // namespace qmx
