// The runner: the host program's side of a job, step by step in simulated
// time. Every wait is a loop of short steps, so the samples, the host's
// user-unit position, the handwheel follow-up and the stall check happen
// at the same rate whatever the job does.
#include "runner.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "common/numeric.h"
#include "host/host_blocks.h"
#include "link/messages.h"
#include "link/protocol.h"
#include "ngc_front.h"
#include "sink_threads.h"
#include "testhost/test_host.h"

namespace qmx::tool {

namespace f = host::field;
using testhost::StepVector;
using testhost::TestHost;

namespace {

constexpr size_t kMaxEvents = 1000;
constexpr size_t kMaxMessages = 500;
constexpr size_t kMaxProbes = 1000;
constexpr size_t kLookaheadMoves = testhost::Planner::kWindowMoves;  // the planner's look-ahead
constexpr double kProbeSentinel = 1e9;  // no host position is this far out
// Nothing moved for longer than the card's FIFO lasts: the machine is at rest.
constexpr double kRestMs = 400;
// How long the host gives the plug-in to take up a request: two cycles.
constexpr double kPickUpMs = 50;
// The runner's step of simulated time. Fixed, so that a job takes the same
// simulated time whatever is sampled.
constexpr double kStepMs = 25;
// Host codes of the handwheel mode, axis selection and step size.
constexpr int32_t kLedHandwheelMode = 57;
constexpr int32_t kLedHandwheelAxis1 = 59;
constexpr int32_t kDroHandwheelStep = 828;

// The change between two readings of the card's 24-bit handwheel counter.
int32_t WheelDelta(int32_t now, int32_t before) {
  constexpr int64_t kSpan = int64_t{1} << 24;
  int64_t d = (int64_t{now} - before) % kSpan;
  if (d >= kSpan / 2) d -= kSpan;
  if (d < -kSpan / 2) d += kSpan;
  return static_cast<int32_t>(d);
}

std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// Thrown out of a step when the job cannot go on.
struct JobFailure {
  SourceLoc loc;
  std::string message;
};

// Stands between the card and the machine to see every record the card
// plays, for a trace with a row per slice; passes everything on to the
// machine. Called with the world locked, on whichever thread moved the
// clock, so it only copies numbers into storage that keeps its capacity.
class SliceTap : public sim::CardWiring {
 public:
  struct Row {
    uint64_t us = 0;  // when the record finished playing
    std::array<int64_t, kAxes> position{};
    std::array<int32_t, kAxes> steps{};
    uint32_t inputs = 0;
    std::array<uint8_t, 3> outputs{};
    uint8_t direction = 0, spindle = 0;
    uint32_t fifo = 0;
    int32_t tag = 0;  // the job line of a streamed record; 0 for the plug-in's own
  };

  SliceTap() {
    auto world = sim::TheWorld().Lock();
    machine_ = &world.machine();
    card_ = &world.card();
    rows_.reserve(1024);
    card_->Wire(this);
  }
  ~SliceTap() override { sim::TheWorld().Lock().card().Wire(machine_); }
  SliceTap(const SliceTap&) = delete;
  SliceTap& operator=(const SliceTap&) = delete;

  static void Capture(const sim::Machine& m, const sim::CardSimulator& c, Row& r) {
    for (int i = 0; i < kAxes; ++i) r.position[i] = m.PositionSteps(i);
    r.inputs = c.InputWord();
    r.outputs = c.OutputBytes();
    r.direction = c.DirectionByte();
    r.spindle = c.SpindleByte();
    r.fifo = static_cast<uint32_t>(c.FifoLevel());
    r.tag = c.PlayedTag();
  }
  // With the world locked: hands over the rows so far.
  void Take(std::vector<Row>& out) {
    out.swap(rows_);
    rows_.clear();
  }

  void OnSlice(const int32_t steps[4]) override {
    machine_->OnSlice(steps);
    Row r;
    Capture(*machine_, *card_, r);
    // When the card's slice ended, not when the catch-up that played it
    // ran: one time base, a slice apart, however the plays were batched.
    r.us = card_->SliceEndUs();
    std::copy(steps, steps + kAxes, r.steps.begin());
    rows_.push_back(r);
  }
  void OnTime(uint64_t nowUs) override { machine_->OnTime(nowUs); }
  void BeforeFrame() override { machine_->BeforeFrame(); }

 private:
  sim::Machine* machine_ = nullptr;
  sim::CardSimulator* card_ = nullptr;
  std::vector<Row> rows_;
};

class Run {
 public:
  Run(const JobSource& job, const MachineSetup& m, const RunOptions& o)
      : job_(job), m_(m), o_(o), limits_(LimitsFor(m)) {}

  RunResult Go();

 private:
  const host::HostBlocks& h() const { return host_->blocks(); }
  const AxisSpec& axis(int i) const { return m_.axis[i]; }
  double Units(int i, int64_t steps) const {
    return static_cast<double>(steps) / axis(i).stepsPerUnit;
  }
  // Which of an axis's switches a homing met, in machine positions.
  std::string HomingSwitches(int i, int64_t from, int64_t to, int64_t lowest,
                             int64_t highest) const;
  std::string Pos(int i, double units) const {
    return Fmt("%.3f", units) + (i == 3 ? " deg" : m_.inches ? " in" : " mm");
  }
  [[noreturn]] void Fail(const std::string& message) const { throw JobFailure{loc_, message}; }
  [[noreturn]] void Fail(SourceLoc loc, const std::string& message) const {
    throw JobFailure{loc, message};
  }

  // An event of the job, named by the line being carried out.
  void Note(const std::string& text);
  // An event of the machine (a fault), at no line of the job.
  void NoteAt(const std::string& text);
  void Push(Event e);
  void Start();
  void ScheduleFaults();
  void Execute(const Action& a);
  void Collect();

  // Time.
  void Step();
  void AfterStep();
  void Advance(double ms);
  // The host waits on purpose (a dwell, a tool change, WAIT): time that
  // passes without motion then, however long, is no stall.
  void Pause(double ms);
  void EmitSamples(double now, bool cardIdle, int32_t headTag);
  bool MotionIdle();
  void WaitIdle(const char* what);
  // Runs until `started` holds, for at most a few control cycles; false
  // when the plug-in did not take the request.
  bool PickedUp(const std::function<bool()>& started);
  void CheckEmergency();
  int64_t Counter(int i);

  // Actions.
  void Move(const Action& a);
  void Home(const Action& a);
  void Jog(const Action& a);
  void Probe(const Action& a);
  void NoteWorkOffset(const Action& a);  // for the samples of its line
  const char* MoveKind(const Sample& s) const;
  void Dwell(const Action& a);
  void StopProbe();
  void Spindle(const Action& a);
  void Coolant(const Action& a);
  void Wheel(const Action& a);
  void Reset(const Action& a);
  void Wait(const Action& a);

