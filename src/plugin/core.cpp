// Process-wide state: construction and the unlocked sleep used by the
// reconnect and start-up waits.
#include "plugin/core.h"

#include "link/device.h"
#include "platform/platform.h"

namespace qmx {

Core::Core(platform::Platform& p) : platform(p) {}
Core::~Core() = default;

void Core::SleepUnlocked(uint32_t ms) {
  lock.unlock();
  platform.Sleep(ms);
  lock.lock();
}

}  // namespace qmx
