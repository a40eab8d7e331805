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
#include "plugin/core.h"

namespace qmx {

namespace f = host::field;

void StepDwell(Core& core);  // dwell_reset.cpp
void StepProbe(Core& core);  // probe.cpp

void StartHoming(Core& core, int32_t axis) {
  const host::HostBlocks& h = core.host;
  if (!core.device || axis < 0 || axis >= kHostAxes) return;
  CTevraK720Win& dev = *core.device;
  if (dev.motionState != state::kIdle || h.Get(f::hostOffline)) return;
  const int a = axis;
  dev.homingAxis = static_cast<int16_t>(a);
  dev.limitsSuppressed = true;
  h.SetAt(f::axisHoming, a, 1);

  JogGenerator& g = core.jog;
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
  dev.homeSpeed = speed[a];
  dev.softLimitsBeforeHoming = h.Get(f::softLimitsOn);
  h.Set(f::softLimitsOn, 0);
  h.SetAt(f::axisJogging, a, 1);
  g.jogAccelStep[a] = ramp[a];
  g.SetTarget(a, speed[a]);
  g.jogSpeed[a] = 0.0;
  g.sliceSteps[a] = 0;
  h.Set(f::homingActive, 1);
  dev.motionState = state::kHomeSeek;
}

bool Homing(int32_t motionState) {
  return motionState >= state::kHomeSeek && motionState <= state::kHomeFinish;
}

void EndHomingEarly(Core& core) {
  const host::HostBlocks& h = core.host;
  CTevraK720Win& dev = *core.device;
  if (!Homing(dev.motionState)) return;
  dev.limitsSuppressed = false;
  h.Set(f::softLimitsOn, dev.softLimitsBeforeHoming);
  if (dev.homingAxis >= 0 && dev.homingAxis < kHostAxes) h.SetAt(f::axisHoming, dev.homingAxis, 0);
  h.Set(f::homingActive, 0);
  core.sequenceModeBits = 0;
}

void EndHomingOnLinkLoss(Core& core) {
  if (!core.device || !Homing(core.device->motionState)) return;
  EndHomingEarly(core);
  HaltAllAxes(core);
  core.device->motionState = state::kIdle;
}

namespace {
void StepHoming(Core& core) {
  const host::HostBlocks& h = core.host;
  CTevraK720Win& dev = *core.device;
  JogGenerator& g = core.jog;
  const int a = dev.homingAxis;
  if (a < 0 || a >= kHostAxes) {
    dev.motionState = state::kIdle;
    return;
  }
  const bool onSwitch = h.Get(f::inputState, f::HomeSignal(a)) != 0;
  switch (dev.motionState) {
    case state::kHomeSeek:
      if (!onSwitch) {
        SendJogPacket(core);
      } else {
        g.SetTarget(a, 0);
        dev.motionState = state::kHomeBrake;
      }
      break;
    case state::kHomeBrake:
      if (g.jogSpeed[a] != 0.0) {
        SendJogPacket(core);
        break;
      }
      g.SetTarget(a, std::max(TruncToInt32(dev.homeSpeed * 0.1), int32_t{1}));
      g.jogDirection[a] = static_cast<int16_t>(-g.jogDirection[a]);
      g.jogSpeed[a] = 0.0;
      g.sliceSteps[a] = 0;
      h.SetAt(f::axisJogging, a, 1);
      dev.motionState = state::kHomeBackOff;
      SendJogPacket(core);
      break;
    case state::kHomeBackOff:
      if (onSwitch) {
        core.sequenceModeBits = kModeBitsHomeBackOff;
        SendJogPacket(core);
      } else {
        g.jogSpeed[a] = 0.0;
        g.SetTarget(a, 0);
        g.sliceSteps[a] = 0;
        h.SetAt(f::axisJogging, a, 0);
        dev.motionState = state::kHomeFinish;
      }
      break;
    case state::kHomeFinish:
      dev.limitsSuppressed = false;
      h.SetAt(f::axisStepPosition, a, h.Get(f::homeStepPosition, a));
      h.SetAt(f::axisReferenced, a, 1);
      h.SetAt(f::axisHoming, a, 0);
      h.Set(f::motionEndWordA, 0);
      h.Set(f::motionEndWordB, 0);
      h.Set(f::homingActive, 0);
      h.Set(f::cardBusy, 1);
      h.Set(f::positionsChanged, 1);
      h.Set(f::softLimitsOn, 1);
      dev.motionState = state::kIdle;
      core.sequenceModeBits = 0;
      break;
  }
}

void StepJog(Core& core) {
  const host::HostBlocks& h = core.host;
  // The write lets the state go: a host call meanwhile (a new jog loads
  // its axis at rest) is looked at by the next cycle, not ended here.
  const uint32_t calls = core.hostCalls;
  SendJogPacket(core);
  if (core.hostCalls != calls) return;
  const JogGenerator& g = core.jog;
  for (int i = 0; i < 5; ++i)
    if (g.jogSpeed[i] != 0.0) return;
  for (int i = 0; i < 5; ++i) h.SetAt(f::axisJogging, i, 0);
  h.Set(f::motionEndWordA, 0);
  h.Set(f::motionEndWordB, 0);
  h.Set(f::cardBusy, 1);
  h.Set(f::positionsChanged, 1);
  core.device->motionState = state::kIdle;
  if (core.callbacks.GetLED(host::code::kLedHandwheelMode) && core.settings.mpgOperationMode != 0)
    core.callbacks.DoButton(host::code::kButtonHandwheelEnded);
  core.mpgSpeed = 0;
  core.mpgRawSpeed = 0;
}
}  // namespace

void StepSequence(Core& core) {
  if (!core.device) return;
  if (core.host.Get(f::emergency)) {
    EndHomingEarly(core);
    EndDwellEarly(core);
    core.device->motionState = state::kIdle;
    return;
  }
  switch (core.device->motionState) {
    case state::kHomeSeek:
    case state::kHomeBrake:
    case state::kHomeBackOff:
    case state::kHomeFinish:
      StepHoming(core);
      break;
    case state::kDwell:
      StepDwell(core);
      break;
    case state::kProbeMove:
    case state::kProbeWait:
    case state::kProbePublish:
      StepProbe(core);
      break;
    case state::kJog:
      StepJog(core);
      break;
    default:
      break;
  }
}

}  // namespace qmx
