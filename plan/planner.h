// A trajectory planner standing in for the host's: straight moves cut into
// 4 ms slices and written into the host's trajectory ring a few hundred
// entries ahead of the plug-in.
//
// By default it blends (constant-velocity mode): it looks ahead over a
// window of up to kWindowMoves moves and goes through each junction at the
// speed the axes allow, braking only where the path needs it. A move with
// exactStop comes to rest at its end, on a slice boundary. The plan always
// ends at rest at the end of the window, so the planner can stop within
// what it has seen however the job goes on.
//
// Junction rule, per axis with acceleration A, at speed v through the
// start of a move, du the turn of the axis's share of the unit direction
// (in step space) between chords of the path either side, their length the
// travel of one or five slices at v (the fastest v that passes is taken):
//  - corners: over one slice's chords, v * du <= A * dt / 2, the axis's
//    velocity jumps by at most half of what it gains in a slice;
//  - curves: over five slices' chords, v^2 * du / len <= A / 2, following
//    the curve takes at most half of A, and a move within such a curve
//    keeps that share away from its ramps.
// The other half is for the path's own ramps, which use each axis's full A
// on straight stretches. A turn that moving each chord's far end by a step
// would undo is not counted: so much comes from the rounding of the moves'
// ends to whole steps, or from an arc's chords lying a step inside it, and
// its jump of at most two steps in a slice is what whole steps do anyway;
// so short moves along a line or an arc flow at full feed. A junction's
// limit is set once the path five slices beyond it is known, or when the
// ring runs low.
//
// Slices carry whole steps and end positions are their exact running sum,
// so the card's counters can be compared with the host's step positions.
// The continuous plan keeps every axis within its maximum velocity, which
// is rounded down to whole steps per slice, so the rounded slices do too.
// Measured from the slices, an axis's velocity changes over n slices by at
// most A * (n + 1/2) * dt (a corner's jump falls into the ramp's slices)
// plus what whole steps add: rounding positions moves a slice's count by
// less than a step either way, and a turn too small to tell from the
// rounding of the moves' ends goes through at speed.
// Moves are expanded lazily and the window is a fixed ring: memory stays
// flat however long the job, and a slice allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "host/host_blocks.h"
#include "link/protocol.h"

namespace qmx::testhost {

using StepVector = std::array<int32_t, 4>;  // X, Y, Z, A

struct Move {
  StepVector target{};
  double feed = 0;         // steps per second along the path
  double accel = 0;        // steps per second squared along the path
  int32_t tag = 0;         // the ring entries' entryTag
  bool exactStop = false;  // come to rest at the end of this move (G61, G61.1)
};

class Planner {
 public:
  static constexpr int32_t kMaxSliceSteps = 2000;  // a motion record holds 12 bits
  // Moves planned ahead; a caller keeping PendingMoves() at this many gives
  // the planner all the look-ahead it uses.
  static constexpr size_t kWindowMoves = 2048;
  // While the ring holds at least this many entries, Fill keeps back the
  // slices whose speed the end of the window still limits, waiting for more
  // moves; below it, it writes them (the plan is safe, only slower).
  static constexpr int32_t kLowWater = 100;

  Planner();

  // Per axis, in steps per second and steps per second squared; 0 (the
  // default) for none: then only the moves' own feed and acceleration
  // hold, and the latter stands for each axis's at junctions. Applies to
  // what is planned from now on.
  void SetAxisLimits(const std::array<double, 4>& maxVelocity,
                     const std::array<double, 4>& acceleration);

  // Where the next move starts, at rest; drops everything queued. The host
  // resets it after homing or probing.
  void SetPosition(const StepVector& p);
  const StepVector& position() const { return end_; }

  void Queue(const Move& move);
  // Writes slices into the ring until `lead` entries wait or nothing is
  // left (see kLowWater); never overwrites an entry the plug-in has not
  // read. Sets the host's flush flag once the last slice is in the ring.
  size_t Fill(const host::HostBlocks& blocks, int32_t lead);

