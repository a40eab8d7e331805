// Virtual clock arithmetic; the tick count wraps like the system's does.
#include "card/virtual_clock.h"

namespace qmx::sim {

void VirtualClock::Reset(uint32_t tickStartMs) {
  nowUs_ = 0;
  tickStartMs_ = tickStartMs;
}

void VirtualClock::AdvanceToUs(uint64_t t) {
  if (t > nowUs_) nowUs_ = t;
}

uint32_t VirtualClock::TickCountMs() const {
  // Unsigned arithmetic wraps by definition, as the system's counter does.
  return tickStartMs_ + static_cast<uint32_t>(nowUs_ / 1000);
}

}  // namespace qmx::sim
