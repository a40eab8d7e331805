// One run of a job: the plug-in, loaded by its real path into the test
// host, on the simulated card and machine described by a MachineSetup. The
// runner plays the host program's part: it reads the job a line at a time,
// plans moves into the trajectory ring a few dozen moves ahead, calls the
// entry points for homing, jogging, probing, dwelling, the spindle and
// Reset, keeps the host's user-unit position up to date, and hands a sample
// of the machine to its sinks at every step of time. The time is the
// clock's it is given (RunOptions::clock), by default the test host's
// simulated time. Nothing in it grows with the length of the job except a
// capped list of events.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/card_simulator.h"
#include "job_actions.h"
#include "machine_setup.h"
#include "run_clock.h"

namespace qmx::tool {

// A job file, or a job held in memory (the built-in default job).
// The largest job read, in bytes: far more than a CAM job of hours, and a
// bound on the memory a file or device can take.
inline constexpr size_t kMaxJobBytes = size_t{128} << 20;

struct JobSource {
  std::string name;  // shown in messages
  std::string path;  // read from here when `text` is empty
  std::string text;
  bool inMemory = false;
  std::unique_ptr<std::istream> Open() const;  // throws InputError
};

// What the machine as a whole is doing.
enum class Sequence : uint8_t { Idle, Move, Home, Jog, Probe, Dwell };

// The sequence's name in the trace and the report: idle, move, ...
constexpr const char* SequenceName(Sequence s) {
  switch (s) {
    case Sequence::Move:
      return "move";
    case Sequence::Home:
      return "home";
    case Sequence::Jog:
      return "jog";
    case Sequence::Probe:
      return "probe";
    case Sequence::Dwell:
      return "dwell";
    case Sequence::Idle:
      break;
  }
  return "idle";
}

// The machine at one instant, in machine units.
struct Sample {
  double timeMs = 0;
  int line = 0;  // job line being carried out
  Sequence sequence = Sequence::Idle;
  // What moved the machine in this slice: rapid, feed, jog, home, probe;
  // empty when it stood still.
  const char* motion = "";
  std::array<double, kAxes> commanded{};  // the host's step positions
  std::array<double, kAxes> position{};   // the machine's physical positions
  std::array<double, kAxes> velocity{};   // physical, units per second
  uint32_t inputs = 0;                    // card input pins 1..32, bit 0 = pin 1
  std::array<uint8_t, 3> outputs{};       // card output bytes
  uint8_t direction = 0;                  // card direction byte (mode bits 0..2)
  uint8_t spindle = 0;                    // card spindle PWM byte
  size_t fifo = 0;                        // motion records queued on the card
  // The physical position in the host's coordinates (its machine
  // coordinates), and the offsets the line's moves were made with (work,
  // G92, tool length): less them, where the program put it.
  std::array<double, kAxes> hostPosition{};
  std::array<double, kAxes> workOffset{};
};

class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void OnSample(const Sample& s) = 0;
};

struct RunOptions {
  // The clock the run goes by; empty: the test host's simulated time.
  MakeRunClock clock;
  std::string pluginPath;  // empty: beside this program
  // The simulated host's current directory while the plug-in runs, where
  // it keeps its settings file (MpgSet.ini) and debug file. Empty: a fresh
  // temporary directory, removed afterwards; else this one, created when
  // missing and kept.
  std::string runDirectory;
  bool runJob = true;        // false: only start up and idle
  bool unplugged = false;    // start without a card
  size_t fifoDepth = 0;      // 0: the machine's
  double idleSeconds = 0;    // after the job
  double sampleMs = 25;      // while the card plays nothing, a sample per this much time
  double stallSeconds = 30;  // motion that makes no progress this long fails
  // The plug-in's timer ticks on a thread of its own, in lock step with
  // the host's, instead of on the host's thread: slower, same run.
  bool timerThread = false;
  // Time the control cycles' own work (RunResult::cycleWallS).
  bool timeCycles = false;
  std::vector<SampleSink*> sinks;
  // Each sink takes its samples on a thread of its own, so the runner's
  // thread only copies them; false: on the runner's thread. The same
  // samples in the same order either way. An exception a sink throws on
  // its thread reaches the caller of RunJob when the run ends.
  bool sinkThreads = true;
  // Called after every step with the job line and the simulated time.
  std::function<void(int line, double simMs)> progress;
  // Set (by a signal handler, say) to stop the run where it stands: the
  // host stops at once, as for a fault, and the report says where.
  const volatile std::sig_atomic_t* interrupted = nullptr;
};

struct Event {
  double timeMs = 0;  // when it began
  std::string text;
  double endMs = -1;  // when it ended; below timeMs for an instant
};

struct MessageLine {
  double firstMs = 0, lastMs = 0;
  std::string text;  // UTF-8
  int count = 1;     // the same text posted this many times in a row
};

