// One run of a job, the runner's side of it: the host program's part,
// step by step in time. Run lives on the thread that called RunJob and is
// touched only there, but for what a fault the clock schedules does (on
// that thread too, from inside a step) and the card's tag callback
// (TagOfRecord, with the world locked, on whichever thread moved the clock).
// Its parts: the run as a whole (runner.cpp), time and waiting
// (run_time.cpp), the samples for the sinks (run_samples.cpp) and the
// actions of the job (run_actions.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host_blocks.h"
#include "ngc_front.h"
#include "run_clock.h"
#include "runner.h"
#include "sink_threads.h"
#include "slice_tap.h"
#include "testhost/test_host.h"

namespace qmx::tool::run_detail {

using testhost::StepVector;
using testhost::TestHost;

// The most events, probes and run-ons a result keeps; past them, a count.
inline constexpr size_t kMaxEvents = 1000;

// printf's format with up to three numbers.
inline std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// Thrown out of a step when the job cannot go on.
struct JobFailure {
  SourceLoc loc;
  std::string message;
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
  // Every reading and passing of time goes through it; made for host_.
  std::unique_ptr<RunClock> clock_;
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

}  // namespace qmx::tool::run_detail
