// Signals: the card's input pins, the handwheel selector and the limit
// switches on the way in; the output pins, direction bits and spindle PWM
// on the way out. Run by the control cycle on the timer thread.
#pragma once

#include <array>
#include <cstdint>

namespace qmx {

struct Core;

// Maps the latest input bytes onto the host's input signals, follows the
// handwheel selector and trips the emergency state on a limit switch.
void UpdateInputs(Core& core);

// Output bytes 1 to 3 from the host's output signals on the card's port.
std::array<uint8_t, 3> ComputeOutputBytes(Core& core);
// Sends the output packet of this cycle.
void UpdateOutputs(Core& core);

// The spindle notifications 3, 4 and 5.
void NotifySpindle(Core& core, int32_t id);

}  // namespace qmx
