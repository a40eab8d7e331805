// The test host's planner, played slice by slice as the plug-in reads the
// ring: whole steps, exact end positions, every axis within its velocity
// and acceleration, and jobs taking the time their feed and ramps need.
#include "planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace qmx::testhost {
namespace {

namespace f = host::field;

constexpr double kDt = link::kSliceSeconds;
// The default mill: 200 steps/mm, 25 mm/s, 250 mm/s^2; A at 100 steps/degree.
constexpr double kV = 5000, kA = 50000, kVa = 2500, kAa = 25000;
const std::array<double, 4> kMaxVelocity = {kV, kV, kV, kVa};
const std::array<double, 4> kAcceleration = {kA, kA, kA, kAa};

// Rest to rest over `length` steps at `v` and `a`.
double RestToRest(double length, double v, double a) {
  return length >= v * v / a ? length / v + v / a : 2 * std::sqrt(length / a);
}

struct Job {
  const char* name;
  StepVector start;
  long moves;
  std::function<Move(long)> move;
  double minSeconds, maxSeconds;
  bool axisLimits = true;
  // Moves the host hands over at a time, each lot once the last is played;
  // 0: as many as the window takes.
  long burst = 0;
};

struct Played {
  std::vector<StepVector> slices;
  StepVector end{};
  bool wholeSteps = true, sumsExact = true, starved = false;
  double seconds() const { return static_cast<double>(slices.size()) * kDt; }
};

// The host's side of the ring: moves queued as a host keeps its window
// full, Fill after every 50 ms of slices the plug-in took.
class Ring {
 public:
  Ring()
      : motion_(host::kMotionBlockSize),
        settings_(host::kSettingsBlockSize),
        planner_(host::kPlannerBlockSize),
        view_(host::kViewBlockSize) {
    h_.Attach(motion_.data(), settings_.data(), planner_.data(), view_.data());
  }

  Played Play(const Job& job) {
    Planner p;
    if (job.axisLimits) p.SetAxisLimits(kMaxVelocity, kAcceleration);
    p.SetPosition(job.start);
    Played out;
    StepVector at = job.start;
    long queued = 0;
    for (;;) {
      if (job.burst == 0) {
        while (queued < job.moves && p.PendingMoves() < Planner::kWindowMoves)
          p.Queue(job.move(queued++));
      } else if (p.Done() && h_.Get(f::trajReadIndex) == h_.Get(f::trajWriteIndex)) {
        for (long n = 0; n < job.burst && queued < job.moves; ++n) p.Queue(job.move(queued++));
      }
      p.Fill(h_, 400);
      int32_t read = h_.Get(f::trajReadIndex);
      const int32_t write = h_.Get(f::trajWriteIndex);
      if (read == write) {
        if (queued == job.moves && p.Done()) break;
        out.starved = true;
        if (out.slices.size() > 10'000'000) break;
      }
      for (int n = 0; n < 13 && read != write; ++n, read = (read + 1) & f::kRingMask) {
        StepVector d;
        for (int j = 0; j < 4; ++j) {
          const double delta = host::TrajSliceDelta(h_, read, j);
          out.wholeSteps &= delta == std::round(delta);
          d[j] = static_cast<int32_t>(delta);
          at[j] += d[j];
          out.sumsExact &= host::TrajEndPosition(h_, read, j) == at[j];
        }
        out.slices.push_back(d);
      }
      h_.Set(f::trajReadIndex, read);
    }
    out.end = at;
    return out;
  }
  const host::HostBlocks& blocks() const { return h_; }

