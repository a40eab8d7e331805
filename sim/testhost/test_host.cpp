// The test host's callbacks, system hooks, message string and time loop.
#include "testhost/test_host.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/system_hooks.h"
#include "testhost/world_link.h"

namespace qmx::testhost {

namespace f = host::field;

namespace {
TestHost* g_current = nullptr;

uint32_t HookStart(uint32_t period, void (*cb)(uint32_t, void*), void* ctx) {
  return g_current ? g_current->HookStartTimer(period, cb, ctx) : 0;
}
void HookKill(uint32_t id) {
  if (g_current) g_current->HookKillTimer(id);
}
uint32_t HookTicks() {
  return g_current ? g_current->HookTickCount() : world::TickCountMs();
}
void HookSleep(uint32_t ms) {
  if (g_current) g_current->HookSleep(ms);
}
void HookMenu(uint32_t window, int position, int32_t id, const char* text) {
  if (g_current) g_current->HookMenu(window, position, id, text);
}

const QmxSystemHookTable kHooks = {
    kQmxSystemHooksVersion, HookStart, HookKill, HookTicks, HookSleep, HookMenu};

double CbGetDro(int32_t code) {
  return g_current ? g_current->CallbackGetDro(code) : 0.0;
}
void CbSetDro(int32_t, double) {}
bool CbGetLed(int32_t code) {
  return g_current && g_current->CallbackGetLed(code);
}
void CbSetLed(int32_t, bool) {}
void CbDoButton(int32_t code) {
  if (g_current) g_current->CallbackDoButton(code);
}
void CbCode(const char*) {}
int32_t CbMenuRange(int32_t count) {
  return g_current ? g_current->CallbackMenuRange(count) : 0;
}
}  // namespace

}  // namespace qmx::testhost

// The system hooks a plug-in looks for in its host process.
extern "C" __attribute__((visibility("default"))) const QmxSystemHookTable* QmxSystemHooks() {
  return &qmx::testhost::kHooks;
}

namespace qmx::testhost {

TestHost* TestHost::Current() {
  return g_current;
}

TestHost::TestHost(const sim::WorldConfig& config, const std::string& pluginPath)
    : motion_(host::kMotionBlockSize),
      settings_(host::kSettingsBlockSize),
      planner_block_(host::kPlannerBlockSize),
      view_(host::kViewBlockSize),
      window_(64),
      timers_([] { return world::NowUs(); }) {
  if (g_current) throw std::logic_error("one TestHost at a time");
  world::Reset(config);
  blocks_.Attach(motion_.data(), settings_.data(), planner_block_.data(), view_.data());
  std::memcpy(window_.data() + f::kMainWindowHandleOffset, &kWindowHandle, sizeof kWindowHandle);
  blocks_.Set(f::mainWindow, window_.data());
  blocks_.Set(f::jogPercentBypass, &jogBypass_);
  blocks_.Set(f::jogAllowed, 1);
  blocks_.Set(f::jogRatePercent, 100.0);
  blocks_.Set(f::probeFeed, 5.0);
  for (int i = 0; i < 6; ++i) ConfigureAxis(i, AxisTuning{});
  char* message = strings_.Make("");
  std::atomic_ref<int32_t>(host::HeaderOf(message)->refs).fetch_add(1);  // the host's own view
  observed_ = message;
  blocks_.Set(f::hostMessage, message);
  g_current = this;
  try {
    module_ = std::make_unique<PluginModule>(pluginPath);
  } catch (...) {
    g_current = nullptr;
    throw;
  }
}

TestHost::~TestHost() {
  if (started_ && !stopped_) Stop();
  module_.reset();
  // Drop both references on the last message string.
  char* current = blocks_.Get(f::hostMessage);
  host::ReleaseHostString(observed_.load());
  host::ReleaseHostString(current);
  g_current = nullptr;
}

void TestHost::Start(const std::string& profilePath) {
  const PluginApi& p = api();
  p.SetGetDRO(CbGetDro);
  p.SetSetDRO(CbSetDro);
  p.SetGetLED(CbGetLed);
  p.SetSetLED(CbSetLed);
  p.SetDoButton(CbDoButton);
  p.SetCode(CbCode);
  p.SetGetMenuRange(CbMenuRange);
  if (const char* name = p.SetProName(strings_.Make(profilePath))) displayName_ = name;
  p.InitControl(motion_.data(), settings_.data(), planner_block_.data(), view_.data());
  p.PostInitControl();
  started_ = true;
  PollMessage();
  nextUpdateUs_ = NowUs();
}

void TestHost::Stop() {
  if (stopped_) return;
  stopped_ = true;
  api().StopPlug();
  PollMessage();
}

uint64_t TestHost::NowUs() const {
  return world::NowUs();
}

void TestHost::HostWork() {
  planner_.Fill(blocks_, ringLead);
  if (autoUpdate && started_ && !stopped_) api().Update();
  PollMessage();
}

void TestHost::QueueMove(const StepVector& target, double feed, double accel, int32_t tag,
                         bool exactStop) {
  if (planner_.Done() && blocks_.Get(f::trajReadIndex) == blocks_.Get(f::trajWriteIndex)) {
    StepVector here;
    for (int j = 0; j < 4; ++j) here[j] = blocks_.Get(f::axisStepPosition, j);
    planner_.SetPosition(here);
  }
  // The axes' tuning as it stands now, in steps.
  std::array<double, 4> velocity, acceleration;
  for (int j = 0; j < 4; ++j) {
    const double steps = std::fabs(blocks_.Get(f::stepsPerUnit, j));
    velocity[j] = steps * blocks_.Get(f::maxVelocity, j);
    acceleration[j] = steps * blocks_.Get(f::acceleration, j);
  }
  planner_.SetAxisLimits(velocity, acceleration);
  planner_.Queue({target, feed, accel, tag, exactStop});
}

bool TestHost::ActionDue() {
  return !schedule_.empty() && schedule_.begin()->first <= NowUs();
}

void TestHost::RunScheduled(bool poll) {
  for (;;) {
    if (scheduled_.load(std::memory_order_acquire) == 0) return;
    std::function<void()> action;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      auto it = schedule_.begin();
      if (it == schedule_.end() || it->first > NowUs()) return;
      action = std::move(it->second);
      schedule_.erase(it);
      scheduled_.store(schedule_.size(), std::memory_order_release);
      ++actionsRunning_;
    }
    action();
    if (poll) PollMessage();
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      --actionsRunning_;
    }
    scheduleChanged_.notify_all();
  }
}

