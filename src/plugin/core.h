// The plug-in's process-wide state: the host's blocks and callbacks, the
// device object, the link flag, the timer and watchdog, the jog generator's
// arrays and the stored settings.
//
// Threads: the host's thread runs entry points, the timer's thread runs
// control cycles. `lock` protects every field below it; it is never held
// across a sleep, a reconnect wait or a modal dialog.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/host_blocks.h"
#include "host/host_callbacks.h"
#include "link/driver.h"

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
};

struct StoredSettings {
  std::string profilePath;  // as the host passed it to SetProName
  int32_t motorDirNeg[4] = {};
  int32_t directionMask = 0;
  int32_t mpgOperationMode = 0;
  int32_t spindleIndex = 0;
};

struct Core {
  explicit Core(platform::Platform& p);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  platform::Platform& platform;

  // Set while StopPlug runs: a reconnect loop gives up and ticks do nothing.
  std::atomic<bool> stopRequested{false};

  std::recursive_mutex lock;  // protects everything below

  host::HostBlocks host;
  host::HostCallbacks callbacks;
  link::DriverApi driver;
  bool driverLoaded = false;
  std::unique_ptr<CTevraK720Win> device;  // null: no card at start-up
  bool cardConnected = false;

  // Timer and watchdog.
  bool updateFlag = false;
  bool timerRunning = false;
  uint32_t timerId = 0;
  int32_t ticksSinceUpdate = 0;
  bool cycleBusy = false;
  int32_t rateTick = 0;
  int32_t menuCommandId = 0;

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

  // Runs `ms` of sleep with `lock` released; the caller holds it once.
  void SleepUnlocked(uint32_t ms);
};

}  // namespace qmx