  StepVector PlanFrom() const;
  std::array<double, kAxes> HostPosition() const;
  void SyncPosition();
  void Rebase(int i);  // the host's position of axis i was set outright
  void EndMoveRun();
  // Records how far axis i ran after `fromUs`, when it stood at `fromSteps`,
  // up to the last slice the card played; returns the event's words.
  std::string RunOn(int i, const char* what, const char* from, uint64_t fromUs, int64_t fromSteps);

  const JobSource& job_;
  const MachineSetup& m_;
  const RunOptions& o_;
  JobLimits limits_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<std::istream> in_;
  std::unique_ptr<NgcReader> reader_;
  RunResult r_;
  SourceLoc loc_;  // the action being carried out
  // Host coordinates minus the card's counter, per axis, from the last
  // time the host's position was set outright.
  std::array<int64_t, kAxes> offset_{};
  std::array<bool, kAxes> referenced_{};
  // Samples: the records the card played, drained after every step.
  std::unique_ptr<SliceTap> tap_;
  std::unique_ptr<SinkThreads> sinkThreads_;  // with RunOptions::sinkThreads
  std::vector<SliceTap::Row> drained_;
  SliceTap::Row lastRow_;  // the machine as the last sample showed it
  double lastSampleMs_ = 0;
  bool probing_ = false;
  // Stall check: the last time anything moved.
  uint64_t progressSignature_ = 0;
  double lastProgressMs_ = 0;
  // A run of streamed moves, reported as one event.
  int moveRunFirstLine_ = 0, moveRunLastLine_ = 0;
  int64_t moveRunCount_ = 0;
  double moveRunStartMs_ = 0;
  // The handwheel follow-up of the host.
  bool wheelActive_ = false;
  int wheelAxis_ = 0;
  double wheelStep_ = 0;
  int32_t wheelLastCount_ = 0;
  int64_t wheelCounts_ = 0;
  int32_t wheelStartSteps_ = 0;
  // Each streamed record carries the line of its ring entry to the card,
  // so samples name the line the card plays, not the one the plug-in sends.
  static int32_t TagOfRecord(void* context);
  int32_t tagSeenRead_ = 0, tagCursor_ = 0;
  int plannedLine_ = 0;             // the first move the planner holds since it was empty
  double spanStartMs_ = -1;         // the start of the action the next event tells
  std::vector<uint8_t> lineRapid_;  // per job line: its moves are rapids, for the samples
  bool spindleOn_ = false;
  bool cycleStuck_ = false;  // a control cycle did not return (see ScheduleFaults)
  // Samples: host coordinates less physical ones, as last seen at rest;
  // per job line, 1 + the index of its moves' work offsets (0: none yet).
  std::array<double, kAxes> hostShift_{};
  std::vector<uint16_t> lineOffset_;
  std::vector<std::array<double, kAxes>> workOffsets_;
  std::array<double, kAxes> sampleOffset_{};
  int lastMoveLine_ = 0;
  std::unordered_map<size_t, double> lineFeed_;  // lines of rapids and feeds: the feed
};

void Run::Note(const std::string& text) {
  // An action that took time is told from its start (spanStartMs_) to now.
  const double now = host_->NowMs();
  const double start = spanStartMs_ >= 0 ? spanStartMs_ : now;
  spanStartMs_ = -1;
  Push({start, loc_.line > 0 ? "line " + std::to_string(loc_.line) + ": " + text : text,
        start < now ? now : -1});
}

void Run::NoteAt(const std::string& text) {
  Push({host_->NowMs(), text});
}

void Run::Push(Event e) {
  if (r_.events.size() < kMaxEvents)
    r_.events.push_back(std::move(e));
  else
    ++r_.eventsLeftOut;
}

int64_t Run::Counter(int i) {
  return sim::TheWorld().Lock().card().Counter(i);
}

// ---------------------------------------------------------------- time

void Run::Step() {
  host_->RunFor(kStepMs);
  AfterStep();
}

void Run::Advance(double ms) {
  const double end = host_->NowMs() + ms;
  while (host_->NowMs() + 1e-6 < end) {
    host_->RunFor(std::min(kStepMs, end - host_->NowMs()));
    AfterStep();
  }
}

void Run::Pause(double ms) {
  Advance(ms);
  lastProgressMs_ = host_->NowMs();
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

  const double now = host_->NowMs();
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
  const double stoppedMs = host_->NowMs();
  for (int k = 0; k < 200 && !sim::TheWorld().Lock().card().Idle(); ++k) host_->RunFor(10);
  // The plug-in's message reaches the host's string with an Update.
  const double seen = stoppedMs + host_->updatePeriodMs;
  if (host_->NowMs() < seen) host_->RunFor(seen - host_->NowMs());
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
  const double limit = host_->NowMs() + kPickUpMs;
  while (!started()) {
    if (host_->NowMs() >= limit) return false;
    Step();
  }
  return true;
}

void Run::WaitIdle(const char* what) {
  while (!MotionIdle()) {
    Step();
    CheckEmergency();
    if (host_->NowMs() - lastProgressMs_ > o_.stallSeconds * 1000)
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
  const double seconds = (host_->NowMs() - moveRunStartMs_) / 1000;
  char text[160];
  if (moveRunFirstLine_ == moveRunLastLine_)
    std::snprintf(text, sizeof text, "line %d: 1 move, %.3f s", moveRunFirstLine_, seconds);
  else
    std::snprintf(text, sizeof text, "lines %d-%d: %lld moves, %.3f s", moveRunFirstLine_,
                  moveRunLastLine_, static_cast<long long>(moveRunCount_), seconds);
  if (r_.events.size() < kMaxEvents)
    r_.events.push_back({moveRunStartMs_, text, host_->NowMs()});
  else
    ++r_.eventsLeftOut;
  moveRunCount_ = 0;
}

// ---------------------------------------------------------------- actions

void Run::Move(const Action& a) {
  const StepVector from = PlanFrom();
  StepVector to;
  double delta[kAxes];
  for (int i = 0; i < kAxes; ++i) {
    to[i] = ToSteps(axis(i), a.target[i]);
    delta[i] = Units(i, int64_t{to[i]} - from[i]);
    // Soft limits hold once the host knows where the axis is.
    if (to[i] != from[i] && referenced_[i] && h().Get(f::softLimitsOn)) {
      const int32_t lo = h().Get(f::softLimitMin, i), hi = h().Get(f::softLimitMax, i);
      if (to[i] < lo || to[i] > hi)
        Fail({a.loc.line, a.axisColumn[i] ? a.axisColumn[i] : a.loc.column},
             std::string(1, kAxisLetters[i]) + " " + Pos(i, a.target[i]) +
                 " is beyond the soft limits, " + Pos(i, Units(i, lo)) + " to " +
                 Pos(i, Units(i, hi)));
    }
  }
  const double linear = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
  const double length = linear > 0 ? linear : std::fabs(delta[3]);
  if (length == 0) return;
  // Feed along the path, then no axis beyond its own velocity and acceleration.
  double v = a.rapid ? 1e30 : (linear > 0 ? a.feed : a.rotaryFeed);
  double acc = 1e30;
  double steps2 = 0;
  for (int i = 0; i < kAxes; ++i) {
    if (delta[i] == 0) continue;
    const double share = std::fabs(delta[i]) / length;
    v = std::min(v, axis(i).maxVelocity / share);
    acc = std::min(acc, axis(i).acceleration / share);
    const double s = static_cast<double>(to[i]) - from[i];
    steps2 += s * s;
  }
  const double scale = std::sqrt(steps2) / length;  // steps per unit of path
  while (host_->planner().PendingMoves() >= kLookaheadMoves) {
    Step();
    CheckEmergency();
    if (host_->NowMs() - lastProgressMs_ > o_.stallSeconds * 1000)
      Fail("nothing moved for " + Fmt("%.0f", o_.stallSeconds) +
           " s of simulated time; the plug-in stopped streaming (" +
           GbkToUtf8(host_->LastMessage()) + ")");
  }
  if (moveRunCount_ == 0) {
    moveRunFirstLine_ = a.loc.line;
    moveRunStartMs_ = host_->NowMs();
  }
  moveRunLastLine_ = a.loc.line;
  ++moveRunCount_;
  ++r_.moves;
  if (host_->planner().Done() && h().Get(f::trajReadIndex) == h().Get(f::trajWriteIndex))
    plannedLine_ = a.loc.line;
  if (!o_.sinks.empty() && a.loc.line > 0) {
    const size_t line = static_cast<size_t>(a.loc.line);
    if (line >= lineRapid_.size()) lineRapid_.resize(line + 1, 0);
    // 2: rapids and feeds both, as in a drill cycle.
    const uint8_t kind = a.rapid ? 1 : 0;
    lineRapid_[line] = a.loc.line == lastMoveLine_ && lineRapid_[line] != kind ? 2 : kind;
    if (lineRapid_[line] == 2 && !a.rapid) lineFeed_[line] = a.feed;
    lastMoveLine_ = a.loc.line;
  }
  NoteWorkOffset(a);
  host_->QueueMove(to, v * scale, acc * scale, a.loc.line, a.exactStop);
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

void Run::Home(const Action& a) {
  for (int k = 0; k < a.axisCount; ++k) {
    const int i = a.axes[k];
    const char name = kAxisLetters[i];
    WaitIdle("HOME");
    spanStartMs_ = host_->NowMs();
    host_->api().Home(static_cast<int16_t>(i));
    if (!PickedUp([&] { return h().Get(f::homingActive) != 0; }))
      Fail(std::string("HOME ") + name +
           ": the plug-in did not start homing (is the card connected?)");
    const AxisSpec& s = axis(i);
    const double speed = s.maxVelocity * s.homeSpeedPercent / 100.0;
    const double limitMs = 1000 * (30 + 2 * (s.plusLimit - s.minusLimit) / speed);
    const double start = host_->NowMs();
    // How far the axis went either way, to tell a failed homing's switches:
    // each is active beyond its position, so the extremes say which were.
    const int64_t from = sim::TheWorld().Lock().machine().PositionSteps(i);
    int64_t lowest = from, highest = from;
    while (h().Get(f::homingActive)) {
      Step();
      const int64_t now = sim::TheWorld().Lock().machine().PositionSteps(i);
      lowest = std::min(lowest, now);
      highest = std::max(highest, now);
      CheckEmergency();
      if (host_->NowMs() - start > limitMs) {
        host_->api().Reset();
        Fail(std::string("HOME ") + name + ": the home switch did not trip within " +
             Fmt("%.0f", limitMs / 1000) + " s; " + HomingSwitches(i, from, now, lowest, highest));
      }
    }
    WaitIdle("HOME");
    referenced_[i] = true;
    Rebase(i);
    int64_t machine;
    sim::Machine::SwitchEdge edge;
    {
      auto world = sim::TheWorld().Lock();
      machine = world.machine().PositionSteps(i);
      edge = world.machine().LastHomeEdge(i);
    }
    std::string runOn;
    if (edge.seen)
      runOn = "; " + RunOn(i, "homing", "the home switch released", edge.us, edge.position);
    Note(std::string(1, name) + " homed: position " +
         Pos(i, Units(i, h().Get(f::axisStepPosition, i))) + ", the machine stands at " +
         Pos(i, Units(i, machine)) + runOn);
  }
  SyncPosition();
}

std::string Run::HomingSwitches(int i, int64_t from, int64_t to, int64_t lowest,
                                int64_t highest) const {
  const sim::AxisSetup& s = WorldFor(m_).machine.axis[i];
  const std::string axisName(1, kAxisLetters[i]);
  std::string active;
  auto add = [&](bool was, const char* which, int64_t at) {
    if (!was) return;
    active += std::string(active.empty() ? "" : ", ") + "the " + which + " switch of " + axisName +
              " was active from " + axisName + " " + Pos(i, Units(i, at));
  };
  add(s.homeNegative ? lowest <= s.homeSteps : highest >= s.homeSteps, "home", s.homeSteps);
  add(highest >= s.plusLimitSteps, "+ limit", s.plusLimitSteps);
  add(lowest <= s.minusLimitSteps, "- limit", s.minusLimitSteps);
  return axisName + " ran from " + Pos(i, Units(i, from)) + " to " + Pos(i, Units(i, to)) + ", " +
         (active.empty() ? "no switch of " + axisName + " active on the way" : active);
}

void Run::Jog(const Action& a) {
  const int i = a.axis;
  const char name = kAxisLetters[i];
  WaitIdle("JOG");
  const double jogStartMs = host_->NowMs();
  const int32_t start = h().Get(f::axisStepPosition, i);
  host_->api().JogOn(i, a.direction > 0 ? 0 : 1, a.feed);
  if (!PickedUp([&] { return h().Get(f::axisJogging, i) != 0; }))
    Fail(std::string("JOG ") + name +
         ": the plug-in did not start the jog (no card, or the emergency state)");
  const AxisSpec& s = axis(i);
  if (a.seconds > 0) {
    Advance(a.seconds * 1000);
  } else {
    // Let go of the key where braking ends at the distance.
    const double v = a.feed > 0 ? a.feed : s.maxVelocity * m_.jogRatePercent / 100;
    const double brake = v * v / (2 * s.acceleration);
    const double limitMs = 1000 * (10 + 3 * a.distance / v);
    const double t0 = host_->NowMs();
    while (std::fabs(Units(i, int64_t{h().Get(f::axisStepPosition, i)} - start)) <
               a.distance - brake &&
           host_->NowMs() - t0 < limitMs) {
      Step();
      CheckEmergency();
    }
  }
  const uint64_t releaseUs = static_cast<uint64_t>(host_->NowMs() * 1000);
  const int64_t releaseSteps = sim::TheWorld().Lock().machine().PositionSteps(i);
  host_->api().JogOff(i);
  WaitIdle("JOG");
  const int32_t end = h().Get(f::axisStepPosition, i);
  spanStartMs_ = jogStartMs;
  Note(std::string("jog ") + name + (a.direction > 0 ? "+" : "-") + ": moved " +
       Pos(i, Units(i, int64_t{end} - start)) + ", to " + Pos(i, Units(i, end)) + "; " +
       RunOn(i, "jog", "the key was let go", releaseUs, releaseSteps));
  SyncPosition();
}

std::string Run::RunOn(int i, const char* what, const char* from, uint64_t fromUs,
                       int64_t fromSteps) {
  StopOutcome out;
  out.loc = loc_;
  out.axis = i;
  out.what = what;
  out.from = from;
  out.timeMs = static_cast<double>(fromUs) / 1000.0;
  {
    auto world = sim::TheWorld().Lock();
    out.distance = Units(i, world.machine().PositionSteps(i) - fromSteps);
    const uint64_t endUs = world.machine().LastMoveUs(i);
    out.ms = endUs > fromUs ? static_cast<double>(endUs - fromUs) / 1000.0 : 0.0;
  }
  if (r_.stops.size() < kMaxEvents)
    r_.stops.push_back(out);
  else
    ++r_.stopsLeftOut;
  return "ran on " + Pos(i, out.distance) + " in " + Fmt("%.0f", out.ms) + " ms after " + from;
}

void Run::Probe(const Action& a) {
  WaitIdle("G31");
  NoteWorkOffset(a);
  const double probeStartMs = host_->NowMs();
  const std::array<double, kAxes> here = HostPosition();
  bool moving[3];
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    // The plug-in moves only the axes more than one unit from the target.
    moving[i] = std::fabs(a.target[i] - here[i]) > 1.0;
    any |= moving[i];
  }
  bool touching = sim::TheWorld().Lock().machine().ProbeTouching();
  if (!any && !touching)
    Fail(
        "G31: the target is within 1 unit of the position on every axis, so the plug-in "
        "moves no axis");
  for (int i = 0; i < 3; ++i) {
    h().SetAt(f::probeTarget, i, a.target[i]);
    h().SetAt(f::probeResult, i, kProbeSentinel);
  }
  h().Set(f::probeFeed, a.feed);
  // Host position minus the machine's, per axis, at rest before the probe.
  std::array<int64_t, 3> frameBefore{};
  {
    auto world = sim::TheWorld().Lock();
    for (int i = 0; i < 3; ++i)
      frameBefore[i] = int64_t{h().Get(f::axisStepPosition, i)} - world.machine().PositionSteps(i);
  }
  const uint64_t probeStartUs = static_cast<uint64_t>(host_->NowMs() * 1000);
  ProbeOutcome out;
  out.loc = a.loc;
  for (int i = 0; i < 3; ++i) out.target[i] = a.target[i];
  probing_ = true;
  host_->api().Probe();
  double longest = 0;
  for (int i = 0; i < 3; ++i) longest = std::max(longest, std::fabs(a.target[i] - here[i]));
  const double limitMs = 1000 * (30 + 2 * longest / a.feed);
  const double t0 = host_->NowMs();
  bool passed = false;
  while (h().Get(f::probeResult, 2) == kProbeSentinel) {
    Step();
    CheckEmergency();
    // The host stops a probe that reaches its target without contact.
    passed = any;
    for (int i = 0; i < 3; ++i) {
      if (!moving[i]) continue;
      const double pos = Units(i, h().Get(f::axisStepPosition, i));
      passed &= (pos - a.target[i]) * (a.target[i] - here[i]) >= 0;
    }
    if (passed || host_->NowMs() - t0 > limitMs) break;
  }
  out.contact = h().Get(f::probeResult, 2) != kProbeSentinel;
  if (!out.contact) StopProbe();
  probing_ = false;
  WaitIdle("G31");
  out.timeMs = host_->NowMs();
  for (int i = 0; i < 3; ++i)
    out.result[i] =
        out.contact ? h().Get(f::probeResult, i) : Units(i, h().Get(f::axisStepPosition, i));
  {
    auto world = sim::TheWorld().Lock();
    const sim::Machine& m = world.machine();
    out.machineZ = Units(2, m.PositionSteps(2));
    const sim::Machine::ProbeContact& c = m.LastProbeContact();
    out.touched = c.seen && c.us >= probeStartUs;
    if (out.touched) out.touchedMachineZ = Units(2, c.position[2]);
    for (int i = 0; i < 3; ++i) {
      if (out.touched) out.touchedAt[i] = Units(i, c.position[i] + frameBefore[i]);
      out.frameShift[i] =
          Units(i, int64_t{h().Get(f::axisStepPosition, i)} - m.PositionSteps(i) - frameBefore[i]);
    }
  }
  for (int i = 0; i < 3; ++i) Rebase(i);  // the probe packet restarts the counters
  if (r_.probes.size() < kMaxProbes)
    r_.probes.push_back(out);
  else
    ++r_.probesLeftOut;
  SyncPosition();
  if (reader_) reader_->SetProbeResult(out.contact, out.result);
  if (!out.contact)
    Fail(std::string("G31: no contact ") +
         (passed ? "before the target" : "within " + Fmt("%.0f", limitMs / 1000) + " s"));
  spanStartMs_ = probeStartMs;
  Note("probe: contact, result X " + Fmt("%.3f", out.result[0]) + " Y " +
       Fmt("%.3f", out.result[1]) + " Z " + Fmt("%.3f", out.result[2]) +
       (out.touched ? ", touched at Z " + Fmt("%.3f", out.touchedAt[2]) : std::string()) +
       ", the machine's Z at " + Pos(2, out.machineZ) + "; the host's Z frame moved " +
       Pos(2, out.frameShift[2]));
}

// The host ends a probe that found nothing: the keys let go, and once the
// machine is at rest, Reset, which takes the positions from the card.
// (A Reset while the card still held motion would lose what it held.)
void Run::StopProbe() {
  for (int i = 0; i < 3; ++i) host_->api().JogOff(i);
  const double t0 = host_->NowMs();
  while (host_->NowMs() - lastProgressMs_ < kRestMs && host_->NowMs() - t0 < 10000) {
    Step();
    CheckEmergency();
  }
  host_->api().Reset();
  Advance(100);
}

void Run::Dwell(const Action& a) {
  WaitIdle("G4");
  const double t0 = host_->NowMs();
  host_->api().DoDwell(a.seconds);
  const double seconds = m_.dwellInMilliseconds ? a.seconds / 1000 : a.seconds;
  PickedUp([&] { return h().Get(f::dwellActive) != 0; });
  while (h().Get(f::dwellActive)) {
    Step();
    CheckEmergency();
    if (host_->NowMs() - t0 > 1000 * (seconds + 5)) Fail("G4: the dwell did not end");
  }
  spanStartMs_ = t0;
  Note("dwell " + Fmt("%.3f", seconds) + " s, ended after " +
       Fmt("%.3f", (host_->NowMs() - t0) / 1000) + " s");
}

void Run::Spindle(const Action& a) {
  WaitIdle("spindle");
  const host::HostBlocks& b = h();
  if (a.kind == ActionKind::kSpindleOff) {
    b.SetAt(f::outputState, kSpindleSignal, 0);
    host_->api().Notify(4);
    spindleOn_ = false;
    Note("spindle off");
    return;
  }
  b.Set(f::spindleSpeedRatio, a.rpm / m_.spindleMaxRpm);
  b.SetAt(f::outputState, kSpindleSignal, 1);
  host_->api().Notify(a.kind == ActionKind::kSpindleOn ? 3 : 5);
  spindleOn_ = true;
  Note(std::string(a.kind == ActionKind::kSpindleOn ? "spindle on" : "spindle speed") + " at " +
       Fmt("%.0f", a.rpm) + " rpm");
}

void Run::Coolant(const Action& a) {
  WaitIdle("coolant");
  const bool on = a.kind == ActionKind::kCoolantOn;
  h().SetAt(f::outputState, kCoolantSignal, on ? 1 : 0);
  Note(on ? "coolant on" : "coolant off");
}

void Run::Wheel(const Action& a) {
  WaitIdle("WHEEL");
  const double wheelStartMs = host_->NowMs();
  const int i = a.axis;
  host_->SetLed(kLedHandwheelMode, true);
  for (int k = 0; k < 4; ++k) host_->SetLed(kLedHandwheelAxis1 + k, k == i);
  host_->SetDro(kDroHandwheelStep, a.step);
  const int32_t start = h().Get(f::axisStepPosition, i);
  wheelActive_ = true;
  wheelAxis_ = i;
  wheelStep_ = a.step;
  wheelLastCount_ = h().Get(f::mpgCount);
  wheelCounts_ = 0;
  wheelStartSteps_ = start;
  int64_t turnedFrom;
  {
    auto world = sim::TheWorld().Lock();
    turnedFrom = world.card().HandwheelCount();
    world.machine().SpinHandwheel(a.counts, static_cast<uint64_t>(a.seconds * 1e6));
  }
  // The spin, then until the host has seen every count the card counted (a
  // cycle held in a write reports them late), or a stall's time.
  Advance(a.seconds * 1000);
  const double limit = host_->NowMs() + o_.stallSeconds * 1000;
  int64_t turned = 0;
  do {
    Step();
    CheckEmergency();
    turned = sim::TheWorld().Lock().card().HandwheelCount() - turnedFrom;
  } while (wheelCounts_ != turned && host_->NowMs() < limit);
  Advance(100);  // a last frame or two
  wheelActive_ = false;
  WaitIdle("WHEEL");
  host_->SetLed(kLedHandwheelMode, false);
  const int32_t end = h().Get(f::axisStepPosition, i);
  const std::string moved = Pos(i, Units(i, int64_t{end} - start));
  const std::string expected = Pos(i, static_cast<double>(turned) * a.step);
  spanStartMs_ = wheelStartMs;
  Note("handwheel on " + std::string(1, kAxisLetters[i]) + ": " + std::to_string(turned) +
       " counts turned, " + std::to_string(wheelCounts_) + " followed by the host, moved " + moved);
  SyncPosition();
  if (wheelCounts_ != turned || moved != expected)
    Fail("WHEEL: the handwheel turned " + std::to_string(turned) + " counts (" + expected +
         ") but the host followed " + std::to_string(wheelCounts_) + " and moved " + moved);
}

void Run::Reset(const Action&) {
  std::array<int32_t, kAxes> before;
  for (int i = 0; i < kAxes; ++i) before[i] = h().Get(f::axisStepPosition, i);
  host_->api().Reset();
  Advance(100);
  WaitIdle("RESET");
  for (int i = 0; i < kAxes; ++i)
    if (h().Get(f::axisStepPosition, i) != before[i]) Rebase(i);
  Note("Reset");
  SyncPosition();
}

void Run::Wait(const Action& a) {
  WaitIdle("WAIT");
  spanStartMs_ = host_->NowMs();
  Pause(a.seconds * 1000);
  Note("waited " + Fmt("%.3f", a.seconds) + " s");
}

void Run::Execute(const Action& a) {
  loc_ = a.loc;
  switch (a.kind) {
    case ActionKind::kMove:
      Move(a);
      break;
    case ActionKind::kDwell:
      Dwell(a);
      break;
    case ActionKind::kProbe:
      Probe(a);
      break;
    case ActionKind::kSpindleOn:
    case ActionKind::kSpindleSpeed:
    case ActionKind::kSpindleOff:
      Spindle(a);
      break;
    case ActionKind::kCoolantOn:
    case ActionKind::kCoolantOff:
      Coolant(a);
      break;
    case ActionKind::kHome:
      Home(a);
      break;
    case ActionKind::kJog:
      Jog(a);
      break;
    case ActionKind::kWheel:
      Wheel(a);
      break;
    case ActionKind::kReset:
      Reset(a);
      break;
    case ActionKind::kWait:
      Wait(a);
      break;
    case ActionKind::kToolChange:
      WaitIdle("M6");
      spanStartMs_ = host_->NowMs();
      Pause(m_.toolChangeSeconds * 1000);
      Note("tool change to T" + std::to_string(a.tool) + ": the host pauses " +
           Fmt("%.1f", m_.toolChangeSeconds) + " s");
      break;
    case ActionKind::kPause:
      WaitIdle(a.text.c_str());
      Note("program stop (" + a.text + "); the operator goes on at once");
      break;
    case ActionKind::kMessage:
      Note(a.text);
      break;
    case ActionKind::kEnd:
      break;
  }
}

// ---------------------------------------------------------------- the run

void Run::ScheduleFaults() {
  for (const FaultSpec& fault : m_.faults) {
    const double at = fault.atSeconds * 1000;
    host_->At(at, [this, fault] {
      {
        auto world = sim::TheWorld().Lock();
        sim::CardSimulator& card = world.card();
        switch (fault.kind) {
          case FaultSpec::Kind::kUnplug:
            card.Unplug();
            break;
          case FaultSpec::Kind::kShortWrites:
            card.CutWrites(fault.shortWrites);
            break;
          case FaultSpec::Kind::kFailCalls:
            card.FailCalls(fault.call, fault.count);
            break;
          case FaultSpec::Kind::kPowerLoss:
            card.PowerLoss();
            break;
        }
      }
      NoteAt("fault: " + fault.Describe());
    });
    if (fault.kind == FaultSpec::Kind::kUnplug && fault.durationSeconds == 0) {
      // The plug-in's control cycle retries the connection without end, so
      // simulated time runs on inside that one cycle. The host thread only
      // gets to act through scheduled actions; this one ends the run.
      host_->At(at + o_.stallSeconds * 1000, [this] {
        if (!host_->timers().TickRunning()) return;
        cycleStuck_ = true;
        sim::TheWorld().Lock().card().Plug();
        NoteAt("the card was plugged in again to let the plug-in's control cycle return");
      });
    }
    if (fault.kind == FaultSpec::Kind::kUnplug && fault.durationSeconds > 0) {
      host_->At(at + fault.durationSeconds * 1000, [this] {
        sim::TheWorld().Lock().card().Plug();
        NoteAt("fault: card plugged in again");
      });
    }
  }
}

int32_t Run::TagOfRecord(void* context) {
  Run& run = *static_cast<Run*>(context);
  const host::HostBlocks& b = run.h();
  // A packet's records are the ring entries its cycle consumed, in order.
  const int32_t read = b.Get(f::trajReadIndex) & f::kRingMask;
  if (read != run.tagSeenRead_) {
    run.tagCursor_ = run.tagSeenRead_;
    run.tagSeenRead_ = read;
  }
  if (run.tagCursor_ == read) return 0;  // not from the ring: a jog, homing, a probe
  const int32_t tag = b.Get(f::trajEntryTag, run.tagCursor_);
  run.tagCursor_ = (run.tagCursor_ + 1) & f::kRingMask;
  return tag;
}

void Run::Start() {
  sim::WorldConfig world = WorldFor(m_);
  if (o_.fifoDepth) world.card.fifoDepth = o_.fifoDepth;
  host_ = std::make_unique<TestHost>(
      world, o_.pluginPath.empty() ? testhost::DefaultPluginPath() : o_.pluginPath);
  host_->timers().UseTimerThread(o_.timerThread);
  host_->TimeCycles(o_.timeCycles);
  ConfigureHost(*host_, m_);
  if (o_.unplugged) sim::TheWorld().Lock().card().Unplug();
  ScheduleFaults();
  host_->Start();
  r_.displayName = host_->displayName();
  if (!o_.sinks.empty()) {
    tap_ = std::make_unique<SliceTap>();
    if (o_.sinkThreads) sinkThreads_ = std::make_unique<SinkThreads>(o_.sinks);
  }
  {
    tagSeenRead_ = tagCursor_ = h().Get(f::trajReadIndex) & f::kRingMask;
    auto locked = sim::TheWorld().Lock();
    locked.card().SetTagSource(&Run::TagOfRecord, this);
    SliceTap::Capture(locked.machine(), locked.card(), lastRow_);
  }
  // Samples stand on the card's slice grid, whose ticks the played
  // records end on too: one time base for the whole run.
  const double every = std::max(o_.sampleMs, 1.0);
  lastSampleMs_ = std::floor(host_->NowMs() / every) * every;
  Advance(200);  // the first cycles connect
}

void Run::Collect() {
  const host::HostBlocks& b = h();
  // A run of moves is told when it ends, with the time it began.
  std::stable_sort(r_.events.begin(), r_.events.end(),
                   [](const Event& x, const Event& y) { return x.timeMs < y.timeMs; });
  r_.simulatedMs = host_->NowMs();
  r_.cycles = host_->timers().ticksRun();
  r_.cycleWallS = static_cast<double>(host_->CycleWallNs()) / 1e9;
  r_.emergency = b.Get(f::emergency) != 0;
  for (const testhost::HostMessage& msg : host_->Messages()) {
    if (msg.text.starts_with(msg::kMotionShort)) ++r_.motionResends;
    const std::string text = GbkToUtf8(msg.text);
    if (!r_.messages.empty() && r_.messages.back().text == text) {
      r_.messages.back().lastMs = msg.timeMs;
      ++r_.messages.back().count;
    } else if (r_.messages.size() < kMaxMessages) {
      r_.messages.push_back({msg.timeMs, msg.timeMs, text, 1});
    } else {
      ++r_.messagesLeftOut;
    }
  }
  auto world = sim::TheWorld().Lock();
  const sim::CardSimulator& card = world.card();
  r_.connected = card.HandleOpen();
  r_.card = card.Stats();
  for (int i = 0; i < kAxes; ++i) {
    AxisOutcome& x = r_.axes[i];
    x.enabled = axis(i).enabled;
    x.referenced = referenced_[i];
    x.stepsPerUnit = axis(i).stepsPerUnit;
    x.commandedSteps = b.Get(f::axisStepPosition, i);
    x.counter = card.Counter(i);
    x.reachedSteps = x.counter + offset_[i];
    x.machineSteps = world.machine().PositionSteps(i);
    x.agree = x.reachedSteps == x.commandedSteps;
  }
  r_.inputWord = card.InputWord();
  r_.outputs = card.OutputBytes();
  r_.direction = card.DirectionByte();
  r_.spindleByte = card.SpindleByte();
  r_.spindleRpm = world.machine().SpindleRpm();
}

RunResult Run::Go() {
  r_.jobName = job_.name;
  r_.machineName = m_.name;
  r_.inches = m_.inches;
  // However Go ends, the sinks have had every sample and their threads are
  // gone before it returns; on the way out of a throw, their faults are
  // dropped for the one thrown.
  struct FinishSinks {
    std::unique_ptr<SinkThreads>& sinks;
    ~FinishSinks() { sinks.reset(); }
  } finishSinks{sinkThreads_};
  // The reader starts rs274, whose start-up is the longest wait of a run,
  // so before the test host; what that throws is thrown where it was.
  std::exception_ptr readerFailure;
  if (o_.runJob) {
    try {
      in_ = job_.Open();
      NgcOptions ngc;
      ngc.interrupted = o_.interrupted;
      reader_ = std::make_unique<NgcReader>(*in_, limits_, ngc);
    } catch (...) {
      readerFailure = std::current_exception();
    }
  }
  // An interrupt (or a fault) while the plug-in starts ends the run there,
  // with the report as for a fault in the job.
  bool started = false;
  try {
    Start();
    started = true;
  } catch (const JobFailure& e) {
    if (!host_) throw;
    r_.failure = FormatSourceError(job_.name, e.loc, e.message);
  }
  r_.jobStartMs = host_->NowMs();
  try {
    if (started && o_.runJob) {
      if (readerFailure) std::rethrow_exception(readerFailure);
      std::span<const Action> actions;
      for (;;) {
        bool more;
        try {
          more = reader_->Next(actions);
        } catch (const SourceError& e) {
          // Interrupted while the reader waited for the interpreter.
          if (o_.interrupted && *o_.interrupted) r_.interrupted = true;
          throw JobFailure{e.loc, e.what()};
        }
        if (!more) break;
        for (const Action& a : actions) Execute(a);
      }
      r_.linesRead = reader_->lines();
      loc_ = {reader_->lines(), 0};
      WaitIdle("the end of the job");
    }
    r_.jobEndMs = host_->NowMs();
    if (started && o_.idleSeconds > 0) Advance(o_.idleSeconds * 1000);
  } catch (const JobFailure& e) {
    r_.failure = FormatSourceError(job_.name, e.loc, e.message);
    if (reader_) r_.linesRead = std::max(reader_->line(), e.loc.line);
    // The host stops reading the job; what it planned before still runs,
    // unless the plug-in is in the emergency state or the cycle is stuck.
    if (!h().Get(f::emergency) && !cycleStuck_ && !r_.interrupted) {
      try {
        WaitIdle("the moves before the fault");
      } catch (const JobFailure&) {
      }
    }
    EndMoveRun();
    r_.jobEndMs = host_->NowMs();
  }
  host_->RunFor(100);  // the last status frames
  Collect();
  host_->Stop();
  sim::TheWorld().Lock().card().SetTagSource(nullptr, nullptr);
  tap_.reset();
  host_.reset();
  if (sinkThreads_) sinkThreads_->Finish();  // rethrows a sink's fault
  return std::move(r_);
}

}  // namespace

// ---------------------------------------------------------------- API

namespace {
// Where the first NUL byte stands, as the scan of a job goes through it in
// pieces: a NUL would end the interpreter's line there without a word.
struct NulScan {
  uint64_t bytes = 0;
  int line = 1;
  uint64_t lineStart = 0;  // offset of the current line's first byte
  bool found = false;
  int column = 0;

