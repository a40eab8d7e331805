// The reliability rig: the real plug-in on the simulated mill, one activity
// (idle, streaming, jog, homing, probe, dwell) with one fault injected at a
// chosen moment, and the checks every run must pass afterwards: the
// activity ends, the link comes back, the host was told, the card's
// counters and the host's step positions agree (or the disagreement is one
// the design announces), and the status stream is in step again.
//
// The fault matrix runs one rig per combination; the soak keeps one rig
// and runs many episodes on it. All time is the simulated clock's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testhost/test_host.h"
#include "world.h"

namespace qmx::reliability {

enum class Activity : uint8_t { kIdle, kStreaming, kJog, kHoming, kProbe, kDwell, kCount };

enum class Fault : uint8_t {
  kNone,
  kUnplugReplug,
  kPowerLoss,
  kStatusFailsOnce,
  kStatusFailsAWhile,
  kReadFailsOnce,
  kReadFailsAWhile,
  kWriteFailsOnce,
  kWriteFailsAWhile,
  kShortWriteOnce,
  kShortWriteTwice,
  kShortWritesAWhile,
  kReceiveOverflow,
  kTruncatedFrame,
  kGarbledFrame,
  kStrayByte,
  kStopPlug,
  kStopPlugInReconnect,
  kUpdateStops,
  kConcurrentEntryPoints,
  kConcurrentDuringReconnect,
  kCount
};

const char* Name(Activity a);
const char* Name(Fault f);
// Faults after which the plug-in is stopped on purpose: the link stays down.
bool EndsThePlugin(Fault f);

// Where a homing of Z without faults leaves the machine relative to the
// host's new position (the card plays on after the plug-in sees the switch
// release): measured once on a rig of its own, before any other rig exists.
int64_t CleanHomingOffset();

// Why the design lets positions drift without a message after this fault
// during this activity; null where a drift must be announced.
const char* SilentDriftReason(Activity a, Fault f);

// Whether a posted message tells the machinist that motion may have been
// lost, so positions must be checked: the USB text and "Data Send Failed！"
// both ask for a new homing. "Connected…" does not.
bool SaysPositionsMayBeWrong(const std::string& text);

// How long an activity runs without faults, so that injection moments can
// be spread over it.
double ActivityMs(Activity a);

struct Outcome {
  bool rest = false;                  // the activity ended within its limit
  bool linkUp = false;                // the plug-in talks to the card again (or, stopped: cleanly)
  bool reconnected = false;           // the plug-in reopened the card after the fault
  bool told = false;                  // a message after the fault said positions may be wrong
  bool agree = false;                 // counters and step positions agree as the design keeps them
  bool agreeJudged = true;            // false where entry points rebase positions at random
  bool statusInStep = false;          // the host sees the card's handwheel count again
  bool motionWorks = false;           // a streamed move after the fault reaches the card exactly
  bool emergency = false;             // the run ended in an emergency (a limit alarm)
  std::vector<std::string> messages;  // posted after the fault, GBK as posted
  std::string detail;                 // what differed, for failure output

  bool Ok() const { return rest && linkUp && motionWorks && statusInStep; }
};

// One host, card and mill, started and connected.
class Rig {
 public:
  explicit Rig(const sim::WorldConfig& config = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Streaming queues this many random moves (a job) instead of the two
  // fixed ones; 0 keeps the fixed ones.
  int jobMoves = 0;

  testhost::TestHost& host() { return *host_; }
  const host::HostBlocks& h() { return host_->blocks(); }

  // Runs `activity` from now with `fault` injected `atMs` after its start,
  // then every check. `random` picks the bytes and calls the fault uses.
  Outcome Run(Activity activity, Fault fault, double atMs, std::mt19937& random);

  // Where positions stand: the host's step positions less the card's
  // counters, per driven axis. Constant while the two agree.
  std::array<int64_t, 4> Offsets();
  int32_t StepPosition(int axis);
  int64_t Counter(int axis);
  bool AtRest();

 private:
  void Begin(Activity activity, std::mt19937& random);
  void Schedule(Fault fault, double atMs, double startMs, std::mt19937& random);
  void RunConcurrent(Activity activity, Fault fault, double atMs, double startMs,
                     std::mt19937& random);
  // A probe is over when it published its result, unless an entry point
  // may have cancelled it or its packet never reached the card (more than
  // `probePacketsBefore` seen), which refuses it.
  bool RunToRest(Activity activity, bool probeMayBeCancelled, uint64_t probePacketsBefore,
                 double notBeforeMs, double limitMs);
  struct Baseline {
    std::array<int64_t, 4> offsets{};
    std::array<int32_t, 3> probeStart{};
    uint64_t probePackets = 0;
    int64_t homeReference = 0;
  };
  void CheckAgreement(Activity activity, const Baseline& base, Outcome& out);
  void CheckAfterwards(Outcome& out);
  size_t MessageCount() { return host_->Messages().size(); }

  friend int64_t CleanHomingOffset();
  std::unique_ptr<testhost::TestHost> host_;
  sim::MachineConfig machine_;
  int64_t lastHomeOffset_ = 0;  // machine less host on the homed axis, last judged
};

// The fault's own length: from injection to the moment it is over.
double FaultMs(Fault f);

}  // namespace qmx::reliability
