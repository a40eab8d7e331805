// The plug-in's process-wide state: the host's blocks and callbacks, the
// device object, the link flag, the timer and watchdog, the jog generator's
// arrays and the stored settings.
//
// Threads: the host's thread runs entry points, the timer's thread runs
// control cycles. The fields below `cycleBusy` belong to whoever owns the
// cycle state: a control cycle for its whole length, driver calls
// included, or a start-up or shutdown call while no cycle runs. Entry
// points never touch them: they post requests (plugin/requests.h) that
// the next cycle applies before its first step, and read the view the
// cycle publishes. What the host's thread shares with the timer's is
// copied under locks held only for the copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/host_blocks.h"
#include "host/host_callbacks.h"
#include "link/driver.h"
#include "plugin/requests.h"

namespace qmx::platform {
class Platform;
}

namespace qmx {

class CTevraK720Win;
inline constexpr int kAxes = 6;
inline constexpr int kDrivenAxes = 4;  // X, Y, Z, A produce steps

// The per-axis velocity generator shared by jogs, homing, probing and Reset.
struct JogGenerator {
  int32_t jogTargetSpeed[kAxes] = {};  // steps per slice
  double jogSpeed[kAxes] = {};         // steps per slice, never negative
  double jogAccelStep[kAxes] = {};     // steps per slice per slice
  int16_t jogDirection[kAxes] = {};    // +1 or -1
  int32_t jogRampSteps[kAxes] = {};    // steps covered while accelerating
  int32_t sliceSteps[kAxes] = {};      // signed steps of the slice being built
  // A requested speed between whole steps per slice: its part below the
  // whole steps of jogTargetSpeed (0 for a whole-step request), and the
  // part of a step the slices so far owe, so that the average is the
  // request and a speed below one step per slice still moves.
  double jogTargetFraction[kAxes] = {};
  double sliceCarry[kAxes] = {};

  // Every target is set through these: whole steps per slice, or any speed.
  void SetTarget(int axis, int32_t stepsPerSlice) {
    jogTargetSpeed[axis] = stepsPerSlice;
    jogTargetFraction[axis] = 0.0;
    sliceCarry[axis] = 0.0;
  }
  void SetTarget(int axis, double stepsPerSlice);
};

struct StoredSettings {
  int32_t motorDirNeg[4] = {};
  int32_t directionMask = 0;
  int32_t mpgOperationMode = 0;
  int32_t spindleIndex = 0;
};

// What the host's thread may read of the cycle state: published by its
// owner at the end of every cycle and of every start-up or shutdown call.
struct DeviceView {
  bool haveDevice = false;
  uint8_t inputBytes[4] = {255, 255, 255, 255};
  uint8_t selectorBits = 255;
  uint8_t outputBytes[3] = {};
  int32_t mpgOperationMode = 0;
};

struct Core {
  explicit Core(platform::Platform& p);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  platform::Platform& platform;

  // Set while StopPlug runs: a reconnect loop gives up and ticks do nothing.
  std::atomic<bool> stopRequested{false};
  // Ownership of the cycle state (everything from `host` on): set by the
  // owner, a control cycle or a start-up or shutdown call. A tick that
  // finds it set runs no cycle.
  std::atomic<bool> cycleBusy{false};
  bool TryOwn() { return !cycleBusy.exchange(true, std::memory_order_acquire); }
  void Disown() { cycleBusy.store(false, std::memory_order_release); }

  RequestMailbox requests;
  // Where the owner takes the waiting requests to, so that no cycle
  // builds a mailbox's worth of them on its stack. Applying one never
  // pauses (only connecting does), so it is never in use twice at once.
  Request takenRequests[RequestMailbox::kCapacity];
  // Set by InitControl, read by Notify, both on the host's thread.
  std::atomic<int32_t> menuCommandId{0};

  // Timer and watchdog, between Update and TimerTick.
  std::mutex timerLock;  // protects the four fields below
  bool updateFlag = false;
  bool timerRunning = false;
  uint32_t timerId = 0;
  int32_t ticksSinceUpdate = 0;
  // Marks the timer stopped; true, with its id, when one was running, for
  // the caller to kill outside every lock.
  bool TakeTimer(uint32_t& id);

  // The host profile's path, set by SetProName, read by every accessor.
  std::mutex profilePathLock;
  std::string profilePath;

  // The view for the host's thread.
  std::mutex viewLock;
  DeviceView view;
  DeviceView View();
  // Copies the view out; the caller owns the cycle state.
  void PublishView();

  host::HostBlocks host;
  host::HostCallbacks callbacks;
  link::DriverApi driver;
  bool driverLoaded = false;
  std::unique_ptr<CTevraK720Win> device;  // null: no card at start-up
  bool cardConnected = false;

  int32_t rateTick = 0;

  // Motion.
  JogGenerator jog;
  int32_t sequenceModeBits = 0;
  int32_t contactWaitCycles = 0;
  double resultWaitCycles = 0.0;

  // Status feedback.
  int32_t mpgRawSpeed = 0;
  int32_t mpgSpeed = 0;
  int32_t previousStepPosition[kAxes] = {};

  // Outputs.
  uint8_t spindlePwm = 0;

  StoredSettings settings;

  // The owner's wait (reconnect retries, the start-up pause): sleeps, then
  // applies the requests posted meanwhile, as a cycle would.
  void Pause(uint32_t ms);
};

}  // namespace qmx