void TestHost::RunFor(double ms) {
  const uint64_t end = NowUs() + static_cast<uint64_t>(ms * 1000.0);
  for (;;) {
    RunScheduled();
    uint64_t next = end;
    if (started_ && !stopped_) next = std::min(next, nextUpdateUs_);
    if (auto due = timers_.NextDueUs()) next = std::min(next, *due);
    if (scheduled_.load(std::memory_order_acquire) != 0) {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (!schedule_.empty()) next = std::min(next, schedule_.begin()->first);
    }
    if (next > end) break;
    if (timeCycles_ && worldWall_.Pick()) {
      const auto advanceStart = std::chrono::steady_clock::now();
      world::AdvanceToUs(next);
      worldWall_.Add(std::chrono::steady_clock::now() - advanceStart);
    } else {
      world::AdvanceToUs(next);
    }
    RunScheduled();
    if (started_ && !stopped_ && NowUs() >= nextUpdateUs_) {
      HostWork();
      nextUpdateUs_ = NowUs() + updatePeriodMs * 1000ull;
    }
    // While a tick runs, the message string is the timer thread's to read.
    timers_.RunDue(NowUs(), [this] { RunScheduled(false); });
    PollMessage();
    if (next == end && NowUs() >= end) break;
  }
  world::AdvanceToUs(end);
}

bool TestHost::RunUntil(const std::function<bool()>& done, double limitMs) {
  const double stepMs = 25.0;
  for (double t = 0; t < limitMs; t += stepMs) {
    if (done()) return true;
    RunFor(stepMs);
  }
  return done();
}

void TestHost::At(double atMs, std::function<void()> action) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  schedule_.emplace(static_cast<uint64_t>(atMs * 1000.0), std::move(action));
  scheduled_.store(schedule_.size(), std::memory_order_release);
}

void TestHost::PollMessage() {
  char* current = blocks_.Get(f::hostMessage);
  if (!current || current == observed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  current = blocks_.Get(f::hostMessage);
  if (!current || current == observed_.load(std::memory_order_relaxed)) return;
  messages_.push_back({NowMs(), std::string(current, host::HeaderOf(current)->dataLength)});
  // Holding a reference makes the plug-in's next post allocate a new
  // string, so every post between two polls' worth shows up.
  host::ReleaseHostString(observed_.load(std::memory_order_relaxed));
  std::atomic_ref<int32_t>(host::HeaderOf(current)->refs).fetch_add(1);
  observed_.store(current, std::memory_order_release);
}

void TestHost::SetLed(int32_t code, bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  leds_[code] = on;
}
void TestHost::SetDro(int32_t code, double value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  dros_[code] = value;
}
bool TestHost::Led(int32_t code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = leds_.find(code);
  return it != leds_.end() && it->second;
}
double TestHost::Dro(int32_t code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = dros_.find(code);
  return it == dros_.end() ? 0.0 : it->second;
}
std::vector<int32_t> TestHost::Buttons() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return buttons_;
}
void TestHost::ClearButtons() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  buttons_.clear();
}
std::vector<HostMessage> TestHost::Messages() {
  PollMessage();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return messages_;
}
std::string TestHost::LastMessage() {
  PollMessage();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return messages_.empty() ? std::string() : messages_.back().text;
}
std::vector<MenuEntry> TestHost::MenuEntries() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return menu_;
}

