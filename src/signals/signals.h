// Signals: the card's input pins, the handwheel selector and the limit
// switches on the way in; the output pins, direction bits and spindle PWM
// on the way out. Run by the control cycle on the timer thread.
#pragma once

#include <array>
#include <cstdint>

#include "host/host_blocks.h"
#include "host/host_callbacks.h"
#include "link/device.h"
#include "settings/stored_settings.h"

namespace qmx {

// What the frame gives the signals, and their own state.
struct Signals {
  const host::HostBlocks& host;
  const host::HostCallbacks& callbacks;
  const StoredSettings& settings;
  CardLink& link;
  uint8_t spindlePwm = 0;  // 0 off, 1 to 200 the duty the card takes
};

// Maps the latest input bytes onto the host's input signals, follows the
// handwheel selector and, unless a homing suppresses them, trips the
// emergency state on a limit switch.
void UpdateInputs(Signals& signals, bool limitsSuppressed);

// Output bytes 1 to 3 from the host's output signals on the card's port.
std::array<uint8_t, 3> ComputeOutputBytes(Signals& signals);
// Sends the output packet of this cycle; the direction byte carries the
// running sequence's bits.
void UpdateOutputs(Signals& signals, int32_t sequenceModeBits);

// The spindle notifications 3, 4 and 5.
void NotifySpindle(Signals& signals, int32_t id);

}  // namespace qmx
