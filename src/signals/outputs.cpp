// Host output signals to the card's output bytes, the direction byte and
// the spindle PWM, sent in one output packet every connected cycle.
#include "common/numeric.h"
#include "link/device.h"
#include "link/protocol.h"
#include "signals/signals.h"

namespace qmx {

namespace f = host::field;

namespace {
constexpr uint8_t kOutputPort = 2;
constexpr double kPwmFull = 200.0;
}  // namespace

std::array<uint8_t, 3> ComputeOutputBytes(Signals& signals) {
  const host::HostBlocks& h = signals.host;
  std::array<uint8_t, 3> out{};
  for (size_t k = 0; k < f::kOutputSignals; ++k) {
    const int pin = h.Get(f::outputPin, k);
    if (!h.Get(f::outputActive, k) || h.Get(f::outputPort, k) != kOutputPort || pin > 16) continue;
    if (pin < 1) continue;  // pin 0 and negative pins address no output
    const int byte = pin <= 7 ? 0 : pin <= 14 ? 1 : 2;
    const int bit = pin - (byte == 0 ? 1 : byte == 1 ? 8 : 15);
    const bool driven = (h.Get(f::outputState, k) != 0) != (h.Get(f::outputNegated, k) != 0);
    const auto mask = static_cast<uint8_t>(1u << bit);
    out[byte] = driven ? (out[byte] | mask) : (out[byte] & ~mask);
  }
  for (auto& b : out) b &= 0x7F;
  return out;
}

void UpdateOutputs(Signals& signals, int32_t sequenceModeBits) {
  if (signals.host.Get(f::hostOffline) || !signals.link.cardConnected || !signals.link.device)
    return;
  const std::array<uint8_t, 3> out = ComputeOutputBytes(signals);
  const auto direction = static_cast<uint8_t>(
      ((signals.settings.directionMask & 0xFF) | (sequenceModeBits & 0xFF)) & 0x7F);
  const link::OutputPacket packet = link::EncodeOutputPacket(out, direction, signals.spindlePwm);
  signals.link.device->WriteRaw(packet.data(), packet.size());
  for (int i = 0; i < 3; ++i) signals.link.device->outputBytes[i] = out[i];
}

void NotifySpindle(Signals& signals, int32_t id) {
  const host::HostBlocks& h = signals.host;
  if (id == 4) {
    signals.spindlePwm = 0;
    return;
  }
  if (id != 3 && id != 5) return;
  if (!signals.link.cardConnected || !h.Get(f::spindleSpeedControl) || !h.Get(f::spindlePwmEnabled))
    return;
  double r = h.Get(f::spindleSpeedRatio);
  if (r > 1.0) r = 1.0;
  // Below 0 the byte would wrap past the 0..200 the card takes.
  if (r < 0.0) r = 0.0;
  const int32_t p = TruncToInt32(r * kPwmFull);
  signals.spindlePwm = p == 0 ? 1 : static_cast<uint8_t>(p & 0xFF);
}

}  // namespace qmx
