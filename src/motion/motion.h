// Motion: the host's trajectory streamed to the card, and the plug-in's own
// moves (jogs, homing, probing, dwell, reset) run from one per-axis jog
// generator and one multi-cycle sequence machine.
//
// Cycle functions and the entry points' requests run as the owner of the
// cycle state (plugin/core.h), normally a control cycle; the requests
// never write to the card themselves.
#pragma once

#include <cstdint>

namespace qmx {

struct Core;

namespace state {
inline constexpr int32_t kIdle = 0;
inline constexpr int32_t kHomeSeek = 1;
inline constexpr int32_t kHomeBrake = 2;
inline constexpr int32_t kHomeBackOff = 3;
inline constexpr int32_t kHomeFinish = 5;
inline constexpr int32_t kDwell = 6;
inline constexpr int32_t kProbeMove = 7;
inline constexpr int32_t kProbeWait = 8;
inline constexpr int32_t kProbePublish = 9;
inline constexpr int32_t kJog = 13;
}  // namespace state

inline constexpr int32_t kModeBitsHomeBackOff = 5;
inline constexpr int32_t kModeBitsProbe = 3;

// Trajectory streaming (control cycle, while no sequence runs).
void StreamTrajectory(Core& core);
void SendTrajectoryPacket(Core& core);

// Jog generator: one slice, and one full 25-slice jog packet.
// The ramp of a jog or a homing seek, in steps per slice per slice, from
// the axis's top speed (steps per second) and its acceleration (steps per
// second squared). NaN for an axis without tuning.
double JogAccelStep(int32_t maxStepsPerSecond, double accelStepsPerSecond2);
void StepJogGenerator(Core& core);
void SendJogPacket(Core& core);
// Every axis stops at once, without a ramp: speeds, targets, steps and
// ramp distances to 0 and no axis left jogging.
void HaltAllAxes(Core& core);

// Sequence machine (control cycle).
void StepSequence(Core& core);
bool Homing(int32_t motionState);
// A homing cut short (Reset, an emergency, the link lost) gives back what
// it switched off: the limit checks, the soft limits as they were before
// it, and the host's homing flags. Nothing when no homing runs.
void EndHomingEarly(Core& core);
// The link is down: a homing ends there, its axes at rest.
void EndHomingOnLinkLoss(Core& core);

// Entry points; an axis outside 0..5 is ignored.
void JogOn(Core& core, int32_t axis, int32_t direction, double speed);
void JogOff(Core& core, int32_t axis);
void StartHoming(Core& core, int32_t axis);
void Probe(Core& core);
void StartProbe(Core& core);
// The probe packet of a probe started since the last cycle, sent by the
// connected cycle before anything else; a probe whose packet does not go
// out ends there, refused.
void SendProbeStart(Core& core);
void DoDwell(Core& core, double time);
// A dwell that another motion, a Reset or an emergency cuts short has
// ended too: the host's dwell flag drops. Nothing when no dwell runs.
void EndDwellEarly(Core& core);
void Reset(Core& core);

}  // namespace qmx
