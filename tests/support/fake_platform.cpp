// The hand-driven test platform.
#include "support/fake_platform.h"

#include <cstring>

#include "support/fake_driver.h"

namespace qmx::test {

uint32_t FakePlatform::StartPeriodicTimer(uint32_t periodMs, platform::TimerCallback cb,
                                          void* ctx) {
  const auto id = static_cast<uint32_t>(timers.size() + 1);
  timers.push_back({id, periodMs, cb, ctx, true});
  return id;
}

void FakePlatform::KillTimer(uint32_t id) {
  for (Timer& t : timers)
    if (t.id == id) t.alive = false;
}

bool FakePlatform::CurrentDirectory(char* buffer, uint32_t size) {
  if (currentDirectory.size() + 1 > size) return false;
  std::memcpy(buffer, currentDirectory.c_str(), currentDirectory.size() + 1);
  return true;
}

void FakePlatform::AppendMenuItem(uint32_t window, int position, int32_t id, const char* text) {
  menus.push_back({window, position, id, text});
}

bool FakePlatform::LoadDriver(link::DriverApi& api, std::string& error) {
  if (!driverPresent) {
    error = "libftd2xx.so";
    return false;
  }
  api = FakeDriverApi();
  return true;
}

void FakePlatform::FireTimers() {
  // Copy first: a tick may start or kill timers.
  const std::vector<Timer> now = timers;
  for (const Timer& t : now) {
    if (!t.alive) continue;
    ticks += t.periodMs;
    t.cb(t.id, t.ctx);
  }
}

int FakePlatform::LiveTimers() const {
  int n = 0;
  for (const Timer& t : timers) n += t.alive;
  return n;
}

}  // namespace qmx::test
