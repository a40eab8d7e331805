// The job's actions as the host program carries them out: moves into its
// planner, then homing, jogging, probing, dwelling, the spindle, the
// coolant, the handwheel, Reset and the pauses through the plug-in's entry
// points, each waiting in steps of time until the machine is done, and
// each told as an event. On the runner's thread only.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/numeric.h"
#include "host/host_blocks.h"
#include "run.h"
#include "world.h"

namespace qmx::tool::run_detail {

namespace f = host::field;

namespace {

// Outcomes beyond this many are counted in probesLeftOut instead of stored, so a job that probes
// without end keeps a bounded report.
constexpr size_t kMaxProbes = 1000;
constexpr size_t kLookaheadMoves = testhost::Planner::kWindowMoves;  // the planner's look-ahead
constexpr double kProbeSentinel = 1e9;  // no host position is this far out
// Nothing moved for longer than the card's FIFO lasts: the machine is at rest.
constexpr double kRestMs = 400;
// Host codes of the handwheel mode, axis selection and step size.
constexpr int32_t kLedHandwheelMode = 57;
// Wheel adds the axis index, 0 to 3, to this code, so the four axis codes must stay consecutive.
constexpr int32_t kLedHandwheelAxis1 = 59;
constexpr int32_t kDroHandwheelStep = 828;

}  // namespace

// Queues one move and returns without waiting for it to play; it waits just for room in the
// planner. The target becomes whole steps, and speed and acceleration are lowered until no axis
// exceeds its own. Actions that need the machine at rest call WaitIdle first.
void Run::Move(const Action& a) {
  // With motion still queued this is where the planner will end, not where the axes are now, so
  // consecutive moves join up.
  const StepVector from = PlanFrom();
  StepVector to;
  double delta[kAxes];
  for (int i = 0; i < kAxes; ++i) {
    to[i] = ToSteps(axis(i), a.target[i]);
    // Widened to 64 bits so the difference of two step positions cannot overflow. Taken from whole
    // steps, it is exactly zero when the target falls on the step the axis is already at.
    delta[i] = Units(i, int64_t{to[i]} - from[i]);
    // Soft limits hold once the host knows where the axis is.
    if (to[i] != from[i] && referenced_[i] && h().Get(f::softLimitsOn)) {
      // The limits are held in steps and compared in steps; a target exactly on a limit is
      // allowed.
      const int32_t lo = h().Get(f::softLimitMin, i), hi = h().Get(f::softLimitMax, i);
      if (to[i] < lo || to[i] > hi)
        Fail({a.loc.line, a.axisColumn[i] ? a.axisColumn[i] : a.loc.column},
             std::string(1, kAxisLetters[i]) + " " + Pos(i, a.target[i]) +
                 " is beyond the soft limits, " + Pos(i, Units(i, lo)) + " to " +
                 Pos(i, Units(i, hi)));
    }
  }
  // The first three axes set the path length, and the fourth counts just when it turns alone: X 3
  // with Y 4 gives 5, while a lone turn of 90 gives 90.
  const double linear = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
  const double length = linear > 0 ? linear : std::fabs(delta[3]);
  // A move of no steps leaves before it is counted, and before the divisions by length below.
  if (length == 0) return;
  // Feed along the path, then no axis beyond its own velocity and acceleration.
  double v = a.rapid ? 1e30 : (linear > 0 ? a.feed : a.rotaryFeed);
  // Larger than any real limit, so the first moving axis replaces it; a nonzero length means there
  // is at least one.
  double acc = 1e30;
  double steps2 = 0;
  for (int i = 0; i < kAxes; ++i) {
    if (delta[i] == 0) continue;
    // The axis's travel per unit of path. For X 3 and Y 4 the shares are 0.6 and 0.8, so a Y limit
    // of 1000 allows 1250 along the path. The fourth axis can have a share above 1: 90 over a path
    // of 10 is 9, which cuts the path speed to a ninth of its limit.
    const double share = std::fabs(delta[i]) / length;
    v = std::min(v, axis(i).maxVelocity / share);
    acc = std::min(acc, axis(i).acceleration / share);
    const double s = static_cast<double>(to[i]) - from[i];
    steps2 += s * s;
  }
  // Turns path speed into speed along the step vector. X 3 and Y 4 at 100 steps per unit make 500
  // steps over a length of 5, so 100.
  const double scale = std::sqrt(steps2) / length;  // steps per unit of path
  // Stepping lets the planner drain while the window is full. The stall time counts from the last
  // progress AfterStep saw, not from the start of this wait.
  while (host_->planner().PendingMoves() >= kLookaheadMoves) {
    Step();
    CheckEmergency();
    if (clock_->NowMs() - lastProgressMs_ > o_.stallSeconds * 1000)
      Fail("nothing moved for " + Fmt("%.0f", o_.stallSeconds) +
           " s of simulated time; the plug-in stopped streaming (" +
           GbkToUtf8(host_->LastMessage()) + ")");
  }
  // Consecutive moves share one event: the first sets the start, and EndMoveRun, called when
  // WaitIdle finds the machine at rest, writes the event and clears the count.
  if (moveRunCount_ == 0) {
    moveRunFirstLine_ = a.loc.line;
    moveRunStartMs_ = clock_->NowMs();
  }
  moveRunLastLine_ = a.loc.line;
  ++moveRunCount_;
  ++r_.moves;
  // With planner and ring both empty this move is the next to play. EmitSamples names its samples
  // by plannedLine_ while the planner holds moves but the ring is still empty.
  if (host_->planner().Done() && h().Get(f::trajReadIndex) == h().Get(f::trajWriteIndex))
    plannedLine_ = a.loc.line;
  if (!o_.sinks.empty() && a.loc.line > 0) {
    const size_t line = static_cast<size_t>(a.loc.line);
    if (line >= lineRapid_.size()) lineRapid_.resize(line + 1, 0);
    // 2: rapids and feeds both, as in a drill cycle.
    const uint8_t kind = a.rapid ? 1 : 0;
    // 0 is a feed, 1 a rapid. Kinds merge just while moves of the same line follow each other: a
    // rapid then a feed turns 1 into 2, and a further rapid leaves it at 2. Coming back to the
    // line after another one starts afresh.
    lineRapid_[line] = a.loc.line == lastMoveLine_ && lineRapid_[line] != kind ? 2 : kind;
    // MoveKind compares a slice's speed with this feed to tell the rapids of a mixed line from its
    // feeds.
    if (lineRapid_[line] == 2 && !a.rapid) lineFeed_[line] = a.feed;
    lastMoveLine_ = a.loc.line;
  }
  NoteWorkOffset(a);
  host_->QueueMove(to, v * scale, acc * scale, a.loc.line, a.exactStop);
}

// Homes the axes one after another in the order given, each brought to rest before the next
// starts. The reader learns the new position once, after the last.
void Run::Home(const Action& a) {
  for (int k = 0; k < a.axisCount; ++k) {
    const int i = a.axes[k];
    const char name = kAxisLetters[i];
    // Coming to rest also closes the event of the moves before, so the homing's span starts after
    // them.
    WaitIdle("HOME");
    spanStartMs_ = clock_->NowMs();
    host_->api().Home(static_cast<int16_t>(i));
    if (!PickedUp([&] { return h().Get(f::homingActive) != 0; }))
      Fail(std::string("HOME ") + name +
           ": the plug-in did not start homing (is the card connected?)");
    const AxisSpec& s = axis(i);
    const double speed = s.maxVelocity * s.homeSpeedPercent / 100.0;
    // Thirty seconds plus twice the whole travel at homing speed: a travel of 300 at 10 per second
    // gives 90 s.
    const double limitMs = 1000 * (30 + 2 * (s.plusLimit - s.minusLimit) / speed);
    const double start = clock_->NowMs();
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
      if (clock_->NowMs() - start > limitMs) {
        host_->api().Reset();
        Fail(std::string("HOME ") + name + ": the home switch did not trip within " +
             Fmt("%.0f", limitMs / 1000) + " s; " + HomingSwitches(i, from, now, lowest, highest));
      }
    }
    WaitIdle("HOME");
    // From here on Move holds this axis to its soft limits.
    referenced_[i] = true;
    // Homing changes the host's position, so the offset to the counter is taken anew, and at rest,
    // when both readings belong to the same place.
    Rebase(i);
    int64_t machine;
    sim::Machine::SwitchEdge edge;
    {
      // The block ends the lock before RunOn takes it for itself.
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

// Works out which switches must have been active from the extremes of the travel, so one that was
// crossed and left again still shows.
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
  // A home switch on the negative side is active at and below its position: with the switch at
  // -100 steps, a lowest point of -105 reports it.
  add(s.homeNegative ? lowest <= s.homeSteps : highest >= s.homeSteps, "home", s.homeSteps);
  add(highest >= s.plusLimitSteps, "+ limit", s.plusLimitSteps);
  add(lowest <= s.minusLimitSteps, "- limit", s.minusLimitSteps);
  return axisName + " ran from " + Pos(i, Units(i, from)) + " to " + Pos(i, Units(i, to)) + ", " +
         (active.empty() ? "no switch of " + axisName + " active on the way" : active);
}

// Holds the jog key for a time or up to a distance, then lets go and reports both the whole move
// and the part run after the release.
void Run::Jog(const Action& a) {
  const int i = a.axis;
  const char name = kAxisLetters[i];
  WaitIdle("JOG");
  const double jogStartMs = clock_->NowMs();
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
    // The braking distance v²/2a: 20 per second with an acceleration of 100 needs 2 units, so for
    // a distance of 10 the key is let go at 8. When braking needs the whole distance or more, the
    // loop ends at once.
    const double brake = v * v / (2 * s.acceleration);
    // Reaching this limit just ends the loop, and the key is let go as usual. A distance of 10 at
    // 20 per second allows 11.5 s.
    const double limitMs = 1000 * (10 + 3 * a.distance / v);
    const double t0 = clock_->NowMs();
    while (std::fabs(Units(i, int64_t{h().Get(f::axisStepPosition, i)} - start)) <
               a.distance - brake &&
           clock_->NowMs() - t0 < limitMs) {
      Step();
      CheckEmergency();
    }
  }
  // Time and machine position are read before JogOff, so the run-on includes all motion after the
  // release.
  const uint64_t releaseUs = static_cast<uint64_t>(clock_->NowMs() * 1000);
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

// Measures how far and how long an axis went on after an event, stores it as a stop and returns
// the text for the caller's note. The axis must be at rest by now, or the distance is cut short.
// The distance is signed, machine steps now less fromSteps.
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
    // The times are unsigned: if the last motion came before the event, subtracting would wrap, so
    // the run-on is 0.
    out.ms = endUs > fromUs ? static_cast<double>(endUs - fromUs) / 1000.0 : 0.0;
  }
  if (r_.stops.size() < kMaxEvents)
    r_.stops.push_back(out);
  else
    ++r_.stopsLeftOut;
  return "ran on " + Pos(i, out.distance) + " in " + Fmt("%.0f", out.ms) + " ms after " + from;
}

