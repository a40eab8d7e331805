// Probing: X, Y and Z driven towards the probe target by the jog generator
// until the probe input touches; then the step positions are corrected
// from the card's counters and the host's position published as the result.
#include <cmath>
#include <utility>

#include "common/numeric.h"
#include "host/host_callbacks.h"
#include "link/device.h"
#include "link/messages.h"
#include "link/protocol.h"
#include "motion/motion.h"

namespace qmx {

namespace f = host::field;

namespace {
constexpr int32_t kContactWaitCycles = 5;
constexpr double kResultWaitCycles = 2.0;
// The card's Z counter reads three steps past the touch point.
constexpr double kZContactCorrection = 3.0;
}  // namespace

void Probe(Motion& motion) {
  const host::HostBlocks& h = motion.host;
  if (h.Get(f::inputActive, f::kProbeSignal) == 0) {
    PostHostMessage(motion.link, msg::kProbeNotEnabled);
    h.Set(f::probeStatus, 0);
    h.Set(f::plannerProbeStatus, 0);
    return;
  }
  if (motion.link.device) StartProbe(motion);
}

void StartProbe(Motion& motion) {
  const host::HostBlocks& h = motion.host;
  double d[3];
  const bool alt = motion.callbacks.GetLED(host::code::kLedProbeTargetAlt);
  for (int i = 0; i < 3; ++i) {
    const double position = h.Get(f::axisPosition, i);
    if (alt) {
      const double target = h.Get(f::probeTargetAlt, i);
      d[i] = target == h.Get(f::probeTargetOffset, i) + position ? 0.0 : target - position;
    } else {
      d[i] = h.Get(f::probeTarget, i) - position;
    }
  }
  // The packet goes out with the next cycle: the host's thread never
  // waits for a driver write.
  motion.state.probePacketPending = true;
  h.Set(f::cardBusy, 1);
  for (int i = 0; i < 3; ++i) motion.state.probeStartPosition[i] = h.Get(f::axisStepPosition, i);

  JogGenerator& g = motion.state.jog;
  const double feed = h.Get(f::probeFeed);
  for (int i = 0; i < 3; ++i) {
    const double spu = h.Get(f::stepsPerUnit, i);
    const double c = spu * feed;
    // Steps per slice, fraction kept: a slow second touch still moves.
    const double exact = link::kSliceSeconds * c;
    const int32_t speed = TruncToInt32(exact);
    int32_t ramp = TruncToInt32(speed / (c / (h.Get(f::acceleration, i) * spu) * 400));
    if (ramp < 1) ramp = 1;
    if (std::fabs(d[i]) > 1.0) {
      h.SetAt(f::axisJogging, i, 1);
      g.jogAccelStep[i] = ramp;
      g.SetTarget(i, exact);
      g.jogDirection[i] = d[i] > 0 ? 1 : -1;
    } else {
      g.SetTarget(i, 0);
      g.jogAccelStep[i] = 0.0;
    }
    g.sliceSteps[i] = 0;
    g.jogSpeed[i] = 0.0;
  }
  EndDwellEarly(motion);
  motion.state.motionState = state::kProbeMove;
}

void SendProbeStart(Motion& motion) {
  CTevraK720Win& dev = *motion.link.device;
  if (!std::exchange(motion.state.probePacketPending, false)) return;
  // A Reset or another sequence since the start: no probe mode then.
  if (motion.state.motionState != state::kProbeMove) return;
  const link::ProbePacket packet = link::EncodeProbePacket();
  if (dev.WriteRaw(packet.data(), packet.size())) return;
  // The write let the state go: a Reset meanwhile ended the probe, and a
  // new one sends its own packet in the next cycle.
  if (motion.state.motionState != state::kProbeMove || motion.state.probePacketPending) return;
  // Without it the card keeps counting from its old counts, and the
  // correction at contact would shift X, Y and Z by them. Nothing has
  // moved yet: the probe is refused, as one that cannot start.
  PostHostMessage(motion.link, msg::kDataSendFailed);
  const host::HostBlocks& h = motion.host;
  h.Set(f::probeStatus, 0);
  h.Set(f::plannerProbeStatus, 0);
  HaltAllAxes(motion);
  h.Set(f::cardBusy, 0);
  motion.state.motionState = state::kIdle;
  motion.state.sequenceModeBits = 0;
}

void StepProbe(Motion& motion) {
  const host::HostBlocks& h = motion.host;
  CTevraK720Win& dev = *motion.link.device;
  switch (motion.state.motionState) {
    case state::kProbeMove:
      motion.state.sequenceModeBits = kModeBitsProbe;
      motion.state.resultWaitCycles = 0.0;
      motion.state.contactWaitCycles = 0;
      if (h.Get(f::inputState, f::kProbeSignal) == 0) {
        SendJogPacket(motion);
        break;
      }
      h.Set(f::motionEndWordA, 0);
      h.Set(f::motionEndWordB, 0);
      h.Set(f::cardBusy, 1);
      h.Set(f::positionsChanged, 1);
      HaltAllAxes(motion);
      motion.state.motionState = state::kProbeWait;
      break;
    case state::kProbeWait:
      if (motion.state.contactWaitCycles < kContactWaitCycles) {
        ++motion.state.contactWaitCycles;
        break;
      }
      h.Set(f::cardBusy, 1);
      for (int i = 0; i < 3; ++i) {
        const double correction = i == 2 ? kZContactCorrection : 0.0;
        h.SetAt(
            f::axisStepPosition, i,
            TruncToInt32(motion.state.probeStartPosition[i] + dev.cardPosition[i] - correction));
      }
      h.Set(f::positionsChanged, 1);
      motion.state.contactWaitCycles = 0;
      motion.state.motionState = state::kProbePublish;
      break;
    case state::kProbePublish:
      if (motion.state.resultWaitCycles < kResultWaitCycles) {
        motion.state.resultWaitCycles += 1.0;
        break;
      }
      for (int i = 0; i < 3; ++i) h.SetAt(f::probeResult, i, h.Get(f::axisPosition, i));
      h.Set(f::motionEndWordA, 0);
      motion.state.resultWaitCycles = 0.0;
      h.Set(f::motionEndWordB, 0);
      motion.state.motionState = state::kIdle;
      motion.state.sequenceModeBits = 0;
      break;
  }
}

}  // namespace qmx
