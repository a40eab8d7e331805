// Process-wide state: construction, holding and letting go of the cycle
// state, the holder's pause used by the reconnect and start-up waits, the
// timer hand-over, the message queue and the host thread's view.
#include "plugin/core.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "link/device.h"
#include "platform/platform.h"

namespace qmx {

Core::Core(platform::Platform& p) : platform(p) {}
Core::~Core() = default;

Core::Held::Held(Core& core, Holder who, bool changesState) : core_(core) {
  core_.stateMutex.lock();
  core_.holder = who;
  if (who == Holder::kHost && changesState) ++core_.hostCalls;
}

Core::Held::~Held() {
  core_.holder = Holder::kNone;
  core_.stateMutex.unlock();
}

Core::Released::Released(Core& core) : core_(core), was_(core.holder) {
  if (was_ == Holder::kNone) return;
  core_.holder = Holder::kNone;
  core_.stateMutex.unlock();
}

Core::Released::~Released() {
  if (was_ == Holder::kNone) return;
  core_.stateMutex.lock();
  core_.holder = was_;
}

void Core::Pause(uint32_t ms) {
  Released released(*this);
  platform.Sleep(ms);
}

bool Core::TakeTimer(uint32_t& id) {
  std::lock_guard<std::mutex> guard(timerLock);
  id = timerId;
  return std::exchange(timerRunning, false);
}

void MessageQueue::Queue(std::string_view text) {
  text = text.substr(0, std::min(text.size(), kMaxLength));
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ > 0) {
    const Text& last = texts_[(head_ + count_ - 1) % kDepth];
    if (std::string_view(last.chars, last.length) == text) return;
  }
  if (count_ == kDepth) {
    head_ = (head_ + 1) % kDepth;
    --count_;
  }
  Text& t = texts_[(head_ + count_) % kDepth];
  std::memcpy(t.chars, text.data(), text.size());
  t.length = text.size();
  ++count_;
}

void MessageQueue::HostPosted() {
  std::lock_guard<std::mutex> lock(mutex_);
  count_ = 0;
  hostTextStands_ = true;
}

bool MessageQueue::Next(std::string& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::exchange(hostTextStands_, false) || count_ == 0) return false;
  const Text& t = texts_[head_];
  out.assign(t.chars, t.length);
  head_ = (head_ + 1) % kDepth;
  --count_;
  return true;
}

bool MessageQueue::Last(std::string& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  hostTextStands_ = false;
  if (count_ == 0) return false;
  const Text& t = texts_[(head_ + count_ - 1) % kDepth];
  out.assign(t.chars, t.length);
  count_ = 0;
  return true;
}

DeviceView Core::View() {
  std::lock_guard<std::mutex> guard(viewLock);
  return view;
}

void Core::PublishView() {
  DeviceView v;
  if (const CTevraK720Win* dev = device.get()) {
    v.haveDevice = true;
    for (int j = 0; j < 4; ++j) v.inputBytes[j] = dev->inputBytes[j];
    v.selectorBits = dev->selectorBits;
    for (int j = 0; j < 3; ++j) v.outputBytes[j] = dev->outputBytes[j];
  }
  v.mpgOperationMode = settings.mpgOperationMode;
  std::lock_guard<std::mutex> guard(viewLock);
  view = v;
}

}  // namespace qmx
