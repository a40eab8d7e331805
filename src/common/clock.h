// The system's millisecond clock, as the link's retries and the dwell's
// timing need it; the platform implements it, tests put a virtual clock
// behind it.
#pragma once

#include <cstdint>

namespace qmx {

class Clock {
 public:
  // Milliseconds since an arbitrary start, 32 bits, wrapping.
  virtual uint32_t TickCount() = 0;
  virtual void Sleep(uint32_t ms) = 0;

 protected:
  ~Clock() = default;
};

}  // namespace qmx
