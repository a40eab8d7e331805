// The cycle state's lock, the message queue, the view and the timer
// hand-over.
#include "crossing/crossing.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qmx::crossing {

// Passes state between the host's thread and the timer's thread, each part under its own mutex.
// Held locks the cycle state and records who has it; a Released inside that scope unlocks it and
// later restores the same holder, so values read before it may be stale after. Texts, the view and
// the timer id are copied under short locks.
CycleState::Held::Held(CycleState& state, Holder who, bool changesState) : state_(state) {
  state_.mutex_.lock();
  state_.holder_ = who;
  if (who == Holder::kHost && changesState) ++state_.hostCalls_;
}

CycleState::Held::~Held() {
  state_.holder_ = Holder::kNone;
  state_.mutex_.unlock();
}

CycleState::Released::Released(CycleState& state) : state_(state), was_(state.holder_) {
  if (was_ == Holder::kNone) return;
  // Cleared before the unlock; afterwards it could overwrite the next holder's entry.
  state_.holder_ = Holder::kNone;
  state_.mutex_.unlock();
}

CycleState::Released::~Released() {
  if (was_ == Holder::kNone) return;
  state_.mutex_.lock();
  state_.holder_ = was_;
}

void CycleState::Pause(Clock& clock, uint32_t ms) {
  Released released(*this);
  clock.Sleep(ms);
}

void MessageQueue::Queue(std::string_view text) {
  text = text.substr(0, std::min(text.size(), kMaxLength));
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ > 0) {
    const Text& last = texts_[(head_ + count_ - 1) % kDepth];
    // Compared after the cut to kMaxLength, and with the newest only: A, B, A queues all three.
    if (std::string_view(last.chars, last.length) == text) return;
  }
  if (count_ == kDepth) {
    // With head_ 3 and count_ 8, head_ becomes 4 and the new text takes slot (4 + 7) % 8 = 3, just
    // freed.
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
  // The exchange comes first, so the flag clears even when the queue is empty.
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

DeviceView View::Get() {
  std::lock_guard<std::mutex> guard(mutex_);
  return view_;
}

void View::Publish(const DeviceView& view) {
  std::lock_guard<std::mutex> guard(mutex_);
  view_ = view;
}

bool TimerHandOver::Take(uint32_t& id) {
  std::lock_guard<std::mutex> guard(lock);
  id = timerId;
  // Clearing under the lock lets only one caller get true for a running timer.
  return std::exchange(timerRunning, false);
}

}  // namespace qmx::crossing