struct ProbeOutcome {
  SourceLoc loc;
  double timeMs = 0;
  bool contact = false;
  std::array<double, 3> target{};
  std::array<double, 3> result{};  // the host's probe result (X, Y, Z)
  double machineZ = 0;             // where Z physically stopped
  // Where the probe really touched (the end of the slice that touched), in
  // the host's coordinates as they were before the probe.
  bool touched = false;
  std::array<double, 3> touchedAt{};
  double touchedMachineZ = 0;  // the same, where the machine's Z physically was
  // How far the probe moved the host's coordinates against the machine:
  // a point keeps its host position plus this. The plug-in's result is the
  // card's counters less three steps in Z, and the card's run-on counts too.
  std::array<double, 3> frameShift{};
};

// How far an axis ran on after the host or the plug-in decided to stop it
// (a jog key let go, the home switch releasing at the end of homing, a
// limit switch tripping): everything the card still held was played.
struct StopOutcome {
  SourceLoc loc;
  int axis = 0;
  std::string what;     // "jog", "homing", "limit switch"
  std::string from;     // the moment it is measured from, in words
  double timeMs = 0;    // that moment
  double distance = 0;  // units the axis moved after it
  double ms = 0;        // how long the card went on playing after it
};

struct AxisOutcome {
  bool enabled = true;
  bool referenced = false;  // homed during the run
  double stepsPerUnit = 1;
  int32_t commandedSteps = 0;  // the host's step position
  int64_t counter = 0;         // the card's counter
  int64_t reachedSteps = 0;    // the counter in the host's coordinates
  int64_t machineSteps = 0;    // the machine's physical position
  bool agree = false;
};

struct RunResult {
  std::string jobName;
  std::string machineName;
  bool inches = false;
  std::string displayName;
  std::string runDirectory;  // empty: a temporary one, removed
  bool connected = false;
  std::vector<Event> events;
  size_t eventsLeftOut = 0;
  std::vector<MessageLine> messages;
  size_t messagesLeftOut = 0;
  std::vector<ProbeOutcome> probes;
  size_t probesLeftOut = 0;
  std::vector<StopOutcome> stops;
  size_t stopsLeftOut = 0;
  double jobStartMs = 0, jobEndMs = 0, simulatedMs = 0;
  int cycles = 0;
  // Wall time of the cycles' own work with RunOptions::timeCycles; for
  // benchmarks, not the report, since it differs from run to run.
  double cycleWallS = 0;
  int64_t moves = 0;
  int linesRead = 0;  // how far the host read the job: to its end, or the line it stopped at
  int jobLines = 0;   // the job's length, when the caller knows it (CheckJob)
  std::array<AxisOutcome, kAxes> axes{};
  sim::CardStats card{};
  uint32_t inputWord = 0;
  std::array<uint8_t, 3> outputs{};
  uint8_t direction = 0, spindleByte = 0;
  uint32_t spindleRpm = 0;
  bool emergency = false;
  // Motion packets the plug-in sent again whole after a driver write went
  // out short, as its messages say: the card may have played the first part
  // of each twice, which the counters cannot show once a homing, probe or
  // Reset has set the positions afresh.
  int motionResends = 0;
  std::string failure;       // empty when every step finished; else file:line:column: why
  bool interrupted = false;  // RunOptions::interrupted stopped it
  bool finished() const { return failure.empty(); }
  // Every enabled axis's card position agrees with the host's.
  bool positionsAgree() const {
    for (const AxisOutcome& a : axes)
      if (a.enabled && !a.agree) return false;
    return true;
  }
  // Finished with a card that played every step: without a card nothing
  // was tried, so nothing succeeded; after a resend no one can say so.
  bool ok() const { return finished() && positionsAgree() && connected && motionResends == 0; }
};

// What --check finds beyond what stops a job from being read, each as
// "file:line: text" (or the machine file's name): errors are targets a run
// would refuse (beyond the soft limits once the job has homed the axis),
// warnings what runs but perhaps not as meant.
struct CheckFindings {
  std::vector<std::string> errors, warnings;
};

// Reads the whole job once without running it; throws InputError for the
// first fault. Returns the number of lines. With `findings`, also checks
// the targets against the soft limits, the feeds against a step per slice
// and the machine's accelerations. `interrupted` set while it waits for the
// interpreter ends it with an InputError that says so.
int CheckJob(const JobSource& job, const MachineSetup& machine, CheckFindings* findings = nullptr,
             const volatile std::sig_atomic_t* interrupted = nullptr);

// Runs the job. Faults in the job found while running (a target beyond the
// soft limits, a probe without contact, motion that stalls) end the run
// early and are returned in `failure`, with the report's figures as the
// machine stands then.
RunResult RunJob(const JobSource& job, const MachineSetup& machine, const RunOptions& options);

// The plug-in's messages are GBK bytes.
std::string GbkToUtf8(const std::string& gbk);

}  // namespace qmx::tool
