// The frame's composition: each module handed the parts it works with.
#include "plugin/core.h"

#include <utility>

#include "platform/platform.h"

namespace qmx {

Core::Core(platform::Platform& p)
    : platform(p),
      link({host, callbacks, cycle, messages, lifecycle, p, settings}),
      motion{host, callbacks, cycle, p, settings, link, {}},
      signals{host, callbacks, settings, link} {}

Core::~Core() = default;

void Core::PublishView() {
  crossing::DeviceView v;
  if (const CTevraK720Win* dev = link.device.get()) {
    v.haveDevice = true;
    for (int j = 0; j < 4; ++j) v.inputBytes[j] = dev->inputBytes[j];
    v.selectorBits = dev->selectorBits;
    for (int j = 0; j < 3; ++j) v.outputBytes[j] = dev->outputBytes[j];
  }
  v.mpgOperationMode = settings.mpgOperationMode;
  view.Publish(v);
}

void Core::TakeDevice(std::unique_ptr<CTevraK720Win> device) {
  link.device = std::move(device);
  motion.state = MotionState{};
}

void Core::Reset() {
  if (qmx::Reset(motion)) signals.spindlePwm = 0;
}

void Core::SetMpgMode(bool on) {
  settings::WriteMpgMode(platform, on);
  crossing::CycleState::Held held(cycle, crossing::Holder::kHost);
  settings.mpgOperationMode = on ? 1 : 0;
  PublishView();
}

}  // namespace qmx
