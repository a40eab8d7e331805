// The sequence machine: one step per control cycle of homing, dwell, probe
// or jog, chosen by the device's motionState. Never blocks; sends at most
// one jog packet per cycle. Also StartHoming, which the host thread calls,
// and the early ends of a homing, which give its guards back.
#include <algorithm>

#include "common/numeric.h"
#include "host/host_callbacks.h"
#include "link/device.h"
#include "link/protocol.h"
#include "motion/motion.h"

namespace qmx {

namespace f = host::field;

void StepDwell(Motion& motion);  // dwell_reset.cpp
void StepProbe(Motion& motion);  // probe.cpp

void StartHoming(Motion& motion, int32_t axis) {
  const host::HostBlocks& h = motion.host;
  if (!motion.link.device || axis < 0 || axis >= kHostAxes) return;
  if (motion.state.motionState != state::kIdle || h.Get(f::hostOffline)) return;
  const int a = axis;
  motion.state.homingAxis = static_cast<int16_t>(a);
  motion.state.limitsSuppressed = true;
  h.SetAt(f::axisHoming, a, 1);

  JogGenerator& g = motion.state.jog;
  int32_t speed[kHostAxes], ramp[kHostAxes];
  for (int i = 0; i < kHostAxes; ++i) {
    const double spu = h.Get(f::stepsPerUnit, i);
    const int32_t fv = TruncToInt32(h.Get(f::maxVelocity, i) * spu);
    const double m = link::kSliceSeconds * fv;
    speed[i] = TruncToInt32(m * h.Get(f::homeSpeedPercent, i) * 0.01);
    if (speed[i] < 1) speed[i] = 1;
    ramp[i] = TruncToInt32(JogAccelStep(fv, h.Get(f::acceleration, i) * spu));
    if (ramp[i] < 1) ramp[i] = 1;
    g.jogDirection[i] = h.Get(f::homeNegative, i) ? -1 : 1;
  }
  motion.state.homeSpeed = speed[a];
  motion.state.softLimitsBeforeHoming = h.Get(f::softLimitsOn);
  h.Set(f::softLimitsOn, 0);
  h.SetAt(f::axisJogging, a, 1);
  g.jogAccelStep[a] = ramp[a];
  g.SetTarget(a, speed[a]);
  g.jogSpeed[a] = 0.0;
  g.sliceSteps[a] = 0;
  h.Set(f::homingActive, 1);
  motion.state.motionState = state::kHomeSeek;
}

bool Homing(int32_t motionState) {
  return motionState >= state::kHomeSeek && motionState <= state::kHomeFinish;
}

void EndHomingEarly(Motion& motion) {
  const host::HostBlocks& h = motion.host;
  if (!Homing(motion.state.motionState)) return;
  motion.state.limitsSuppressed = false;
  h.Set(f::softLimitsOn, motion.state.softLimitsBeforeHoming);
  if (motion.state.homingAxis >= 0 && motion.state.homingAxis < kHostAxes)
    h.SetAt(f::axisHoming, motion.state.homingAxis, 0);
  h.Set(f::homingActive, 0);
  motion.state.sequenceModeBits = 0;
}

void EndHomingOnLinkLoss(Motion& motion) {
  if (!motion.link.device || !Homing(motion.state.motionState)) return;
  EndHomingEarly(motion);
  HaltAllAxes(motion);
  motion.state.motionState = state::kIdle;
}

namespace {
void StepHoming(Motion& motion) {
  const host::HostBlocks& h = motion.host;
  JogGenerator& g = motion.state.jog;
  const int a = motion.state.homingAxis;
  if (a < 0 || a >= kHostAxes) {
    motion.state.motionState = state::kIdle;
    return;
  }
  const bool onSwitch = h.Get(f::inputState, f::HomeSignal(a)) != 0;
  switch (motion.state.motionState) {
    case state::kHomeSeek:
      if (!onSwitch) {
        SendJogPacket(motion);
      } else {
        g.SetTarget(a, 0);
        motion.state.motionState = state::kHomeBrake;
      }
      break;
    case state::kHomeBrake:
      if (g.jogSpeed[a] != 0.0) {
        SendJogPacket(motion);
        break;
      }
      g.SetTarget(a, std::max(TruncToInt32(motion.state.homeSpeed * 0.1), int32_t{1}));
      g.jogDirection[a] = static_cast<int16_t>(-g.jogDirection[a]);
      g.jogSpeed[a] = 0.0;
      g.sliceSteps[a] = 0;
      h.SetAt(f::axisJogging, a, 1);
      motion.state.motionState = state::kHomeBackOff;
      SendJogPacket(motion);
      break;
    case state::kHomeBackOff:
      if (onSwitch) {
        motion.state.sequenceModeBits = kModeBitsHomeBackOff;
        SendJogPacket(motion);
      } else {
        g.jogSpeed[a] = 0.0;
        g.SetTarget(a, 0);
        g.sliceSteps[a] = 0;
        h.SetAt(f::axisJogging, a, 0);
        motion.state.motionState = state::kHomeFinish;
      }
      break;
    case state::kHomeFinish:
      motion.state.limitsSuppressed = false;
      h.SetAt(f::axisStepPosition, a, h.Get(f::homeStepPosition, a));
      h.SetAt(f::axisReferenced, a, 1);
      h.SetAt(f::axisHoming, a, 0);
      h.Set(f::motionEndWordA, 0);
      h.Set(f::motionEndWordB, 0);
      h.Set(f::homingActive, 0);
      h.Set(f::cardBusy, 1);
      h.Set(f::positionsChanged, 1);
      h.Set(f::softLimitsOn, 1);
      motion.state.motionState = state::kIdle;
      motion.state.sequenceModeBits = 0;
      break;
  }
}

void StepJog(Motion& motion) {
  const host::HostBlocks& h = motion.host;
  // The write lets the state go: a host call meanwhile (a new jog loads
  // its axis at rest) is looked at by the next cycle, not ended here.
  const uint32_t calls = motion.cycle.hostCalls();
  SendJogPacket(motion);
  if (motion.cycle.hostCalls() != calls) return;
  const JogGenerator& g = motion.state.jog;
  for (int i = 0; i < 5; ++i)
    if (g.jogSpeed[i] != 0.0) return;
  for (int i = 0; i < 5; ++i) h.SetAt(f::axisJogging, i, 0);
  h.Set(f::motionEndWordA, 0);
  h.Set(f::motionEndWordB, 0);
  h.Set(f::cardBusy, 1);
  h.Set(f::positionsChanged, 1);
  motion.state.motionState = state::kIdle;
  if (motion.callbacks.GetLED(host::code::kLedHandwheelMode) &&
      motion.settings.mpgOperationMode != 0)
    motion.callbacks.DoButton(host::code::kButtonHandwheelEnded);
  motion.link.mpgSpeed = 0;
  motion.link.mpgRawSpeed = 0;
}
}  // namespace

void StepSequence(Motion& motion) {
  if (!motion.link.device) return;
  if (motion.host.Get(f::emergency)) {
    EndHomingEarly(motion);
    EndDwellEarly(motion);
    motion.state.motionState = state::kIdle;
    return;
  }
  switch (motion.state.motionState) {
    case state::kHomeSeek:
    case state::kHomeBrake:
    case state::kHomeBackOff:
    case state::kHomeFinish:
      StepHoming(motion);
      break;
    case state::kDwell:
      StepDwell(motion);
      break;
    case state::kProbeMove:
    case state::kProbeWait:
    case state::kProbePublish:
      StepProbe(motion);
      break;
    case state::kJog:
      StepJog(motion);
      break;
    default:
      break;
  }
}

}  // namespace qmx
