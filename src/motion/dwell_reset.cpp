// DoDwell and its wait state against the wrapping 32-bit tick count, and
// Reset, which ends every motion of the plug-in's own at once.
#include "common/numeric.h"
#include "link/device.h"
#include "link/messages.h"
#include "motion/motion.h"
#include "platform/platform.h"
#include "plugin/core.h"

namespace qmx {

namespace f = host::field;

void DoDwell(Core& core, double time) {
  const host::HostBlocks& h = core.host;
  if (!core.device) return;
  CTevraK720Win& dev = *core.device;
  dev.dwellMs = TruncToInt32(h.Get(f::dwellInMilliseconds) ? time : time * 1000);
  h.Set(f::dwellActive, 1);
  dev.dwellStartTick = static_cast<int32_t>(core.platform.TickCount());
  dev.motionState = state::kDwell;
}

void EndDwellEarly(Core& core) {
  if (core.device && core.device->motionState == state::kDwell) core.host.Set(f::dwellActive, 0);
}

void StepDwell(Core& core) {
  CTevraK720Win& dev = *core.device;
  const int32_t elapsed =
      WrapSub(static_cast<int32_t>(core.platform.TickCount()), dev.dwellStartTick);
  if (elapsed > dev.dwellMs) {
    dev.motionState = state::kIdle;
    core.host.Set(f::dwellActive, 0);
  }
}

void Reset(Core& core) {
  const host::HostBlocks& h = core.host;
  if (!core.cardConnected || !core.device) {
    // Without a device object the message still has to reach the user.
    PostHostMessage(core, msg::kNoCard);
    return;
  }
  CTevraK720Win& dev = *core.device;
  EndHomingEarly(core);
  EndDwellEarly(core);
  core.sequenceModeBits = 0;
  if (dev.motionState != state::kIdle) {
    for (int i = 0; i < 3; ++i)
      h.SetAt(f::axisStepPosition, i,
              TruncToInt32(dev.probeStartPosition[i] + dev.cardPosition[i]));
  }
  for (int i = 0; i < 3; ++i) dev.cardPosition[i] = 0.0;
  dev.motionState = state::kIdle;
  HaltAllAxes(core);
  h.Set(f::motionEndWordA, 0);
  h.Set(f::motionEndWordB, 0);
  h.Set(f::homingActive, 0);
  for (int i = 0; i < kHostAxes; ++i) h.SetAt(f::axisResetByte, i, 0);
  h.Set(f::positionsChanged, 1);
  core.spindlePwm = 0;
  core.mpgSpeed = 0;
  core.mpgRawSpeed = 0;
}

}  // namespace qmx