  void Take(std::string_view piece) {
    for (size_t i = 0; i < piece.size() && !found; ++i) {
      if (piece[i] == '\n') {
        ++line;
        lineStart = bytes + i + 1;
      } else if (piece[i] == '\0') {
        found = true;
        column = static_cast<int>(bytes + i - lineStart + 1);
      }
    }
    bytes += piece.size();
  }
  void Refuse(const std::string& name) const {
    if (found)
      throw InputError(
          FormatSourceError(name, {line, column}, "a NUL byte: a job is text, and holds none"));
  }
};
}  // namespace

std::unique_ptr<std::istream> JobSource::Open() const {
  if (inMemory) {
    NulScan scan;
    scan.Take(text);
    scan.Refuse(name);
    return std::make_unique<std::istringstream>(text);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status))
    throw InputError(FormatSourceError(name, {}, "cannot open the job: it is a directory"));
  // A device or a FIFO may never end, and is refused before it is opened:
  // opening a FIFO waits for a writer.
  if (!ec && !fs::is_regular_file(status))
    throw InputError(FormatSourceError(
        name, {}, "cannot open the job: not a regular file (a device, FIFO or socket)"));
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in)
    throw InputError(
        FormatSourceError(name, {}, "cannot open the job: " + std::string(std::strerror(errno))));
  // One pass in pieces before the reader's: the size against the cap and
  // the NUL bytes, in bounded memory whatever the file holds.
  const auto tooLarge = [&] {
    return InputError(FormatSourceError(name, {},
                                        "the job is larger than " +
                                            std::to_string(kMaxJobBytes >> 20) +
                                            " MiB, the most the simulator reads"));
  };
  if (const uintmax_t size = fs::file_size(path, ec); !ec && size > kMaxJobBytes) throw tooLarge();
  NulScan scan;
  char piece[1 << 16];
  while (scan.bytes <= kMaxJobBytes && !scan.found && in->read(piece, sizeof piece).gcount() > 0)
    scan.Take({piece, static_cast<size_t>(in->gcount())});
  if (in->bad())
    throw InputError(
        FormatSourceError(name, {}, "cannot read the job: " + std::string(std::strerror(errno))));
  scan.Refuse(name);
  if (scan.bytes > kMaxJobBytes) throw tooLarge();
  in->clear();
  in->seekg(0);
  return in;
}

