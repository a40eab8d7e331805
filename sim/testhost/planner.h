// A small trajectory planner standing in for the host's: straight moves cut
// into 4 ms slices with a trapezoidal velocity profile, written into the
// host's trajectory ring a few hundred entries ahead of the plug-in.
//
// Slices carry whole steps and end positions are their exact running sum,
// so the card's counters can be compared with the host's step positions.
// Moves are expanded lazily: memory stays flat however long the job.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "host/host_blocks.h"

namespace qmx::testhost {

using StepVector = std::array<int32_t, 4>;  // X, Y, Z, A

struct Move {
  StepVector target{};
  double feed = 0;   // steps per second along the path
  double accel = 0;  // steps per second squared along the path
  int32_t tag = 0;   // the ring entries' entryTag
};

class Planner {
 public:
  static constexpr double kSliceSeconds = 0.004;
  static constexpr int32_t kMaxSliceSteps = 2000;  // a motion record holds 12 bits

  // Where the next move starts; the host resets it after homing or probing.
  void SetPosition(const StepVector& p);
  const StepVector& position() const { return end_; }

  void Queue(const Move& move);
  // Writes slices into the ring until `lead` entries wait or nothing is
  // left; never overwrites an entry the plug-in has not read. Sets the
  // host's flush flag once the last slice is in the ring.
  size_t Fill(const host::HostBlocks& blocks, int32_t lead);

  bool Done() const { return moves_.empty() && !active_; }
  uint64_t slicesWritten() const { return slicesWritten_; }
  // Moves not yet completely in the ring.
  size_t PendingMoves() const;

 private:
  struct Active {
    StepVector start{}, target{};
    double unit[4] = {};
    double length = 0, v = 0, a = 0, ta = 0, tc = 0, total = 0;
    int64_t slices = 0, next = 1;
    int32_t tag = 0;
  };
  bool StartNext();
  StepVector PositionAt(const Active& m, double t) const;

  std::deque<Move> moves_;
  bool active_ = false;
  Active m_{};
  StepVector end_{};     // end of everything queued so far
  StepVector cursor_{};  // end of the last slice written
  uint64_t slicesWritten_ = 0;
};

}  // namespace qmx::testhost
