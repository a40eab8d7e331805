// DoDwell and its wait state against the wrapping 32-bit tick count, and
// Reset, which ends every motion of the plug-in's own at once.
#include "common/numeric.h"
#include "link/device.h"
#include "link/messages.h"
#include "motion/motion.h"

namespace qmx {

namespace f = host::field;

void DoDwell(Motion& motion, double time) {
  const host::HostBlocks& h = motion.host;
  if (!motion.link.device) return;
  motion.state.dwellMs = TruncToInt32(h.Get(f::dwellInMilliseconds) ? time : time * 1000);
  h.Set(f::dwellActive, 1);
  motion.state.dwellStartTick = static_cast<int32_t>(motion.clock.TickCount());
  motion.state.motionState = state::kDwell;
}

void EndDwellEarly(Motion& motion) {
  if (motion.link.device && motion.state.motionState == state::kDwell)
    motion.host.Set(f::dwellActive, 0);
}

void StepDwell(Motion& motion) {
  const int32_t elapsed =
      WrapSub(static_cast<int32_t>(motion.clock.TickCount()), motion.state.dwellStartTick);
  if (elapsed > motion.state.dwellMs) {
    motion.state.motionState = state::kIdle;
    motion.host.Set(f::dwellActive, 0);
  }
}

bool Reset(Motion& motion) {
  const host::HostBlocks& h = motion.host;
  if (!motion.link.cardConnected || !motion.link.device) {
    // Without a device object the message still has to reach the user.
    PostHostMessage(motion.link, msg::kNoCard);
    return false;
  }
  CTevraK720Win& dev = *motion.link.device;
  EndHomingEarly(motion);
  EndDwellEarly(motion);
  motion.state.sequenceModeBits = 0;
  if (motion.state.motionState != state::kIdle) {
    for (int i = 0; i < 3; ++i)
      h.SetAt(f::axisStepPosition, i,
              TruncToInt32(motion.state.probeStartPosition[i] + dev.cardPosition[i]));
  }
  for (int i = 0; i < 3; ++i) dev.cardPosition[i] = 0.0;
  motion.state.motionState = state::kIdle;
  HaltAllAxes(motion);
  h.Set(f::motionEndWordA, 0);
  h.Set(f::motionEndWordB, 0);
  h.Set(f::homingActive, 0);
  for (int i = 0; i < kHostAxes; ++i) h.SetAt(f::axisResetByte, i, 0);
  h.Set(f::positionsChanged, 1);
  motion.link.mpgSpeed = 0;
  motion.link.mpgRawSpeed = 0;
  return true;
}

}  // namespace qmx
