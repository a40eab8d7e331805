// Process-wide state: construction, the owner's pause used by the
// reconnect and start-up waits, the timer hand-over and the host thread's
// view.
#include "plugin/core.h"

#include <utility>

#include "link/device.h"
#include "platform/platform.h"

namespace qmx {

Core::Core(platform::Platform& p) : platform(p) {}
Core::~Core() = default;

void Core::Pause(uint32_t ms) {
  platform.Sleep(ms);
  ApplyPostedRequests(*this);
}

bool Core::TakeTimer(uint32_t& id) {
  std::lock_guard<std::mutex> guard(timerLock);
  id = timerId;
  return std::exchange(timerRunning, false);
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