  bool Done() const { return moves_.empty() && count_ == 0; }
  uint64_t slicesWritten() const { return slicesWritten_; }
  // Moves not yet completely in the ring.
  size_t PendingMoves() const { return moves_.size() + count_; }

 private:
  struct Block {
    StepVector start{}, target{};
    double unit[4] = {};
    double length = 0;
    double cruise = 0;     // top speed along the path
    double accel = 0;      // along the path
    double moveAccel = 0;  // what the move asked for
    double maxEntry = 0;   // the junction's speed limit
    double entry = 0;      // the most from which the window's end is reached at rest
    double span = 0;       // the chords a junction's directions are taken over
    bool pending = false;  // the junction at its start waits for the path beyond
    bool stopAtEnd = false;
    int32_t tag = 0;
  };

  void Admit();
  void Plan(const Move& mv);
  // Sets the speed limits of junctions whose path on both sides is known,
  // or, when `force`, of all of them with what is known.
  void SettleJunctions(bool force);
  bool ForwardPoint(size_t k, double w, double p[4], double& along) const;
  void BackPoint(size_t k, double w, double p[4], double& along) const;
  void Turn(size_t k, double span, double du[4], double& reach) const;
  void SettleJunction(size_t k);
  // The backward pass from block k: each entry the most from which the
  // next limit ahead is still reached; stops where nothing changes.
  void Replan(size_t k);
  bool SpeedSettled() const;
  // Plays one slice of the plan; false when nothing is planned.
  bool NextSlice(StepVector& end, int32_t& tag);
  Block& At(size_t k) { return window_[(head_ + k) % kWindowMoves]; }
  const Block& At(size_t k) const { return window_[(head_ + k) % kWindowMoves]; }

  std::array<double, 4> sliceCap_{};   // most steps an axis makes in a slice
  std::array<double, 4> axisAccel_{};  // 0: none
  // What SetAxisLimits was last given.
  std::array<double, 4> limitsVelocity_{}, limitsAccel_{};

  std::deque<Move> moves_;     // queued, not yet in the window
  std::vector<Block> window_;  // ring of kWindowMoves
  size_t head_ = 0, count_ = 0;
  size_t firstPending_ = 1;  // no junction before it waits
  double done_ = 0;          // distance covered along the front block
  double speed_ = 0;         // speed there
  // What is left of the front block, planned from where it stood when the
  // profile was made: a ramp up to peakSpeed, a cruise at it, a ramp down
  // to exitSpeed. Speeds in steps per second, lengths in steps along the
  // path, times in seconds from the profile's start. Slices only read it;
  // it is made again when the block or its exit speed changes.
  struct Profile {
    bool valid = false;
    // Whether exitTarget is still the window's: the exit speed changes only
    // as moves are planned, so the slices between need not look it up.
    bool exitCurrent = false;
    double exitTarget = 0;  // the exit speed it was made for
    double entrySpeed = 0, peakSpeed = 0, exitSpeed = 0;
    double rampUpLength = 0, cruiseLength = 0, rampDownLength = 0;
    double rampUpTime = 0, cruiseTime = 0, rampDownTime = 0;
    double rest = 0, done = 0;  // left to go and covered when it was made
    double elapsed = 0;         // time into it
    // Worked out once for every slice: when the cruise ends and the whole
    // profile does, the length to the cruise's end, and the rates of the
    // ramps up and down (steps per second squared, both positive).
    double cruiseEndTime = 0, totalTime = 0, cruiseEndLength = 0;
    double rampUpAccel = 0, rampDownAccel = 0;
    uint8_t axes = 0, axis[4] = {};  // the axes the block moves
  };
  void MakeProfile(double exitTarget);
  Profile profile_;
  double ahead_ = 0;      // distance from there to the window's end
  StepVector planEnd_{};  // end of the last block in the window
  StepVector end_{};      // end of everything queued so far
  StepVector cursor_{};   // end of the last slice written
  uint64_t slicesWritten_ = 0;
};

}  // namespace qmx::testhost