int CheckJob(const JobSource& job, const MachineSetup& machine, CheckFindings* findings,
             const volatile std::sig_atomic_t* interrupted) {
  std::unique_ptr<std::istream> in = job.Open();
  constexpr size_t kMaxFindings = 20;
  size_t feedsLeftOut = 0;
  auto note = [&](std::vector<std::string>& list, int line, const std::string& text) {
    if (list.size() < kMaxFindings) list.push_back(FormatSourceError(job.name, {line, 0}, text));
  };
  auto noteFeed = [&](int line, const std::string& text) {
    if (findings->warnings.size() < kMaxFindings)
      note(findings->warnings, line, text);
    else
      ++feedsLeftOut;
  };
  auto unit = [&](int i) { return i == 3 ? " deg" : machine.inches ? " in" : " mm"; };
  if (findings) {
    for (int i = 0; i < kAxes; ++i) {
      const AxisSpec& a = machine.axis[i];
      if (!a.enabled) continue;
      // The host's planner ramps at this rate; hours to full speed is a typo.
      const double seconds = a.maxVelocity / a.acceleration;
      if (seconds > 60)
        findings->warnings.push_back(
            std::string("machine file: warning: axis ") + kAxisLetters[i] + ": acceleration " +
            Fmt("%g", a.acceleration) + unit(i) + "/s² takes " +
            (seconds >= 3600 ? Fmt("%.1f h", seconds / 3600) : Fmt("%.0f s", seconds)) +
            " to reach max_velocity " + Fmt("%g", a.maxVelocity) + unit(i) + "/s");
    }
  }
  try {
    NgcOptions ngc;
    ngc.interrupted = interrupted;
    NgcReader reader(*in, LimitsFor(machine), ngc);
    std::span<const Action> actions;
    std::array<bool, kAxes> homed{};
    std::array<double, kAxes> at{};
    while (reader.Next(actions)) {
      if (!findings) continue;
      for (const Action& a : actions) {
        if (a.kind == ActionKind::kHome) {
          for (int k = 0; k < a.axisCount; ++k) {
            homed[a.axes[k]] = true;
            at[a.axes[k]] = machine.axis[a.axes[k]].home;
          }
          continue;
        }
        if (a.kind != ActionKind::kMove) continue;
        double longest = 0;
        int along = 0;
        std::array<double, kAxes> d{};
        for (int i = 0; i < kAxes; ++i) {
          const AxisSpec& s = machine.axis[i];
          d[i] = std::fabs(a.target[i] - at[i]);
          if (i < 3 && d[i] > longest) longest = d[i], along = i;
          const bool moves = d[i] * s.stepsPerUnit >= 0.5;
          if (moves && homed[i] && s.softMax > s.softMin &&
              (a.target[i] < s.softMin - 1e-9 || a.target[i] > s.softMax + 1e-9))
            note(findings->errors, a.loc.line,
                 std::string(1, kAxisLetters[i]) + " " + Fmt("%.3f", a.target[i]) + unit(i) +
                     " is beyond the soft limits, " + Fmt("%.3f", s.softMin) + " to " +
                     Fmt("%.3f", s.softMax) + unit(i) + " (the job homed it)");
          at[i] = a.target[i];
        }
        if (a.rapid) continue;
        // The path feed as the run plans it: the linear axes share it, A
        // alone has a feed of its own.
        const double path = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double length = path > 0 ? path : d[3];
        const double feed = path > 0 ? a.feed : a.rotaryFeed;
        if (length <= 0 || feed <= 0) continue;
        // No axis beyond its max_velocity: the slowest one sets the feed.
        double runs = feed;
        int slowest = -1;
        for (int i = 0; i < kAxes; ++i) {
          if (d[i] * machine.axis[i].stepsPerUnit < 0.5) continue;
          const double most = machine.axis[i].maxVelocity * length / d[i];
          if (most < runs * (1 - 1e-9)) runs = most, slowest = i;
        }
        const char* pathUnit = unit(path > 0 ? 0 : 3);
        if (slowest >= 0) {
          const int i = slowest;
          noteFeed(a.loc.line,
                   "warning: F" + Fmt("%g", feed * 60) + pathUnit + "/min asks more of " +
                       kAxisLetters[i] + " than its max_velocity, " +
                       Fmt("%g", machine.axis[i].maxVelocity) + unit(i) + "/s; the move runs at F" +
                       Fmt("%.4g", runs * 60) + pathUnit + "/min");
        }
        // Steps of the longest linear axis per 4 ms slice at the feed the
        // move runs at: below one, the axis moves a step at a time.
        const double perSlice =
            runs * longest / length * link::kSliceSeconds * machine.axis[along].stepsPerUnit;
        if (path > 0 && perSlice < 1)
          noteFeed(a.loc.line, "warning: F" + Fmt("%g", runs * 60) + pathUnit + "/min moves " +
                                   kAxisLetters[along] + " in single steps, one every " +
                                   Fmt("%.3g", 4 / perSlice) + " ms (" + Fmt("%g", runs * 60) +
                                   pathUnit + "/min on average), not smoothly; it takes F" +
                                   Fmt("%.4g", runs * 60 / perSlice) + pathUnit +
                                   "/min or more for a step in every 4 ms slice");
      }
    }
    if (findings && feedsLeftOut > 0)
      findings->warnings.push_back(job.name + ": warning: " + std::to_string(feedsLeftOut) +
                                   " more feed warnings like these");
    return reader.lines();
  } catch (const SourceError& e) {
    throw InputError(FormatSourceError(job.name, e.loc, e.what()));
  }
}

