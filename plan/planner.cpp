// Look-ahead planning of straight moves and their slicing into the host's
// trajectory ring.
#include "planner.h"

#include <algorithm>
#include <cmath>

#include "common/numeric.h"

namespace qmx::testhost {

namespace f = host::field;

namespace {
constexpr double kDt = link::kSliceSeconds;
constexpr double kNoAccel = 1e12;  // a move without an acceleration
// A junction's chords are at least this long, in steps, so that the
// whole-step ends of slow moves do not hide a corner.
constexpr double kMinSpan = 8;
// Keeps speeds a hair under a whole number of steps per slice, so that
// rounding cannot add a step.
constexpr double kCapMargin = 1 - 1e-9;
// Curves are measured over chords this many slices of travel long, where
// the rounding of the moves' ends is small beside the turn.
constexpr double kCurveSlices = 5;

double Distance(const double a[4], const double b[4]) {
  double sq = 0;
  for (int j = 0; j < 4; ++j) sq += (a[j] - b[j]) * (a[j] - b[j]);
  return std::sqrt(sq);
}
}  // namespace

Planner::Planner() : window_(kWindowMoves) {
  sliceCap_.fill(kMaxSliceSteps * kCapMargin);
}

void Planner::SetAxisLimits(const std::array<double, 4>& maxVelocity,
                            const std::array<double, 4>& acceleration) {
  // The host sets them before every move; they seldom change.
  if (maxVelocity == limitsVelocity_ && acceleration == limitsAccel_) return;
  limitsVelocity_ = maxVelocity;
  limitsAccel_ = acceleration;
  for (int j = 0; j < 4; ++j) {
    double cap = kMaxSliceSteps;
    if (maxVelocity[j] > 0) {
      // Whole steps per slice, so that no rounded slice goes faster.
      const double steps = maxVelocity[j] * kDt;
      cap = std::min(cap, steps >= 1 ? std::floor(steps + 1e-9) : steps);
    }
    sliceCap_[j] = cap * kCapMargin;
    axisAccel_[j] = acceleration[j] > 0 ? acceleration[j] : 0;
  }
}

void Planner::SetPosition(const StepVector& p) {
  moves_.clear();
  head_ = count_ = 0;
  firstPending_ = 1;
  done_ = speed_ = ahead_ = 0;
  profile_.valid = false;
  planEnd_ = end_ = cursor_ = p;
}

void Planner::Queue(const Move& move) {
  moves_.push_back(move);
  end_ = move.target;
  Admit();
}

void Planner::Admit() {
  while (!moves_.empty() && count_ < kWindowMoves) {
    Plan(moves_.front());
    moves_.pop_front();
  }
}

// Forward pass, once per move: the move becomes a block at the window's
// end with its top speed and acceleration along the path, capped by every
// axis's; its entry starts at 0 (the window ends at rest), and the
// backward pass and the junction limits then raise what they can.
void Planner::Plan(const Move& mv) {
  profile_.exitCurrent = false;
  Block b;
  b.start = planEnd_;
  b.target = mv.target;
  b.tag = mv.tag;
  double sq = 0;
  for (int j = 0; j < 4; ++j) {
    b.unit[j] = static_cast<double>(mv.target[j]) - b.start[j];
    sq += b.unit[j] * b.unit[j];
  }
  b.length = std::sqrt(sq);
  if (b.length == 0) {
    // Nothing to move; an exact stop still stops the move before.
    if (mv.exactStop && count_ > 0) {
      At(count_ - 1).stopAtEnd = true;
      SettleJunctions(false);
    }
    return;
  }
  planEnd_ = mv.target;
  b.cruise = mv.feed > 0 ? mv.feed : 1.0;
  b.moveAccel = mv.accel > 0 ? mv.accel : kNoAccel;
  b.accel = b.moveAccel;
  for (int j = 0; j < 4; ++j) {
    b.unit[j] /= b.length;
    const double u = std::fabs(b.unit[j]);
    if (u == 0) continue;
    b.cruise = std::min(b.cruise, sliceCap_[j] / (kDt * u));
    if (axisAccel_[j] > 0) b.accel = std::min(b.accel, axisAccel_[j] / u);
  }
  b.stopAtEnd = mv.exactStop;
  // After a stop, or from rest, the move starts at rest; otherwise its
  // junction waits until the path beyond it is known.
  b.pending = count_ > 0 && !At(count_ - 1).stopAtEnd;
  b.span = std::max(kMinSpan, b.cruise * kDt);
  if (b.pending) b.span = std::max(b.span, At(count_ - 1).cruise * kDt);
  b.maxEntry = b.entry = 0;
  At(count_) = b;
  ++count_;
  ahead_ += b.length;
  Replan(count_ - 1);
  SettleJunctions(false);
}

// The point `w` along the path from the start of block k, or where the
// path stops short of it, and how far along the path that is; whether the
// path reached that far or stops.
bool Planner::ForwardPoint(size_t k, double w, double p[4], double& along) const {
  along = 0;
  for (size_t i = k; i < count_; ++i) {
    const Block& b = At(i);
    if (b.length >= w - along) {
      for (int j = 0; j < 4; ++j) p[j] = b.start[j] + b.unit[j] * (w - along);
      along = w;
      return true;
    }
    along += b.length;
    if (b.stopAtEnd || i + 1 == count_) {
      for (int j = 0; j < 4; ++j) p[j] = b.target[j];
      return b.stopAtEnd;
    }
  }
  return false;
}

// The point `w` back along the path from the start of block k, or the
// last stop or the window's start if nearer.
void Planner::BackPoint(size_t k, double w, double p[4], double& along) const {
  along = 0;
  for (size_t i = k; i-- > 0;) {
    const Block& b = At(i);
    if (b.length >= w - along) {
      for (int j = 0; j < 4; ++j) p[j] = b.target[j] - b.unit[j] * (w - along);
      along = w;
      return;
    }
    along += b.length;
    if (i == 0 || At(i - 1).stopAtEnd) {
      for (int j = 0; j < 4; ++j) p[j] = b.start[j];
      return;
    }
  }
}

// Junction pass: from the first junction still pending, sets the speed
// limit of each whose path five slices beyond is in the window (all of
// them when `force`, the ring running low), stopping at the first that
// must wait.
void Planner::SettleJunctions(bool force) {
  size_t k = std::max<size_t>(firstPending_, 1);
  for (; k < count_; ++k) {
    if (!At(k).pending) continue;
    double p[4], along;
    if (!force && !ForwardPoint(k, kCurveSlices * At(k).span, p, along)) break;
    SettleJunction(k);
  }
  firstPending_ = k;
}

// Per axis, how much the path's direction turns at the start of block k,
// between chords `span` long either side, less what a step at either
// chord's far end can fake (a step over its length); and the shorter
// distance along the path either side.
void Planner::Turn(size_t k, double span, double du[4], double& reach) const {
  const Block& b = At(k);
  double here[4], back[4], ahead[4];
  for (int j = 0; j < 4; ++j) here[j] = b.start[j];
  double alongBack, alongAhead;
  BackPoint(k, span, back, alongBack);
  ForwardPoint(k, span, ahead, alongAhead);
  reach = std::min(alongBack, alongAhead);
  const double lb = Distance(here, back), la = Distance(ahead, here);
  for (int j = 0; j < 4; ++j) du[j] = 0;
  if (lb == 0 || la == 0) return;
  const double rounding = 1 / lb + 1 / la;
  for (int j = 0; j < 4; ++j)
    du[j] =
        std::max(0.0, std::fabs((ahead[j] - here[j]) / la - (here[j] - back[j]) / lb) - rounding);
}

// The chords are the travel of one and five slices at the speed tried, so
// that a corner ahead or behind does not count as a turn here once the
// chords end short of it: the speed is searched down from the moves' top.
void Planner::SettleJunction(size_t k) {
  Block& b = At(k);
  const Block& q = At(k - 1);
  const double jointAccel = std::min(q.moveAccel, b.moveAccel);
  const double top = std::min(q.cruise, b.cruise);
  double corner[4], curve[4], unused, reach = 0, cap = top;
  for (double v = top;;) {
    const double span = std::max(kMinSpan, v * kDt);
    Turn(k, span, corner, unused);
    Turn(k, kCurveSlices * span, curve, reach);
    cap = top;
    for (int j = 0; j < 4; ++j) {
      const double a = axisAccel_[j] > 0 ? std::min(axisAccel_[j], jointAccel) : jointAccel;
      // The jump at a corner: at most half of what the axis gains in a slice.
      if (corner[j] > 0) cap = std::min(cap, a * kDt / (2 * corner[j]));
      // Following a curve, v^2 * turn / length: at most half of A.
      if (curve[j] > 0) cap = std::min(cap, std::sqrt(a * reach / (2 * curve[j])));
    }
    if (cap >= v || span == kMinSpan) {
      cap = std::min(cap, v);
      break;
    }
    v = std::max(cap, v / 1.25);
  }
  // A move within a curve leaves the curve's share of A to it.
  const double curveSpan = kCurveSlices * b.span;
  for (int j = 0; j < 4; ++j) {
    const double u = std::fabs(b.unit[j]);
    if (curve[j] <= 0 || b.length >= curveSpan || u == 0) continue;
    const double a = axisAccel_[j] > 0 ? std::min(axisAccel_[j], jointAccel) : jointAccel;
    const double share = std::min(a / 2, cap * cap * curve[j] / reach);
    b.accel = std::min(b.accel, (a - share) / u);
  }
  b.maxEntry = cap;
  b.pending = false;
  Replan(k);
}

// Backward pass: from block k towards the front, each block's entry speed
// becomes the most from which the next block's entry (or rest, at a stop
// or the window's end) is reached at the block's acceleration, within its
// junction limit; it stops at the first entry that does not change.
void Planner::Replan(size_t k) {
  profile_.exitCurrent = false;
  double exit = (At(k).stopAtEnd || k + 1 == count_) ? 0 : At(k + 1).entry;
  for (;; --k) {
    Block& b = At(k);
    const double e = std::min(b.maxEntry, std::sqrt(exit * exit + 2 * b.accel * b.length));
    if (e == b.entry) break;
    b.entry = e;
    if (k == 0 || At(k - 1).stopAtEnd) break;
    exit = e;
  }
}

// Whether the window reaches far enough beyond the front that its end no
// longer limits the speed there.
bool Planner::SpeedSettled() const {
  const Block& b = At(0);
  return ahead_ >= b.cruise * b.cruise / b.accel + 2 * kCurveSlices * b.span;
}

// Profile pass, for the front block only: from where it stands at the
// current speed, the fastest ramp up, cruise and ramp down that reaches
// exitTarget at its end, or the exit speed reachable if that is lower.
// The slices of the block then only evaluate it.
void Planner::MakeProfile(double exitTarget) {
  const Block& b = At(0);
  Profile& f = profile_;
  f.valid = true;
  f.exitTarget = exitTarget;
  f.rest = std::max(0.0, b.length - done_);
  f.done = done_;
  f.elapsed = 0;
  const double a = b.accel, entry = speed_, rest = f.rest;
  const double exit = std::min(exitTarget, std::sqrt(entry * entry + 2 * a * rest));
  double peak = entry, up = 0, down = rest;
  if (entry * entry < exit * exit + 2 * a * rest) {
    peak =
        std::max({std::min(b.cruise, std::sqrt((2 * a * rest + entry * entry + exit * exit) / 2)),
                  entry, exit});
    up = std::min(rest, (peak * peak - entry * entry) / (2 * a));
    down = std::min(rest - up, (peak * peak - exit * exit) / (2 * a));
  }
  f.entrySpeed = entry;
  f.peakSpeed = peak;
  f.exitSpeed = exit;
  f.rampUpLength = up;
  f.cruiseLength = std::max(0.0, rest - up - down);
  f.rampDownLength = down;
  f.rampUpTime = up > 0 ? 2 * up / (entry + peak) : 0;
  f.cruiseTime = f.cruiseLength > 0 ? f.cruiseLength / peak : 0;
  f.rampDownTime = down > 0 ? 2 * down / (peak + exit) : 0;
  // What every slice would work out again, in the same order. A ramp's
  // rate is only used within it, so where it lasts no time it is left 0.
  f.cruiseEndTime = f.rampUpTime + f.cruiseTime;
  f.totalTime = f.cruiseEndTime + f.rampDownTime;
  f.cruiseEndLength = f.rampUpLength + f.cruiseLength;
  f.rampUpAccel = f.rampUpTime != 0 ? (peak - entry) / f.rampUpTime : 0;
  f.rampDownAccel = f.rampDownTime != 0 ? (peak - exit) / f.rampDownTime : 0;
  f.axes = 0;
  for (int j = 0; j < 4; ++j)
    if (b.unit[j] != 0) f.axis[f.axes++] = static_cast<uint8_t>(j);
}

// Slice pass: advances the plan by one slice of time, through as many
// block ends as fall inside it (an exact stop ends the slice early), and
// rounds the point reached to whole steps.
bool Planner::NextSlice(StepVector& p, int32_t& tag) {
  if (count_ == 0) return false;
  double t = kDt;
  for (;;) {
    const Block& b = At(0);
    if (!profile_.valid || !profile_.exitCurrent) {
      const double exitTarget = (b.stopAtEnd || count_ == 1) ? 0.0 : At(1).entry;
      if (!profile_.valid || profile_.exitTarget != exitTarget) MakeProfile(exitTarget);
      profile_.exitCurrent = true;
    }
    const Profile& f = profile_;
    const double left = f.totalTime - f.elapsed;
    if (left <= t) {
      t -= left;
      p = b.target;
      tag = b.tag;
      const bool stop = b.stopAtEnd;
      ahead_ -= std::max(0.0, b.length - done_);
      speed_ = f.exitSpeed;
      done_ = 0;
      profile_.valid = false;
      head_ = (head_ + 1) % kWindowMoves;
      --count_;
      if (firstPending_ > 1) --firstPending_;
      if (count_ == 0) {
        ahead_ = speed_ = 0;
        return true;
      }
      // An exact stop ends its slice where it stops.
      if (stop || t <= 0) return true;
      continue;
    }
    const double e = profile_.elapsed += t;
    double s;
    if (e <= f.rampUpTime) {
      s = f.entrySpeed * e + f.rampUpAccel * e * e / 2;
      speed_ = f.entrySpeed + f.rampUpAccel * e;
    } else if (e <= f.cruiseEndTime) {
      s = f.rampUpLength + f.peakSpeed * (e - f.rampUpTime);
      speed_ = f.peakSpeed;
    } else {
      const double r = e - f.rampUpTime - f.cruiseTime;
      s = f.cruiseEndLength + f.peakSpeed * r - f.rampDownAccel * r * r / 2;
      speed_ = std::max(f.exitSpeed, f.peakSpeed - f.rampDownAccel * r);
    }
    const double done = f.done + std::min(s, f.rest);
    ahead_ -= done - done_;
    done_ = done;
    // Only the axes the block moves: the others' products are 0 (or NaN),
    // which rounds to 0.
    p = b.start;
    for (uint8_t k = 0; k < f.axes; ++k) {
      const uint8_t j = f.axis[k];
      p[j] = b.start[j] + RoundToInt32(b.unit[j] * done_);
    }
    tag = b.tag;
    return true;
  }
}

size_t Planner::Fill(const host::HostBlocks& h, int32_t lead) {
  // A local copy of the block pointers, which the ring writes cannot
  // alias. The indices are read once: the plug-in's ticks run between the
  // host's steps (on either thread), never while Fill does.
  const host::HostBlocks blocks = h;
  const bool ring = blocks.Has(host::Block::Motion);
  const int32_t read = blocks.Get(f::trajReadIndex) & f::kRingMask;
  int32_t write = blocks.Get(f::trajWriteIndex) & f::kRingMask;
  size_t written = 0;
  for (;;) {
    const int32_t level = (write - read) & f::kRingMask;
    if (level >= lead || level >= 4095) break;
    if (!moves_.empty()) Admit();
    if (count_ == 0) break;
    if (level >= kLowWater) {
      // More moves may still come: keep the slices they could speed up.
      if (count_ < kWindowMoves && !SpeedSettled()) break;
    } else {
      SettleJunctions(true);
    }
    StepVector p;
    int32_t tag = 0;
    if (!NextSlice(p, tag)) break;
    double delta[4], end[4];
    for (int j = 0; j < 4; ++j) {
      delta[j] = static_cast<double>(p[j]) - cursor_[j];
      end[j] = p[j];
    }
    blocks.SetRun(f::trajSliceDelta0, write, delta);
    blocks.SetRun(f::trajEndPosition0, write, end);
    blocks.SetAt(f::trajEntryTag, write, tag);
    cursor_ = p;
    // Published once the entry is complete. Without the motion block the
    // index reads 0 throughout.
    write = ring ? (write + 1) & f::kRingMask : 0;
    blocks.Set(f::trajWriteIndex, write);
    ++written;
    ++slicesWritten_;
  }
  blocks.Set(f::trajFlush, Done() ? 1 : 0);
  return written;
}

}  // namespace qmx::testhost
