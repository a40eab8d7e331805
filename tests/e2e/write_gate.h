// Holds a motion-packet write on the writer's thread, as a card whose FIFO
// is full holds the driver's write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "link/protocol.h"
#include "world.h"

namespace qmx::e2e {

// Holds the next motion-packet write after Arm until Open.
class WriteGate {
 public:
  WriteGate() { sim::TheWorld().SetWriteGate(&WriteGate::Pass, this); }
  ~WriteGate() {
    Open();
    sim::TheWorld().SetWriteGate(nullptr, nullptr);
  }
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  void WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  bool Holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  static void Pass(uint32_t length, void* self) {
    auto& gate = *static_cast<WriteGate*>(self);
    std::unique_lock<std::mutex> lock(gate.mutex_);
    if (!gate.armed_ || length != link::kMotionPacketSize) return;
    gate.armed_ = false;
    gate.holding_ = true;
    gate.changed_.notify_all();
    gate.changed_.wait(lock, [&] { return gate.open_; });
    gate.holding_ = false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, holding_ = false, open_ = false;
};

}  // namespace qmx::e2e
