// Motion: the host's trajectory streamed to the card, and the plug-in's own
// moves (jogs, homing, probing, dwell, reset) run from one per-axis jog
// generator and one multi-cycle sequence machine.
//
// Cycle functions and the entry points' requests run as the holder of the
// cycle state (crossing/crossing.h), normally a control cycle; the requests
// never write to the card themselves.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "crossing/crossing.h"
#include "host/host_blocks.h"
#include "host/host_callbacks.h"
#include "link/device.h"
#include "motion/jog_generator.h"
#include "settings/stored_settings.h"

namespace qmx {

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

// The state of the plug-in's own motion: the jog generator and the
// sequence machine. Fresh, all at rest, for every device object.
struct MotionState {
  JogGenerator jog;
  int32_t motionState = state::kIdle;  // the sequence that runs
  int32_t dwellStartTick = 0;          // tick count in ms when a dwell began
  int32_t dwellMs = 0;
  // Host step positions of X, Y and Z when the probe packet was sent.
  double probeStartPosition[3] = {};
  bool probePacketPending = false;  // a probe started; its packet not yet sent
  bool limitsSuppressed = false;    // limit-switch checks skipped while set
  int16_t homingAxis = 0;
  int32_t homeSpeed = 0;
  uint8_t softLimitsBeforeHoming = 1;
  // The direction byte's sequence bits (homing back-off, probing).
  int32_t sequenceModeBits = 0;
  int32_t contactWaitCycles = 0;
  double resultWaitCycles = 0.0;
};

// What the frame gives motion, and motion's own state.
struct Motion {
  const host::HostBlocks& host;
  const host::HostCallbacks& callbacks;
  crossing::CycleState& cycle;
  Clock& clock;
  const StoredSettings& settings;
  CardLink& link;
  MotionState state;
};

// Trajectory streaming (control cycle, while no sequence runs).
void StreamTrajectory(Motion& motion);
void SendTrajectoryPacket(Motion& motion);

// Jog generator: one slice, and one full 25-slice jog packet.
// The ramp of a jog or a homing seek, in steps per slice per slice, from
// the axis's top speed (steps per second) and its acceleration (steps per
// second squared). NaN for an axis without tuning.
double JogAccelStep(int32_t maxStepsPerSecond, double accelStepsPerSecond2);
void StepJogGenerator(Motion& motion);
void SendJogPacket(Motion& motion);
// Every axis stops at once, without a ramp: speeds, targets, steps and
// ramp distances to 0 and no axis left jogging.
void HaltAllAxes(Motion& motion);

// Sequence machine (control cycle).
void StepSequence(Motion& motion);
bool Homing(int32_t motionState);
// A homing cut short (Reset, an emergency, the link lost) gives back what
// it switched off: the limit checks, the soft limits as they were before
// it, and the host's homing flags. Nothing when no homing runs.
void EndHomingEarly(Motion& motion);
// The link is down: a homing ends there, its axes at rest.
void EndHomingOnLinkLoss(Motion& motion);

// Entry points; an axis outside 0..5 is ignored.
void JogOn(Motion& motion, int32_t axis, int32_t direction, double speed);
void JogOff(Motion& motion, int32_t axis);
void StartHoming(Motion& motion, int32_t axis);
void Probe(Motion& motion);
void StartProbe(Motion& motion);
// The probe packet of a probe started since the last cycle, sent by the
// connected cycle before anything else; a probe whose packet does not go
// out ends there, refused.
void SendProbeStart(Motion& motion);
void DoDwell(Motion& motion, double time);
// A dwell that another motion, a Reset or an emergency cuts short has
// ended too: the host's dwell flag drops. Nothing when no dwell runs.
void EndDwellEarly(Motion& motion);
// False when there was nothing to reset (no card): the message says so.
bool Reset(Motion& motion);

}  // namespace qmx