namespace {

// The host's current directory for the length of a run. Paths the run
// opens are made absolute before it is entered.
class RunDirectory {
 public:
  explicit RunDirectory(const std::string& wanted) : previous_(std::filesystem::current_path()) {
    namespace fs = std::filesystem;
    if (wanted.empty()) {
      std::string templ = (fs::temp_directory_path() / "qmx7k-sim-run-XXXXXX").string();
      if (!::mkdtemp(templ.data()))
        throw InputError("qmx7k-sim: cannot make a run directory: " +
                         std::string(std::strerror(errno)));
      path_ = templ;
      temporary_ = true;
    } else {
      std::error_code ec;
      fs::create_directories(wanted, ec);
      if (!fs::is_directory(wanted, ec))
        throw InputError(wanted + ": cannot use it as the run directory");
      path_ = fs::absolute(wanted).string();
    }
    fs::current_path(path_);
  }
  ~RunDirectory() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    if (temporary_) std::filesystem::remove_all(path_, ec);
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  const std::string& path() const { return path_; }
  bool temporary() const { return temporary_; }

 private:
  std::filesystem::path previous_;
  std::string path_;
  bool temporary_ = false;
};

}  // namespace

RunResult RunJob(const JobSource& job, const MachineSetup& machine, const RunOptions& options) {
  JobSource here = job;
  RunOptions o = options;
  std::error_code ec;
  if (!here.inMemory && !here.path.empty())
    here.path = std::filesystem::absolute(here.path, ec).string();
  if (!o.pluginPath.empty()) o.pluginPath = std::filesystem::absolute(o.pluginPath, ec).string();
  if (!o.runDirectory.empty())
    o.runDirectory = std::filesystem::absolute(o.runDirectory, ec).string();
  // The interpreter named by a relative path is found from here, too.
  if (const char* rs274 = std::getenv("QMX_RS274");
      rs274 && *rs274 && rs274[0] != '/' && std::strchr(rs274, '/'))
    ::setenv("QMX_RS274", std::filesystem::absolute(rs274, ec).c_str(), 1);
  RunDirectory dir(o.runDirectory);
  RunResult r;
  {
    Run run(here, machine, o);
    r = run.Go();
  }
  r.runDirectory = dir.temporary() ? std::string() : dir.path();
  return r;
}

std::string GbkToUtf8(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
  std::string out(gbk.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(gbk.data());
  size_t inLeft = gbk.size(), outLeft = out.size();
  char* o = out.data();
  const size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return gbk;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace qmx::tool
