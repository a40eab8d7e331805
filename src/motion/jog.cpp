// JogOn and JogOff: keyboard, percentage and handwheel jogs loaded into the
// jog generator; the sequence machine's jog state then runs them to rest.
// Host thread only.
#include "common/numeric.h"
#include "host/host_callbacks.h"
#include "link/device.h"
#include "link/messages.h"
#include "link/protocol.h"
#include "motion/motion.h"

namespace qmx {

namespace f = host::field;
namespace c = host::code;

namespace {
bool ValidAxis(int32_t a) {
  return a >= 0 && a < kHostAxes;
}

double HandwheelFactor(int32_t k) {
  switch (k) {
    case 1:
      return 0.04;
    case 10:
      return 0.3;
    case 100:
      return 0.6;
    case 1000:
      return 0.8;
    default:
      return 0.01;
  }
}
}  // namespace

void JogOn(Motion& motion, int32_t axis, int32_t direction, double speed) {
  const host::HostBlocks& h = motion.host;
  const int32_t a = static_cast<int16_t>(axis & 0xFFFF);
  // The generator tables hold six axes; anything else would write past them.
  if (!ValidAxis(a) || !motion.link.device) return;
  if (!motion.link.cardConnected || h.Get(f::jogAllowed) == 0) return;
  if (h.Get(f::axisEnabled, a) == 0) {
    h.SetAt(f::axisJogging, a, 0);
    return;
  }
  if (h.Get(f::emergency)) {
    motion.link.device->PostHostMessage(msg::kJogInEmergency);
    return;
  }
  if (h.Get(f::homingActive) || h.Get(f::trajWriteIndex) != h.Get(f::trajReadIndex)) return;

  double v = speed != 0.0 ? speed : h.Get(f::maxVelocity, a);
  if (speed == 0.0) {
    const uint8_t* bypass = h.Get(f::jogPercentBypass);
    if (!bypass || *bypass == 0) v = v * h.Get(f::jogRatePercent) * 0.01;
  }
  const double spu = h.Get(f::stepsPerUnit, a);
  const int32_t stepsPerSecond = TruncToInt32(v * spu);
  // Steps per slice, fraction kept: a jog slower than one step per slice
  // still moves, at the requested average (JogGenerator::SetTarget).
  const double l = stepsPerSecond * link::kSliceSeconds;
  const int32_t m = TruncToInt32(h.Get(f::maxVelocity, a) * spu);
  double r = JogAccelStep(m, h.Get(f::acceleration, a) * spu);
  // NaN (zero tuning) fails the comparison; take the floor value then too.
  if (!(r >= 1.0)) r = 1.0;
  const int16_t d = static_cast<int16_t>(direction & 0xFFFF) == 0 ? 1 : -1;

  JogGenerator& g = motion.state.jog;
  double t;
  const bool handwheel = motion.callbacks.GetLED(c::kLedHandwheelMode);
  if (!handwheel) {
    if (g.jogSpeed[a] != 0.0) return;
    t = l;
  } else if (motion.settings.mpgOperationMode == 0) {
    if (g.jogSpeed[a] != 0.0) return;
    t = motion.callbacks.GetDRO(c::kDroJogPercent) * 0.01 * l;
    // A negative percentage would drive the speed below zero, which the
    // generator reads as motion the other way; it moves nothing instead.
    if (!(t > 0.0)) t = 0.0;
  } else {
    const int32_t k = TruncToInt32(motion.callbacks.GetDRO(c::kDroHandwheelStep) * 1000);
    int32_t w = TruncToInt32(TruncToInt32(l) * HandwheelFactor(k) * (motion.link.mpgSpeed * 0.01));
    if (w < 1) w = 1;
    t = w;
  }

  h.SetAt(f::axisJogging, a, 1);
  g.SetTarget(a, t);
  g.sliceSteps[a] = 0;
  g.jogRampSteps[a] = 0;
  g.jogAccelStep[a] = r;
  if (!handwheel || motion.settings.mpgOperationMode == 0) g.jogSpeed[a] = 0.0;
  g.jogDirection[a] = d;
  EndDwellEarly(motion);
  motion.state.motionState = state::kJog;
}

void JogOff(Motion& motion, int32_t axis) {
  const int32_t a = static_cast<int16_t>(axis & 0xFFFF);
  if (ValidAxis(a)) motion.state.jog.SetTarget(a, 0);
}

}  // namespace qmx
