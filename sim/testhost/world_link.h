// The test host's only contact with the simulated world's clock.
#pragma once

#include <cstdint>

#include "world.h"

namespace qmx::testhost::world {

inline void Reset(const sim::WorldConfig& config) {
  sim::ResetWorld(config);
}
inline uint64_t NowUs() {
  return sim::TheWorld().NowUs();
}
inline void AdvanceToUs(uint64_t t) {
  sim::TheWorld().AdvanceToUs(t);
}
inline uint32_t TickCountMs() {
  return sim::TheWorld().TickCountMs();
}

}  // namespace qmx::testhost::world
