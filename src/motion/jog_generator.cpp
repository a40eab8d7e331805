// The per-axis velocity generator behind every move of the plug-in's own:
// a linear ramp per 4 ms slice, soft-limit braking, and the homing and
// probe overrides. SendJogPacket packs 25 slices into one motion packet.
#include "common/numeric.h"
#include "link/device.h"
#include "link/protocol.h"
#include "motion/motion.h"

namespace qmx {

namespace f = host::field;

void JogGenerator::SetTarget(int axis, double stepsPerSlice) {
  // Negative, NaN or beyond int32: the whole-step conversion decides.
  const int32_t whole = TruncToInt32(stepsPerSlice);
  SetTarget(axis, whole);
  const double fraction = stepsPerSlice - whole;
  if (fraction > 0.0 && fraction < 1.0) jogTargetFraction[axis] = fraction;
}

double JogAccelStep(int32_t maxStepsPerSecond, double accelStepsPerSecond2) {
  // Top speed per slice over the slices it takes to reach it (ms / 4),
  // written in this order since the ramp's last bits depend on it.
  const double m = maxStepsPerSecond;
  return (link::kSliceSeconds * m) / (m / accelStepsPerSecond2 * 1000 * 0.25);
}

namespace {
void Ramp(Motion& motion) {
  JogGenerator& g = motion.state.jog;
  for (int i = 0; i < kHostAxes; ++i) {
    if (!motion.host.Get(f::axisJogging, i)) continue;
    const double t = g.jogTargetSpeed[i] + g.jogTargetFraction[i];
    const double v = g.jogSpeed[i];
    if (t > v) {
      const double s = v + g.jogAccelStep[i];
      if (s > t) {
        g.jogSpeed[i] = t;
      } else {
        g.jogSpeed[i] = s;
        g.jogRampSteps[i] = TruncToInt32(g.jogRampSteps[i] + s);
      }
    } else if (t < v) {
      const double s = v - g.jogAccelStep[i];
      if (s < t) {
        g.jogSpeed[i] = t;
        g.jogRampSteps[i] = g.jogTargetSpeed[i];
      } else {
        g.jogSpeed[i] = s;
      }
    }
  }
}

int32_t FreeSteps(JogGenerator& g, int i) {
  if (g.jogTargetFraction[i] == 0.0) return TruncToInt32(g.jogDirection[i] * g.jogSpeed[i]);
  // Between whole steps: what truncation drops is owed to a later slice.
  const double v = g.jogSpeed[i];
  int32_t steps = TruncToInt32(v);
  g.sliceCarry[i] += v - steps;
  if (g.sliceCarry[i] >= 1.0) {
    g.sliceCarry[i] -= 1.0;
    ++steps;
  }
  return g.jogDirection[i] * steps;
}

// Slows an axis in proportion to the distance left inside its braking
// distance (never below one step per slice) and stops it on the limit.
int32_t SoftLimitedSteps(Motion& motion, int i) {
  const host::HostBlocks& h = motion.host;
  JogGenerator& g = motion.state.jog;
  const double q = 1000.0 / h.Get(f::stepsPerUnit, i);
  const double b = g.jogRampSteps[i] * q;
  const double position = h.Get(f::axisStepPosition, i);
  const double d = g.jogDirection[i] > 0 ? h.Get(f::softLimitMax, i) * q - position * q
                                         : position * q - h.Get(f::softLimitMin, i) * q;
  if (!(d > 0)) {
    g.jogSpeed[i] = 0.0;
    return 0;
  }
  if (d < b) {
    int32_t k = TruncToInt32(d / b * g.jogSpeed[i]);
    if (k < 1) k = 1;
    return g.jogDirection[i] * k;
  }
  return FreeSteps(g, i);
}
}  // namespace

void StepJogGenerator(Motion& motion) {
  Ramp(motion);
  JogGenerator& g = motion.state.jog;
  const host::HostBlocks& h = motion.host;
  const bool softLimits = h.Get(f::softLimitsOn) != 0;
  for (int i = 0; i < kDrivenAxes; ++i)
    g.sliceSteps[i] = softLimits ? SoftLimitedSteps(motion, i) : FreeSteps(g, i);

  if (motion.state.motionState == state::kHomeBackOff) {
    const int a = motion.state.homingAxis;
    if (a >= 0 && a < kHostAxes && h.Get(f::inputState, f::HomeSignal(a)) == 0) g.sliceSteps[a] = 0;
  } else if (motion.state.motionState == state::kProbeMove) {
    if (h.Get(f::inputState, f::kProbeSignal) != 0) g.sliceSteps[2] = 0;
  }
}

void HaltAllAxes(Motion& motion) {
  JogGenerator& g = motion.state.jog;
  for (int i = 0; i < kHostAxes; ++i) {
    motion.host.SetAt(f::axisJogging, i, 0);
    g.jogSpeed[i] = 0.0;
    g.SetTarget(i, 0);
    g.jogAccelStep[i] = 0.0;
    g.sliceSteps[i] = 0;
    g.jogRampSteps[i] = 0;
  }
}

void SendJogPacket(Motion& motion) {
  CTevraK720Win& dev = *motion.link.device;
  const host::HostBlocks& h = motion.host;
  std::fill(std::begin(dev.txBuffer), std::end(dev.txBuffer), 0);
  for (size_t k = 0; k < link::kRecordsPerPacket; ++k) {
    StepJogGenerator(motion);
    link::EncodeMotionRecord(dev.txBuffer + link::kRecordSize * k, motion.state.jog.sliceSteps);
    h.Set(f::cardBusy, 1);
    for (int j = 0; j < kDrivenAxes; ++j)
      h.SetAt(f::axisStepPosition, j,
              WrapAdd(h.Get(f::axisStepPosition, j), motion.state.jog.sliceSteps[j]));
    h.Set(f::positionsChanged, 1);
  }
  dev.SendMotion(static_cast<int32_t>(link::kMotionPacketSize));
}

}  // namespace qmx
