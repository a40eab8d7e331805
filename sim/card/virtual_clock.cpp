// Virtual clock arithmetic; the tick count wraps like the system's does.
#include "card/virtual_clock.h"

namespace qmx::sim {

void VirtualClock::Reset(uint32_t tickStartMs) {
  nowUs_.store(0, std::memory_order_relaxed);
  tickStartMs_.store(tickStartMs, std::memory_order_relaxed);
}

void VirtualClock::AdvanceToUs(uint64_t t) {
  if (t > NowUs()) nowUs_.store(t, std::memory_order_relaxed);
}

uint32_t VirtualClock::TickCountMs() const {
  // Unsigned arithmetic wraps by definition, as the system's counter does.
  return tickStartMs_.load(std::memory_order_relaxed) + static_cast<uint32_t>(NowUs() / 1000);
}

}  // namespace qmx::sim