// Writes target, feed and sentinels into the host's blocks, starts the probe and steps until the Z
// result changes, the target is passed or time runs out. The outcome is stored and given to the
// reader before a missing contact is reported as a failure.
void Run::Probe(const Action& a) {
  WaitIdle("G31");
  NoteWorkOffset(a);
  const double probeStartMs = clock_->NowMs();
  const std::array<double, kAxes> here = HostPosition();
  bool moving[3];
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    // The plug-in moves only the axes more than one unit from the target.
    moving[i] = std::fabs(a.target[i] - here[i]) > 1.0;
    any |= moving[i];
  }
  // A probe already touching goes ahead even when no axis has to move.
  bool touching = sim::TheWorld().Lock().machine().ProbeTouching();
  if (!any && !touching)
    Fail(
        "G31: the target is within 1 unit of the position on every axis, so the plug-in "
        "moves no axis");
  for (int i = 0; i < 3; ++i) {
    // Must be in place before Probe is called: contact is recognised by the Z result no longer
    // being the sentinel.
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
  const uint64_t probeStartUs = static_cast<uint64_t>(clock_->NowMs() * 1000);
  ProbeOutcome out;
  out.loc = a.loc;
  for (int i = 0; i < 3; ++i) out.target[i] = a.target[i];
  // Samples are marked as probing while this is set, which includes the stopping motion in
  // StopProbe.
  probing_ = true;
  host_->api().Probe();
  double longest = 0;
  for (int i = 0; i < 3; ++i) longest = std::max(longest, std::fabs(a.target[i] - here[i]));
  // Thirty seconds plus twice the longest axis travel at the feed: 20 units at 2 per second allow
  // 50 s.
  const double limitMs = 1000 * (30 + 2 * longest / a.feed);
  const double t0 = clock_->NowMs();
  bool passed = false;
  while (h().Get(f::probeResult, 2) == kProbeSentinel) {
    Step();
    CheckEmergency();
    // The host stops a probe that reaches its target without contact.
    passed = any;
    // An axis has arrived when it is beyond the target in its direction of travel: from 0 to -10,
    // a position of -10.5 gives -0.5 times -10, positive, while -9 gives a negative product. Each
    // moving axis must have arrived; starting from `any` keeps a probe without motion from passing
    // at once.
    for (int i = 0; i < 3; ++i) {
      if (!moving[i]) continue;
      const double pos = Units(i, h().Get(f::axisStepPosition, i));
      passed &= (pos - a.target[i]) * (a.target[i] - here[i]) >= 0;
    }
    if (passed || clock_->NowMs() - t0 > limitMs) break;
  }
  out.contact = h().Get(f::probeResult, 2) != kProbeSentinel;
  if (!out.contact) StopProbe();
  probing_ = false;
  WaitIdle("G31");
  out.timeMs = clock_->NowMs();
  for (int i = 0; i < 3; ++i)
    out.result[i] =
        out.contact ? h().Get(f::probeResult, i) : Units(i, h().Get(f::axisStepPosition, i));
  {
    auto world = sim::TheWorld().Lock();
    const sim::Machine& m = world.machine();
    out.machineZ = Units(2, m.PositionSteps(2));
    const sim::Machine::ProbeContact& c = m.LastProbeContact();
    // The machine's own record of a touch, kept apart from the plug-in's result. The time check
    // leaves out a contact from an earlier probe.
    out.touched = c.seen && c.us >= probeStartUs;
    if (out.touched) out.touchedMachineZ = Units(2, c.position[2]);
    for (int i = 0; i < 3; ++i) {
      // The contact is in machine steps; adding the difference from before the probe gives host
      // coordinates as they then stood. Contact at 350 with a difference of 600 is 950.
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
  const double t0 = clock_->NowMs();
  // AfterStep renews lastProgressMs_ whenever a position changes, so this waits for 400 ms without
  // motion, but gives up after 10 s.
  while (clock_->NowMs() - lastProgressMs_ < kRestMs && clock_->NowMs() - t0 < 10000) {
    Step();
    CheckEmergency();
  }
  host_->api().Reset();
  Advance(100);
}

void Run::Dwell(const Action& a) {
  WaitIdle("G4");
  const double t0 = clock_->NowMs();
  host_->api().DoDwell(a.seconds);
  // DoDwell gets the number as the job wrote it; this converts it for the time limit and the note,
  // so 1500 in milliseconds becomes 1.5 s.
  const double seconds = m_.dwellInMilliseconds ? a.seconds / 1000 : a.seconds;
  // The answer is not used: if the flag is not seen within the pick-up time, the loop below is
  // skipped and the dwell counts as over.
  PickedUp([&] { return h().Get(f::dwellActive) != 0; });
  while (h().Get(f::dwellActive)) {
    Step();
    CheckEmergency();
    if (clock_->NowMs() - t0 > 1000 * (seconds + 5)) Fail("G4: the dwell did not end");
  }
  spanStartMs_ = t0;
  Note("dwell " + Fmt("%.3f", seconds) + " s, ended after " +
       Fmt("%.3f", (clock_->NowMs() - t0) / 1000) + " s");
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
  // A fraction of the maximum: 6000 rpm of 24000 is 0.25. Ratio and output are written before
  // Notify, so they are current when the plug-in is called.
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

// Sets up the handwheel state and spins the wheel; the following itself happens in AfterStep,
// which queues a move for each change of count while wheelActive_ is set. At the end the counts
// turned, the counts followed and the distance must agree.
void Run::Wheel(const Action& a) {
  WaitIdle("WHEEL");
  const double wheelStartMs = clock_->NowMs();
  const int i = a.axis;
  host_->SetLed(kLedHandwheelMode, true);
  for (int k = 0; k < 4; ++k) host_->SetLed(kLedHandwheelAxis1 + k, k == i);
  host_->SetDro(kDroHandwheelStep, a.step);
  const int32_t start = h().Get(f::axisStepPosition, i);
  wheelActive_ = true;
  wheelAxis_ = i;
  wheelStep_ = a.step;
  // The baseline for AfterStep's differences, so it has to be read before the first step.
  wheelLastCount_ = h().Get(f::mpgCount);
  wheelCounts_ = 0;
  wheelStartSteps_ = start;
  int64_t turnedFrom;
  {
    // The starting count is read and the spin begun under one lock, so no count can fall between
    // them.
    auto world = sim::TheWorld().Lock();
    turnedFrom = world.card().HandwheelCount();
    world.machine().SpinHandwheel(a.counts, static_cast<uint64_t>(a.seconds * 1e6));
  }
  // The spin, then until the host has seen every count the card counted (a
  // cycle held in a write reports them late), or a stall's time.
  Advance(a.seconds * 1000);
  const double limit = clock_->NowMs() + o_.stallSeconds * 1000;
  int64_t turned = 0;
  do {
    Step();
    CheckEmergency();
    turned = sim::TheWorld().Lock().card().HandwheelCount() - turnedFrom;
  } while (wheelCounts_ != turned && clock_->NowMs() < limit);
  Advance(100);  // a last frame or two
  wheelActive_ = false;
  WaitIdle("WHEEL");
  host_->SetLed(kLedHandwheelMode, false);
  const int32_t end = h().Get(f::axisStepPosition, i);
  const std::string moved = Pos(i, Units(i, int64_t{end} - start));
  // Compared below as formatted text, so a difference smaller than the printed digits does not
  // fail the action.
  const std::string expected = Pos(i, static_cast<double>(turned) * a.step);
  spanStartMs_ = wheelStartMs;
  Note("handwheel on " + std::string(1, kAxisLetters[i]) + ": " + std::to_string(turned) +
       " counts turned, " + std::to_string(wheelCounts_) + " followed by the host, moved " + moved);
  SyncPosition();
  if (wheelCounts_ != turned || moved != expected)
    Fail("WHEEL: the handwheel turned " + std::to_string(turned) + " counts (" + expected +
         ") but the host followed " + std::to_string(wheelCounts_) + " and moved " + moved);
}

// Calls Reset without waiting for rest first, unlike the other motion actions, then settles and
// rebases the axes whose host position changed.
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
  spanStartMs_ = clock_->NowMs();
  // Pause also renews the progress time, so a wait longer than the stall limit is not taken for a
  // stall.
  Pause(a.seconds * 1000);
  Note("waited " + Fmt("%.3f", a.seconds) + " s");
}

void Run::Execute(const Action& a) {
  // Set before anything steps: failures, progress reports and samples without a line of their own
  // are named by it.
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
      spanStartMs_ = clock_->NowMs();
      Pause(m_.toolChangeSeconds * 1000);
      Note("tool change to T" + std::to_string(a.tool) + ": the host pauses " +
           Fmt("%.1f", m_.toolChangeSeconds) + " s");
      break;
    case ActionKind::kPause:
      WaitIdle(a.text.c_str());
      Note("program stop (" + a.text + "); the operator goes on at once");
      break;
    // Told without waiting for rest, so moves queued earlier may still be playing.
    case ActionKind::kMessage:
      Note(a.text);
      break;
    // Nothing is waited for here; moves may still be queued when this returns.
    case ActionKind::kEnd:
      break;
  }
}

}  // namespace qmx::tool::run_detail
