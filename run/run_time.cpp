// Time in a run: the runner's steps, each followed by what the host does
// every cycle (its user-unit position, the handwheel follow-up, the stall
// and interrupt checks, the samples), and the waits built from them. Every
// wait is a loop of short steps, so all of that happens at the same rate
// whatever the job does. On the runner's thread only.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "common/numeric.h"
#include "host/host_blocks.h"
#include "run.h"
#include "world.h"

namespace qmx::tool::run_detail {

namespace f = host::field;
using testhost::StepVector;
using testhost::TestHost;

namespace {

// How long the host gives the plug-in to take up a request: two cycles.
constexpr double kPickUpMs = 50;
// The runner's step of time. Fixed, so that a job takes the same time
// whatever is sampled.
constexpr double kStepMs = 25;

// The change between two readings of the card's 24-bit handwheel counter.
int32_t WheelDelta(int32_t now, int32_t before) {
  constexpr int64_t kSpan = int64_t{1} << 24;
  int64_t d = (int64_t{now} - before) % kSpan;
  if (d >= kSpan / 2) d -= kSpan;
  if (d < -kSpan / 2) d += kSpan;
  return static_cast<int32_t>(d);
}

}  // namespace

void Run::Step() {
  clock_->RunFor(kStepMs);
  AfterStep();
}

void Run::Advance(double ms) {
  const double end = clock_->NowMs() + ms;
  while (clock_->NowMs() + 1e-6 < end) {
    clock_->RunFor(std::min(kStepMs, end - clock_->NowMs()));
    AfterStep();
  }
}

void Run::Pause(double ms) {
  Advance(ms);
  lastProgressMs_ = clock_->NowMs();
}

void Run::AfterStep() {
  const host::HostBlocks& b = h();
  if (cycleStuck_)
    Fail(
        "the card stayed unplugged and the plug-in's control cycle kept retrying the "
        "connection for " +
        Fmt("%.0f", o_.stallSeconds) + " s of simulated time without returning (" +
        GbkToUtf8(host_->LastMessage()) + ")");
  // The host keeps its user-unit position current in every cycle; the
  // probe's result is copied from it.
  for (int i = 0; i < 3; ++i) b.SetAt(f::axisPosition, i, Units(i, b.Get(f::axisStepPosition, i)));

  const double now = clock_->NowMs();
  uint64_t signature = static_cast<uint32_t>(b.Get(f::trajReadIndex));
  bool cardIdle;
  int32_t headTag;
  {
    auto world = sim::TheWorld().Lock();
    cardIdle = world.card().Idle();
    headTag = world.card().HeadTag();
    for (int i = 0; i < kAxes; ++i) {
      const uint64_t p = static_cast<uint64_t>(world.machine().PositionSteps(i));
      const uint64_t steps = static_cast<uint32_t>(b.Get(f::axisStepPosition, i));
      signature = signature * 1000003u + steps + p * 7919u;
    }
    if (tap_) tap_->Take(drained_);
  }
  // A dwell of the plug-in's own sends nothing for as long as it lasts.
  if (signature != progressSignature_ || b.Get(f::dwellActive)) {
    progressSignature_ = signature;
    lastProgressMs_ = now;
  }
  if (!o_.sinks.empty()) EmitSamples(now, cardIdle, headTag);
  if (wheelActive_) {
    // The host's handwheel jog: the selected axis goes to where the counts
    // seen so far put it, measured from where the wheel started, so no
    // count is lost to a position the ring has not yet reported back.
    const int32_t count = b.Get(f::mpgCount);
    const int32_t delta = WheelDelta(count, wheelLastCount_);
    if (delta != 0) {
      wheelLastCount_ = count;
      wheelCounts_ += delta;
      StepVector target = PlanFrom();
      const double spu = axis(wheelAxis_).stepsPerUnit;
      target[wheelAxis_] =
          TruncToInt32(static_cast<double>(wheelStartSteps_) +
                       std::round(static_cast<double>(wheelCounts_) * wheelStep_ * spu));
      if (host_->planner().Done()) plannedLine_ = loc_.line;
      host_->QueueMove(target, axis(wheelAxis_).maxVelocity * spu,
                       axis(wheelAxis_).acceleration * spu, loc_.line);
    }
  }
  if (o_.progress) o_.progress(loc_.line, now);
  if (o_.interrupted && *o_.interrupted && !r_.interrupted) {
    r_.interrupted = true;
    // Named by the motion the card plays, when it plays the job's.
    SourceLoc at = loc_;
    const int32_t playing = sim::TheWorld().Lock().card().PlayedTag();
    const bool played = !cardIdle && playing > 0;
    if (played) at = {playing, 0};
    Fail(at, "interrupted at " + Fmt("%.3f", now / 1000) + " s of simulated time" +
                 (played ? "; the card was playing line " + std::to_string(at.line) +
                               ", the host had read to line " + std::to_string(loc_.line)
                         : ", with line " + std::to_string(loc_.line) + " being carried out"));
  }
}

bool Run::MotionIdle() {
  const host::HostBlocks& b = h();
  if (!host_->planner().Done() || b.Get(f::trajReadIndex) != b.Get(f::trajWriteIndex) ||
      b.Get(f::homingActive))
    return false;
  for (int i = 0; i < kAxes; ++i)
    if (b.Get(f::axisJogging, i)) return false;
  return sim::TheWorld().Lock().card().Idle();
}

void Run::CheckEmergency() {
  if (!h().Get(f::emergency)) return;
  const host::HostBlocks& b = h();
  // The line whose motion was playing, while the ring still held some.
  SourceLoc at = loc_;
  if (b.Get(f::trajReadIndex) != b.Get(f::trajWriteIndex) || !host_->planner().Done())
    at = {b.Get(f::currentEntryTag), 0};
  // The host's planner stops at once: nothing more goes into the ring. What
  // the card already holds it plays to the end.
  b.Set(f::trajWriteIndex, b.Get(f::trajReadIndex));
  host_->planner() = testhost::Planner();
  const double stoppedMs = clock_->NowMs();
  for (int k = 0; k < 200 && !sim::TheWorld().Lock().card().Idle(); ++k) clock_->RunFor(10);
  // The plug-in's message reaches the host's string with an Update.
  const double seen = stoppedMs + host_->updatePeriodMs;
  if (clock_->NowMs() < seen) clock_->RunFor(seen - clock_->NowMs());
  const std::string why = GbkToUtf8(host_->LastMessage());
  std::string past;
  std::vector<std::pair<int, sim::Machine::SwitchEdge>> limitEdges;
  {
    auto world = sim::TheWorld().Lock();
    const sim::Machine& m = world.machine();
    for (int i = 0; i < kAxes; ++i) {
      const sim::AxisSetup& a = m.Config().axis[i];
      const int64_t p = m.PositionSteps(i);
      const bool plus = m.PlusLimitActive(i), minus = m.MinusLimitActive(i);
      if (!plus && !minus) continue;
      const int64_t beyond = plus ? p - a.plusLimitSteps : a.minusLimitSteps - p;
      past += std::string("; ") + kAxisLetters[i] + " ran " + Pos(i, Units(i, beyond)) +
              " past its " + (plus ? "+" : "-") + " limit switch (at " +
              Pos(i, Units(i, plus ? a.plusLimitSteps : a.minusLimitSteps)) + ")";
      const sim::Machine::SwitchEdge& e = m.LastLimitEdge(i);
      if (e.seen) limitEdges.push_back({i, e});
    }
  }
  for (const auto& [i, e] : limitEdges) {
    const SourceLoc here = loc_;
    loc_ = at;
    NoteAt("line " + std::to_string(at.line) + ": " + kAxisLetters[i] +
           " stopped by its limit switch; " +
           RunOn(i, "limit switch", "the limit switch tripped", e.us, e.position));
    loc_ = here;
  }
  Fail(at, "the plug-in set the emergency state (" + why + ")" + past);
}

bool Run::PickedUp(const std::function<bool()>& started) {
  // The plug-in takes a request with its next control cycle.
  const double limit = clock_->NowMs() + kPickUpMs;
  while (!started()) {
    if (clock_->NowMs() >= limit) return false;
    Step();
  }
  return true;
}

void Run::WaitIdle(const char* what) {
  while (!MotionIdle()) {
    Step();
    CheckEmergency();
    if (clock_->NowMs() - lastProgressMs_ > o_.stallSeconds * 1000)
      Fail(std::string(what) + ": nothing moved for " + Fmt("%.0f", o_.stallSeconds) +
           " s of simulated time; the plug-in stopped sending motion (" +
           GbkToUtf8(host_->LastMessage()) + ")");
  }
  EndMoveRun();
}

// ---------------------------------------------------------------- positions

StepVector Run::PlanFrom() const {
  if (host_->planner().Done() && h().Get(f::trajReadIndex) == h().Get(f::trajWriteIndex)) {
    StepVector here;
    for (int j = 0; j < kAxes; ++j) here[j] = h().Get(f::axisStepPosition, j);
    return here;
  }
  return host_->planner().position();
}

std::array<double, kAxes> Run::HostPosition() const {
  std::array<double, kAxes> p;
  for (int i = 0; i < kAxes; ++i) p[i] = Units(i, h().Get(f::axisStepPosition, i));
  return p;
}

void Run::SyncPosition() {
  if (reader_) reader_->SetPosition(HostPosition());
}

void Run::Rebase(int i) {
  offset_[i] = int64_t{h().Get(f::axisStepPosition, i)} - Counter(i);
}

void Run::EndMoveRun() {
  if (moveRunCount_ == 0) return;
  const double seconds = (clock_->NowMs() - moveRunStartMs_) / 1000;
  char text[160];
  if (moveRunFirstLine_ == moveRunLastLine_)
    std::snprintf(text, sizeof text, "line %d: 1 move, %.3f s", moveRunFirstLine_, seconds);
  else
    std::snprintf(text, sizeof text, "lines %d-%d: %lld moves, %.3f s", moveRunFirstLine_,
                  moveRunLastLine_, static_cast<long long>(moveRunCount_), seconds);
  if (r_.events.size() < kMaxEvents)
    r_.events.push_back({moveRunStartMs_, text, clock_->NowMs()});
  else
    ++r_.eventsLeftOut;
  moveRunCount_ = 0;
}

}  // namespace qmx::tool::run_detail
