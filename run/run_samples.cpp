// The samples a run hands its sinks: one per record the card played, or
// one per sample period while it played none, each named by the job line
// whose motion it shows, with the host's coordinates and the work offsets
// of that line. Made on the runner's thread after each step; handed to the
// sinks there or to their threads (SinkThreads).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "host/host_blocks.h"
#include "link/protocol.h"
#include "run.h"
#include "world.h"

namespace qmx::tool::run_detail {

namespace f = host::field;
using testhost::StepVector;
using testhost::TestHost;

// One sample per record the card played in the last step, or one for the
// step when it played none; the host's side as it stands after the step.
void Run::EmitSamples(double now, bool cardIdle, int32_t headTag) {
  const host::HostBlocks& b = h();
  Sample s;
  const bool ringBusy = b.Get(f::trajReadIndex) != b.Get(f::trajWriteIndex);
  // At rest the host's position is where the machine stands: the frames'
  // difference, which homing, probing and Reset change, and motion keeps.
  bool still = cardIdle && !ringBusy && host_->planner().Done();
  for (const SliceTap::Row& row : drained_)
    for (int i = 0; i < kAxes; ++i) still &= row.steps[i] == 0;
  if (still) {
    const SliceTap::Row& here = drained_.empty() ? lastRow_ : drained_.back();
    for (int i = 0; i < kAxes; ++i)
      hostShift_[i] = Units(i, int64_t{b.Get(f::axisStepPosition, i)} - here.position[i]);
  }
  bool jogging = false;
  for (int i = 0; i < kAxes; ++i) {
    jogging |= b.Get(f::axisJogging, i) != 0;
    s.commanded[i] = Units(i, b.Get(f::axisStepPosition, i));
  }
  s.sequence = b.Get(f::homingActive)                                ? Sequence::Home
               : probing_                                            ? Sequence::Probe
               : b.Get(f::dwellActive)                               ? Sequence::Dwell
               : jogging                                             ? Sequence::Jog
               : (ringBusy || !host_->planner().Done() || !cardIdle) ? Sequence::Move
                                                                     : Sequence::Idle;
  // A slice the card did not play: the next ring entry's line while the
  // ring holds some (the motion about to play), the planner's first move's
  // while it holds some, else the action's.
  const int32_t sent = ringBusy ? b.Get(f::trajEntryTag, b.Get(f::trajReadIndex) & f::kRingMask)
                       : !host_->planner().Done() ? plannedLine_
                                                  : loc_.line;
  // Homing, probing and jogging name the motion they make.
  const bool ownMotion =
      s.sequence == Sequence::Home || s.sequence == Sequence::Probe || s.sequence == Sequence::Jog;
  // A slice the card did not play takes the line of what it plays next:
  // the played record after a pause (`next`), else the record it holds at
  // its head, else `sent`.
  auto emit = [&](const SliceTap::Row& row, bool played, const SliceTap::Row* next = nullptr) {
    const int32_t tag = played ? row.tag : next ? next->tag : cardIdle ? 0 : headTag;
    s.line = tag > 0 ? tag : sent;
    // Never before the last sample, whatever a burst of records says.
    s.timeMs = std::max(static_cast<double>(row.us) / 1000.0, lastSampleMs_);
    lastSampleMs_ = s.timeMs;
    for (int i = 0; i < kAxes; ++i) {
      s.position[i] = Units(i, row.position[i]);
      s.velocity[i] = played ? Units(i, row.steps[i]) / link::kSliceSeconds : 0.0;
      s.hostPosition[i] = s.position[i] + hostShift_[i];
    }
    if (const size_t l = static_cast<size_t>(s.line); l < lineOffset_.size() && lineOffset_[l] > 0)
      sampleOffset_ = workOffsets_[lineOffset_[l] - 1];
    s.workOffset = sampleOffset_;
    bool moved = false;
    for (int i = 0; i < kAxes; ++i) moved |= played && row.steps[i] != 0;
    s.motion = !moved ? "" : ownMotion ? SequenceName(s.sequence) : MoveKind(s);
    s.inputs = row.inputs;
    s.outputs = row.outputs;
    s.direction = row.direction;
    s.spindle = row.spindle;
    s.fifo = row.fifo;
    if (sinkThreads_)
      sinkThreads_->Add(s);
    else
      for (SampleSink* sink : o_.sinks) sink->OnSample(s);
  };
  const double every = std::max(o_.sampleMs, 1.0);
  // The row before, copied only for a pause: a row per slice played.
  const SliceTap::Row* before = &lastRow_;
  for (const SliceTap::Row& row : drained_) {
    // A pause in the card's playing shows as the machine standing still,
    // on the samples' time base, not as a gap.
    double t = lastSampleMs_ + every;
    const double rowMs = static_cast<double>(row.us) / 1000.0;
    if (t < rowMs - 1e-6) {
      SliceTap::Row paused = *before;
      for (; t < rowMs - 1e-6; t += every) {
        paused.us = static_cast<uint64_t>(std::llround(t * 1000));
        emit(paused, false, &row);
      }
    }
    emit(row, true);
    before = &row;
  }
  if (!drained_.empty()) lastRow_ = drained_.back();
  if (drained_.empty()) {
    SliceTap::Row row;
    {
      auto world = sim::TheWorld().Lock();
      SliceTap::Capture(world.machine(), world.card(), row);
    }
    lastRow_ = row;
    // Nothing played: the machine stood still, a sample every sampleMs.
    // On from the last sample's time base, so rows stay `every` apart.
    bool any = false;
    for (double t = lastSampleMs_ + every; t < now + 1e-6; t += every) {
      row.us = static_cast<uint64_t>(std::llround(t * 1000));
      emit(row, false);
      any = true;
    }
    if (!any && now > lastSampleMs_ + 1e-6) {
      row.us = static_cast<uint64_t>(std::llround(now * 1000));
      emit(row, false);
    }
  }
  drained_.clear();
}

// A line's moves are rapids or feeds; on a line of both (a drill cycle)
// a slice clearly faster than the line's feed is a rapid's.
const char* Run::MoveKind(const Sample& s) const {
  const size_t line = static_cast<size_t>(s.line);
  const uint8_t kind = s.line > 0 && line < lineRapid_.size() ? lineRapid_[line] : 0;
  if (kind != 2) return kind ? "rapid" : "feed";
  const auto it = lineFeed_.find(line);
  const double speed = std::hypot(s.velocity[0], s.velocity[1], s.velocity[2]);
  // A slice's speed is whole steps: up to a step per axis off the feed.
  const double step = std::hypot(Units(0, 1), Units(1, 1), Units(2, 1)) / link::kSliceSeconds;
  return it != lineFeed_.end() && speed > it->second * 1.02 + step ? "rapid" : "feed";
}

void Run::NoteWorkOffset(const Action& a) {
  if (o_.sinks.empty() || a.loc.line <= 0) return;
  // Offsets change seldom: a new one is looked for among the last few.
  size_t k = workOffsets_.size();
  while (k > 0 && k + 16 > workOffsets_.size() && workOffsets_[k - 1] != a.workOffset) --k;
  if (k == 0 || k + 16 <= workOffsets_.size()) {
    if (workOffsets_.size() < 0xFFFF) workOffsets_.push_back({});
    workOffsets_.back() = a.workOffset;
    k = workOffsets_.size();
  }
  const size_t line = static_cast<size_t>(a.loc.line);
  if (line >= lineOffset_.size()) lineOffset_.resize(line + 1, 0);
  lineOffset_[line] = static_cast<uint16_t>(k);
}

}  // namespace qmx::tool::run_detail