 private:
  std::vector<uint8_t> motion_, settings_, planner_, view_;
  host::HostBlocks h_;
};

// Per axis over every n slices: the velocity change is within the
// acceleration, plus half a slice's worth that a corner may jump, plus
// four steps per slice that whole steps can put in (the rounding of the
// positions, and of the moves' ends that the junctions allow for).
void ExpectWithinLimits(const Played& p, const std::string& name) {
  for (int j = 0; j < 4; ++j) {
    const double cap = std::floor(kMaxVelocity[j] * kDt);
    int32_t fastest = 0;
    for (const StepVector& s : p.slices) fastest = std::max(fastest, std::abs(s[j]));
    EXPECT_LE(fastest, cap) << name << ", axis " << j;
    for (const size_t n : {1, 2, 5, 10, 25, 100}) {
      const double allowed = kAcceleration[j] * (static_cast<double>(n) + 0.5) * kDt * kDt + 4;
      double worst = 0;
      size_t where = 0;
      // From and to rest at both ends.
      auto at = [&](size_t k) { return k < p.slices.size() ? p.slices[k][j] : 0; };
      for (size_t k = 0; k < p.slices.size(); ++k) {
        const double change = std::abs(at(k + n) - at(k));
        if (change > worst) worst = change, where = k;
      }
      EXPECT_LE(worst, allowed) << name << ", axis " << j << ", over " << n << " slices at slice "
                                << where;
    }
  }
}

Move Line(StepVector to, double feed, bool exactStop = false) {
  return {to, feed, kA, 0, exactStop};
}

// A polyline through fixed points.
Job Path(const char* name, std::vector<Move> moves, double minS, double maxS) {
  auto shared = std::make_shared<std::vector<Move>>(std::move(moves));
  return {name,
          {0, 0, 0, 0},
          static_cast<long>(shared->size()),
          [shared](long i) { return (*shared)[i]; },
          minS,
          maxS};
}

// Points along an ideal curve, each rounded to whole steps as a host's
// front end gives them.
Move OnCurve(double x, double y, double feed) {
  return Line({static_cast<int32_t>(std::lround(x)), static_cast<int32_t>(std::lround(y)), 0, 0},
              feed);
}

// The length of a job's path in steps, its moves' ends as given.
double PathLength(const Job& job) {
  double length = 0;
  StepVector at = job.start;
  for (long i = 0; i < job.moves; ++i) {
    const StepVector to = job.move(i).target;
    double sq = 0;
    for (int j = 0; j < 4; ++j) sq += std::pow(static_cast<double>(to[j]) - at[j], 2);
    length += std::sqrt(sq);
    at = to;
  }
  return length;
}

// At the feed over the whole path, but for `extra` seconds.
Job AtFeed(Job job, double extra) {
  job.minSeconds = RestToRest(PathLength(job), kV, kA);
  job.maxSeconds = job.minSeconds + extra;
  return job;
}

std::vector<Job> Jobs() {
  const double r = 4000, arcLength = 2 * M_PI * r;  // a 20 mm circle
  std::vector<Job> jobs = {
      Path("straight line", {Line({20000, 0, 0, 0}, 4000)}, RestToRest(20000, 4000, kA),
           RestToRest(20000, 4000, kA) + 2 * kDt),
      // A 90-degree corner is taken at what each axis gains in half a
      // slice: nearly a stop.
      Path("90-degree corner", {Line({10000, 0, 0, 0}, 4000), Line({10000, 10000, 0, 0}, 4000)},
           2 * RestToRest(10000, 4000, kA) - 0.01, 2 * RestToRest(10000, 4000, kA) + 2 * kDt),
      // Five degrees: hardly slower than a straight line.
      Path("shallow corner", {Line({10000, 0, 0, 0}, 4000), Line({19962, 872, 0, 0}, 4000)},
           RestToRest(20000, 4000, kA), RestToRest(20000, 4000, kA) + 0.06),
      Path("reversal", {Line({10000, 0, 0, 0}, 4000), Line({0, 0, 0, 0}, 4000)},
           2 * RestToRest(10000, 4000, kA) - 0.01, 2 * RestToRest(10000, 4000, kA) + 2 * kDt),
      {"100 000 moves of 0.01 mm",
       {0, 0, 0, 0},
       100000,
       [](long i) {
         return Line({static_cast<int32_t>(2 * (i + 1)), 0, 0, 0}, kV);
       },
       RestToRest(200000, kV, kA),
       RestToRest(200000, kV, kA) + 2 * kDt},
      // 0.01 mm moves of a line at 30 degrees, their ends rounded to whole
      // steps: the zigzag of the rounding is not a corner.
      AtFeed({"20 000 rounded moves of 0.01 mm at 30 degrees",
              {0, 0, 0, 0},
              20000,
              [](long i) {
                const double d = static_cast<double>(2 * (i + 1));
                return OnCurve(d * std::cos(M_PI / 6), d * 0.5, kV);
              },
              0,
              0},
             0.02),
      // A 20 mm circle as 0.01 mm chords: 25 mm/s needs 31 mm/s^2 of the
      // 250 an axis has, so it runs at its feed.
      AtFeed({"circle as 0.01 mm chords",
              {static_cast<int32_t>(r), 0, 0, 0},
              static_cast<long>(arcLength / 2),
              [r](long i) {
                const double t = 2.0 * static_cast<double>(i + 1) / r;
                return OnCurve(r * std::cos(t), r * std::sin(t), kV);
              },
              0,
              0},
             0.02),
      // A 10 mm circle as 100 chords, a step inside it at their middles as
      // a front end cuts arcs: the turn between two is what a step at the
      // chords' ends makes, so it runs at its feed.
      AtFeed({"circle as 100 chords",
              {2000, 0, 0, 0},
              100,
              [](long i) {
                const double t = 2 * M_PI * static_cast<double>(i + 1) / 100;
                return OnCurve(2000 * std::cos(t), 2000 * std::sin(t), kV);
              },
              0,
              0},
             0.02),
      // A 4 mm circle needs 312 mm/s^2 at 25 mm/s: it goes as fast as half
      // the axes' acceleration allows (17.7 mm/s), give or take a tenth for
      // the rounding of its chords.
      {"tight circle as 0.01 mm chords",
       {400, 0, 0, 0},
       static_cast<long>(M_PI * 400),
       [](long i) {
         const double t = static_cast<double>(i + 1) / 200.0;
         return OnCurve(400 * std::cos(t), 400 * std::sin(t), kV);
       },
       0.9 * 2 * M_PI * 400 / std::sqrt(kA / 2 * 400),
       1.1 * 2 * M_PI * 400 / std::sqrt(kA / 2 * 400) + 0.1},
      // The host falls behind: the planner must stop where its moves end.
      [] {
        Job job{"moves arriving in lots of 1 mm",
                {0, 0, 0, 0},
                5000,
                [](long i) {
                  return Line({static_cast<int32_t>(2 * (i + 1)), 0, 0, 0}, kV);
                },
                10 * RestToRest(1000, kV, kA),
                10 * (RestToRest(1000, kV, kA) + 2 * kDt)};
        job.burst = 500;
        return job;
      }(),
      Path("exact stops",
           {Line({4000, 0, 0, 0}, 4000, true), Line({8000, 0, 0, 0}, 4000, true),
            Line({12000, 0, 0, 0}, 4000, true)},
           3 * RestToRest(4000, 4000, kA), 3 * (RestToRest(4000, 4000, kA) + kDt) + kDt),
      Path("the same moves blended",
           {Line({4000, 0, 0, 0}, 4000), Line({8000, 0, 0, 0}, 4000), Line({12000, 0, 0, 0}, 4000)},
           RestToRest(12000, 4000, kA), RestToRest(12000, 4000, kA) + 2 * kDt),
      // A 10-step sidestep, crossed in less than a slice, between two lines.
      Path("a move shorter than a slice",
           {Line({10000, 0, 0, 0}, 4000), Line({10000, 10, 0, 0}, 4000),
            Line({20000, 10, 0, 0}, 4000)},
           RestToRest(20010, 4000, kA), 2 * RestToRest(10000, 4000, kA) + 0.05),
      Path("zero-length moves",
           {Line({0, 0, 0, 0}, 4000), Line({5000, 0, 0, 0}, 4000), Line({5000, 0, 0, 0}, 4000),
            Line({10000, 0, 0, 0}, 4000), Line({10000, 0, 0, 0}, 4000)},
           RestToRest(10000, 4000, kA), RestToRest(10000, 4000, kA) + 2 * kDt),
      Path("A alone at its own limits", {{{0, 0, 0, 9000}, 1e9, 1e9, 0, false}},
           RestToRest(9000, kVa, kAa), RestToRest(9000, kVa, kAa) + 2 * kDt),
      Path("a move too short to reach its feed", {Line({30, 0, 0, 0}, 4000)},
           RestToRest(30, 4000, kA), RestToRest(30, 4000, kA) + 2 * kDt),
  };
  return jobs;
}

TEST(PlannerTest, JobsKeepWholeStepsExactEndsTheAxesLimitsAndTheirTime) {
  Ring ring;
  for (const Job& job : Jobs()) {
    const Played p = ring.Play(job);
    const Move last = job.move(job.moves - 1);
    EXPECT_TRUE(p.wholeSteps) << job.name;
    EXPECT_TRUE(p.sumsExact) << job.name;
    EXPECT_FALSE(p.starved) << job.name;
    EXPECT_EQ(p.end, last.target) << job.name;
    ExpectWithinLimits(p, job.name);
    EXPECT_GE(p.seconds(), job.minSeconds) << job.name;
    EXPECT_LE(p.seconds(), job.maxSeconds) << job.name;
  }
}

TEST(PlannerTest, ExactStopsComeToRestOnASliceBoundaryAtTheirEnds) {
  Ring ring;
  const Job job = Path(
      "exact stops", {Line({4000, 0, 0, 0}, 4000, true), Line({8000, 0, 0, 0}, 4000, true)}, 0, 0);
  const Played p = ring.Play(job);
  int32_t x = 0;
  bool passed = false;
  for (size_t k = 0; k + 1 < p.slices.size(); ++k) {
    x += p.slices[k][0];
    if (x != 4000) continue;
    passed = true;
    // At rest there: the slices either side move less than the axis
    // gains in two slices from rest.
    EXPECT_LE(p.slices[k][0], 2);
    EXPECT_LE(p.slices[k + 1][0], 2);
  }
  EXPECT_TRUE(passed);
}

TEST(PlannerTest, SameJobSameSlices) {
  Ring ring;
  const std::vector<Job> jobs = Jobs();
  const Job& job = *std::find_if(jobs.begin(), jobs.end(), [](const Job& j) {
    return std::string(j.name) == "circle as 0.01 mm chords";
  });
  EXPECT_EQ(ring.Play(job).slices, ring.Play(job).slices);
}

// Asked for more than the ring holds, Fill stops one entry short of the
// one the plug-in reads next, and goes on as entries are read; each entry
// carries the tag of the move its slice ends in.
TEST(PlannerTest, AFullRingKeepsItsUnreadEntryAndEachEntryTheTagOfItsMove) {
  Ring ring;
  const host::HostBlocks& h = ring.blocks();
  Planner p;
  p.SetAxisLimits(kMaxVelocity, kAcceleration);
  p.SetPosition({0, 0, 0, 0});
  // 2 steps a slice over 10 000 steps: more than a ringful.
  constexpr int32_t kMoves = 50, kMoveSteps = 200;
  for (int32_t k = 1; k <= kMoves; ++k) p.Queue({{k * kMoveSteps, 0, 0, 0}, 500, kA, k, false});
  constexpr int32_t kRing = 4096, kLead = 5000, kStart = 4000;  // the ring wraps as it fills
  constexpr int32_t kUnread = (kStart + kRing - 1) % kRing;
  constexpr double kUntouched = -1234.5;
  h.Set(f::trajReadIndex, kStart);
  h.Set(f::trajWriteIndex, kStart);
  for (int j = 0; j < 4; ++j)
    h.Set(host::Field<double>{host::Block::Planner, f::trajSliceDelta0.At(kUnread) + 8 * j},
          kUntouched);
  // The plug-in's side: up to n entries read, their steps summed and
  // checked against the end positions and the tags.
  int32_t x = 0;
  size_t slices = 0;
  auto take = [&](size_t n) {
    int32_t read = h.Get(f::trajReadIndex);
    for (; n > 0 && read != h.Get(f::trajWriteIndex); --n, read = (read + 1) % kRing, ++slices) {
      x += static_cast<int32_t>(host::TrajSliceDelta(h, read, 0));
      EXPECT_EQ(host::TrajEndPosition(h, read, 0), x) << "entry " << slices;
      const int32_t tag = h.Get(f::trajEntryTag, read);
      EXPECT_GE(x, (tag - 1) * kMoveSteps) << "entry " << slices << ", tag " << tag;
      EXPECT_LE(x, tag * kMoveSteps) << "entry " << slices << ", tag " << tag;
    }
    h.Set(f::trajReadIndex, read);
  };

  EXPECT_EQ(p.Fill(h, kLead), static_cast<size_t>(kRing - 1));
  EXPECT_EQ(h.Get(f::trajWriteIndex), kUnread);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(host::TrajSliceDelta(h, kUnread, j), kUntouched) << j;
  EXPECT_EQ(p.Fill(h, kLead), 0u);
  take(100);
  EXPECT_EQ(p.Fill(h, kLead), 100u);
  EXPECT_EQ(h.Get(f::trajWriteIndex), (kUnread + 100) % kRing);
  while (!p.Done() && slices < 100'000) {
    take(kRing);
    p.Fill(h, kLead);
  }
  take(kRing);
  EXPECT_EQ(x, kMoves * kMoveSteps);
  EXPECT_EQ(slices, p.slicesWritten());
}

// Without axis limits the moves' own feed and acceleration hold, and a
// move's acceleration stands for each axis's at its corners.
TEST(PlannerTest, WithoutAxisLimitsTheMovesOwnHold) {
  Ring ring;
  Job job = Path("corner", {Line({8000, 0, 0, 0}, 4000), Line({8000, 8000, 0, 0}, 4000)}, 0, 0);
  job.axisLimits = false;
  const Played played = ring.Play(job);
  EXPECT_EQ(played.end, (StepVector{8000, 8000, 0, 0}));
  ExpectWithinLimits(played, "corner");
}

}  // namespace
}  // namespace qmx::testhost