void TestHost::ConfigureAxis(int i, const AxisTuning& t) {
  blocks_.SetAt(f::stepsPerUnit, i, t.stepsPerUnit);
  blocks_.SetAt(f::maxVelocity, i, t.maxVelocity);
  blocks_.SetAt(f::acceleration, i, t.acceleration);
  blocks_.SetAt(f::homeSpeedPercent, i, t.homeSpeedPercent);
  blocks_.SetAt(f::homeNegative, i, t.homeNegative ? 1 : 0);
  blocks_.SetAt(f::homeStepPosition, i, t.homeStepPosition);
  blocks_.SetAt(f::softLimitMin, i, t.softLimitMin);
  blocks_.SetAt(f::softLimitMax, i, t.softLimitMax);
  blocks_.SetAt(f::axisEnabled, i, t.enabled ? 1 : 0);
}

void TestHost::ConfigureInput(size_t k, uint8_t pin, bool negated, uint8_t port) {
  blocks_.SetAt(f::inputActive, k, 1);
  blocks_.SetAt(f::inputPin, k, pin);
  blocks_.SetAt(f::inputPort, k, port);
  blocks_.SetAt(f::inputNegated, k, negated ? 1 : 0);
}

void TestHost::ConfigureOutput(size_t k, int8_t pin, bool negated, uint8_t port) {
  blocks_.SetAt(f::outputActive, k, 1);
  blocks_.SetAt(f::outputPin, k, pin);
  blocks_.SetAt(f::outputPort, k, port);
  blocks_.SetAt(f::outputNegated, k, negated ? 1 : 0);
}

uint32_t TestHost::HookStartTimer(uint32_t periodMs, void (*cb)(uint32_t, void*), void* ctx) {
  return timers_.Start(periodMs, cb, ctx, NowUs());
}
void TestHost::HookKillTimer(uint32_t id) {
  timers_.Kill(id);
}
uint32_t TestHost::HookTickCount() {
  return world::TickCountMs();
}

void TestHost::HookSleep(uint32_t ms) {
  world::AdvanceToUs(NowUs() + ms * 1000ull);
  // The host goes on calling Update while a cycle waits in a retry loop,
  // and sees the messages Update hands over.
  if (VirtualTimers::InTick() && autoUpdate && started_ && !stopped_ && NowUs() >= nextUpdateUs_) {
    api().Update();
    nextUpdateUs_ = NowUs() + updatePeriodMs * 1000ull;
  }
  if (VirtualTimers::InTick() || !timers_.TickRunning()) PollMessage();
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (!VirtualTimers::InTick()) {
    ++hostSleeps_;
    lock.unlock();
    scheduleChanged_.notify_all();
    return;
  }
  if (!ActionDue()) return;
  // A tick waiting in a retry loop lets the host thread act meanwhile, and
  // goes on once the due actions are done or the host thread waits as well.
  timers_.Poke();
  const uint64_t sleeps = hostSleeps_;
  scheduleChanged_.wait(
      lock, [&] { return hostSleeps_ != sleeps || (actionsRunning_ == 0 && !ActionDue()); });
}

void TestHost::HookMenu(uint32_t window, int position, int32_t id, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  menu_.push_back({window, position, id, text ? text : ""});
}

bool TestHost::CallbackGetLed(int32_t code) {
  return Led(code);
}
double TestHost::CallbackGetDro(int32_t code) {
  return Dro(code);
}

// A little of the host's own behaviour, so that the plug-in's handwheel
// selector and handwheel buttons act in closed loop.
void TestHost::CallbackDoButton(int32_t code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  buttons_.push_back(code);
  if (code >= 259 && code <= 262) {
    for (int i = 0; i < 4; ++i) leds_[59 + i] = (code - 259 == i);
  } else if (code == 266) {
    dros_[828] = 0.1;
  } else if (code == 267) {
    dros_[828] = 0.01;
  } else if (code == 268) {
    dros_[828] = 0.001;
  }
}

int32_t TestHost::CallbackMenuRange(int32_t) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++menuRangeCalls_;
  return kMenuRangeStart;
}

}  // namespace qmx::testhost
