// Input pins to host input signals, the handwheel selector switch, and the
// limit switches. Keeps no state between cycles.
#include "common/numeric.h"
#include "link/device.h"
#include "link/messages.h"
#include "signals/signals.h"

namespace qmx {

namespace f = host::field;
namespace c = host::code;

namespace {
constexpr uint8_t kInputPort = 1;

void MapInputPins(Signals& signals, uint32_t word) {
  const host::HostBlocks& h = signals.host;
  for (size_t k = 0; k < f::kInputSignals; ++k) {
    if (!h.Get(f::inputActive, k) || h.Get(f::inputPort, k) != kInputPort) continue;
    const unsigned bit = (h.Get(f::inputPin, k) - 1u) & 31u;
    const uint8_t negated = h.Get(f::inputNegated, k);
    const bool high = (word >> bit) & 1u;
    h.SetAt(f::inputState, k, high ? (negated == 0 ? 1 : 0) : negated);
  }
}

void FollowSelector(Signals& signals, uint8_t selector) {
  const host::HostCallbacks& cb = signals.callbacks;
  for (int i = 0; i < 4; ++i) {
    if ((selector >> i) & 1) continue;
    if (!cb.GetLED(c::kLedHandwheelAxis1 + i)) cb.DoButton(c::kButtonHandwheelAxis1 + i);
    break;
  }
  struct Step {
    double size;
    int32_t button;
  };
  static constexpr Step kSteps[3] = {
      {0.001, c::kButtonStep0p001}, {0.01, c::kButtonStep0p01}, {0.1, c::kButtonStep0p1}};
  for (int i = 0; i < 3; ++i) {
    if ((selector >> (4 + i)) & 1) continue;
    if (cb.GetDRO(c::kDroHandwheelStep) != kSteps[i].size) cb.DoButton(kSteps[i].button);
    break;
  }
}

void CheckLimits(Signals& signals) {
  const host::HostBlocks& h = signals.host;
  for (size_t axis = 0; axis < host::kHostAxes; ++axis) {
    const size_t limits[2] = {f::PlusLimitSignal(axis), f::MinusLimitSignal(axis)};
    const char* const texts[2] = {msg::kPlusLimit[axis], msg::kMinusLimit[axis]};
    for (int side = 0; side < 2; ++side) {
      if ((h.Get(f::inputState, limits[side]) & 1) && h.Get(f::limitOverride) == 0) {
        h.Set(f::emergency, 1);
        signals.link.device->PostHostMessage(texts[side]);
      }
    }
  }
}
}  // namespace

void UpdateInputs(Signals& signals, bool limitsSuppressed) {
  if (!signals.link.cardConnected || !signals.link.device) return;
  CTevraK720Win& dev = *signals.link.device;
  const uint32_t word = dev.inputBytes[0] | (dev.inputBytes[1] << 8) | (dev.inputBytes[2] << 16) |
                        (static_cast<uint32_t>(dev.inputBytes[3]) << 24);
  MapInputPins(signals, word);
  if (signals.callbacks.GetLED(c::kLedHandwheelMode)) FollowSelector(signals, dev.selectorBits);
  if (!limitsSuppressed) CheckLimits(signals);
}

}  // namespace qmx
