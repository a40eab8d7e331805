// The simulated world's clock: microseconds since the world started, and
// the system tick count the plug-in reads, derived from it.
//
// A value with no lock and no observers: the World moves it and tells the
// card when it does. It never reads the real time.
#pragma once

#include <atomic>
#include <cstdint>

namespace qmx::sim {

class VirtualClock {
 public:
  // `tickStartMs` is the tick count at time 0, so a test can start just
  // below the 32-bit wrap.
  explicit VirtualClock(uint32_t tickStartMs = 0) : tickStartMs_(tickStartMs) {}

  void Reset(uint32_t tickStartMs);
  uint64_t NowUs() const { return nowUs_.load(std::memory_order_relaxed); }
  void AdvanceUs(uint64_t us) { nowUs_.store(NowUs() + us, std::memory_order_relaxed); }
  // Never goes back: an earlier `t` leaves the clock where it is.
  void AdvanceToUs(uint64_t t);
  // Milliseconds since an arbitrary start, 32 bits, wrapping.
  uint32_t TickCountMs() const;

 private:
  // Atomic only so that the world can tell the time without its lock;
  // the world alone moves it.
  std::atomic<uint64_t> nowUs_{0};
  std::atomic<uint32_t> tickStartMs_{0};
};

}  // namespace qmx::sim
