// The frame's composition: every module's state and what crosses threads,
// put together once and handed to each module as the part it needs. Only
// the frame (plugin/) knows them all.
//
// Threads: the host's thread runs entry points, the timer's thread runs
// control cycles, each holding `cycle` (crossing/crossing.h) for its work:
// it guards the host's blocks and callbacks, the link, motion, signals and
// stored settings. `lifecycle` keeps control cycles, start-up and shutdown
// from overlapping one another; the device object lives until none of them
// is in progress. `messages`, `view`, `timer` and `profilePath` have locks
// of their own, held only for a copy.
#pragma once

#include <atomic>
#include <cstdint>

#include "crossing/crossing.h"
#include "host/host_blocks.h"
#include "host/host_callbacks.h"
#include "link/device.h"
#include "motion/motion.h"
#include "settings/host_profile.h"
#include "settings/stored_settings.h"
#include "signals/signals.h"
#include "ui/diagnostics.h"

namespace qmx::platform {
class Platform;
}

namespace qmx {

struct Core final : ui::DialogActions {
  explicit Core(platform::Platform& p);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  platform::Platform& platform;

  crossing::CycleState cycle;
  crossing::Lifecycle lifecycle;
  crossing::MessageQueue messages;
  crossing::View view;
  crossing::TimerHandOver timer;
  settings::ProfilePath profilePath;

  // Set by InitControl, read by Notify, both on the host's thread.
  std::atomic<int32_t> menuCommandId{0};

  // Guarded by `cycle`.
  host::HostBlocks host;
  host::HostCallbacks callbacks;
  StoredSettings settings;
  CardLink link;
  Motion motion;
  Signals signals;
  int32_t rateTick = 0;  // axis rates every second cycle

  // Copies the view out; the caller holds the cycle state.
  void PublishView();
  // The device object becomes current: motion starts from rest with it.
  void TakeDevice(std::unique_ptr<CTevraK720Win> device);

  // Reset: every motion of the plug-in's own ends at once and the spindle
  // stops; with no card, only the message that says so.
  void Reset();

  // The dialog's check box (host's thread): the settings file written,
  // then the mode taken under the cycle state.
  void SetMpgMode(bool on) override;
};

}  // namespace qmx
