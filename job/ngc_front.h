// The job's front end: RS274/NGC G-code, read by the field's own
// interpreter (`rs274`, run as a child process), with our operator words
// (HOME, JOG, WHEEL, RESET, WAIT) between its lines.
//
// The job is cut into stretches of G-code at every operator word and after
// every probe line, because after those the machine stands where no
// interpreter can know in advance. Each stretch runs in a fresh rs274 whose
// preamble carries the modal state of the stretch before (units, plane,
// distance and motion mode, feed, speed, tool, tool offset, path mode) and
// moves it, unseen, to where the machine really stands; the parameter file
// carries the numbered parameters, work offsets, G92 and the probe result.
//
// Before rs274 sees a line, the host's dialect is translated: G31 becomes
// G38.2, G4 P in milliseconds becomes seconds when the host reads it so,
// M-codes unknown to the interpreter are dropped with a warning (the host
// would run them as user macros), '%' lines and N words go (every line gets
// N<its line number>, so that every canonical command names its line), a
// byte-order mark and any carriage returns go, and the program end the host
// does not need is supplied.
//
// rs274 runs as a child tied to this process (child_process.h): it dies
// with it, and a guardian removes the scratch directory if this process is
// killed. A stretch in which the interpreter gives the machine nothing to
// do for kNoMotionSeconds (a loop without end) is refused at the line it
// was last heard of.
//
// The reader's parts: the lines translated (ngc_translate.cpp), the
// stretch files (stretch_files.cpp), the stretches run in turn
// (ngc_front.cpp), the pump thread that reads a running stretch's output
// (canon_pump.cpp) and the canonical commands made actions (canon_reader.h).
// Every child, pipe and the scratch directory is owned by a member that
// frees it (child_process.h), so however the reader ends, even in its
// constructor, nothing outlives it.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <istream>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "canon_reader.h"
#include "child_process.h"
#include "job_actions.h"
#include "ngc_scan.h"
#include "operator_words.h"

namespace qmx::tool {

// The library preloaded into rs274 so that its output is buffered: beside
// this program; empty when it is not there, and rs274 runs as it is.
std::string BufferedStdoutLibrary();
// Where rs274 lives: $QMX_RS274, else /usr/bin/rs274.
std::string Rs274Path();

// Seconds a stretch may give the machine nothing to do (messages only, or
// no output), counted from when the caller has done what it was given.
inline constexpr double kNoMotionSeconds = 10;
// $QMX_RS274_NO_MOTION_SECONDS when it is a number above 0, else kNoMotionSeconds.
double NoMotionSeconds();

struct NgcOptions {
  double noMotionSeconds = NoMotionSeconds();
  // Set (by a signal handler, say) while the caller waits for the
  // interpreter: Next throws a SourceError that says so, within 50 ms.
  const volatile std::sig_atomic_t* interrupted = nullptr;
};

// One line of the host's dialect made RS274/NGC. `warnings` gets a text
// for every word dropped; `tools` every tool number named.
struct TranslatedLine {
  std::string text;           // with N<line> in front
  bool probe = false;         // the line probes (G31 or G38.n)
  bool operatorWord = false;  // HOME, JOG, WHEEL, RESET or WAIT: not G-code
  std::vector<std::string> warnings;
  std::vector<int> tools;
};
TranslatedLine TranslateLine(std::string_view text, int line, bool dwellInMilliseconds);

// One line of the job as the reader files it before any interpreter sees
// it: translated, its operator word read (SourceError when it cannot be),
// whether it opens or closes a subroutine definition, and the global named
// parameters it assigns, lower case, in order.
struct ScannedLine {
  TranslatedLine translated;
  Block word;  // when translated.operatorWord
  SubLine sub;
  std::vector<std::string> globals;
};
ScannedLine ScanJobLine(std::string_view text, int line, bool dwellInMilliseconds);

// One line of rs274's canonical output, "   12 N34    NAME(args)" (a
// count, the block's N word, the command): the job's line the N word names
// (0 when it names none), the command and its arguments. False for a line
// that is no command.
struct CanonLine {
  int line = 0;
  std::string_view name, args;
};
bool ParseCanonLine(std::string_view text, CanonLine& out);

class NgcReader {
 public:
  // Reads the whole job once into stretch files in a fresh temporary
  // directory (removed by the destructor); throws SourceError for an
  // operator word it cannot read, std::runtime_error when rs274 is missing.
  // While a stretch runs, a thread of the reader's own reads rs274's
  // output and makes the actions ahead of Next, so that the caller's
  // thread only takes them; it stops after a probe until the next Next,
  // since the caller answers a probe with SetPosition and SetProbeResult.
  // The first stretch starts here already: nothing the caller sets can
  // change it. Every rs274 is started on the thread that calls this and
  // Next, and is killed if that thread ends: one that outlives the reader.
  NgcReader(std::istream& in, const JobLimits& limits, const NgcOptions& options = {});
  ~NgcReader();
  NgcReader(const NgcReader&) = delete;
  NgcReader& operator=(const NgcReader&) = delete;

  // What Next makes of `output`, rs274's canonical output for one stretch,
  // appended to `out`; throws SourceError where Next would. No rs274 runs:
  // this is the fuzz target's way in.
  static void CanonActions(std::string_view output, const JobLimits& limits,
                           std::vector<Action>& out);

  // The next actions, in the order they take effect; false at the end.
  // They stay valid until the next call. Throws SourceError with the
  // interpreter's own words for a job it refuses.
  bool Next(std::span<const Action>& out);
  // The machine stands here now (machine units): the next stretch starts here.
  void SetPosition(const std::array<double, kAxes>& p);
  // The host's probe result (machine units) for the interpreter's #5061...
  void SetProbeResult(bool contact, const std::array<double, 3>& p);
  int line() const { return place_.line; }
  int lines() const { return job_.lines; }
  // The run's own parameter file, tool table and stretches live here.
  const std::filesystem::path& dir() const { return scratch_.path(); }

 private:
  // A run of the job's lines between two stops, in a file of its own.
  struct Stretch {
    std::filesystem::path body;  // translated lines
    int firstLine = 0, lastLine = 0;
    bool hasBody = false;
    std::streamoff subsBefore = 0;  // bytes of subs.ngc defined before this stretch
    Block word;                     // the operator word that follows, when hasWord
    bool hasWord = false;
  };
  // A global named parameter the job assigns.
  struct Global {
    std::string name;  // lower case
    int line = 0;      // the first line that assigns it
  };
  // The job as the constructor cut it; read-only after.
  struct Job {
    std::vector<Stretch> stretches;
    std::vector<Global> globals;
    int lines = 0;
  };
  // The caller's place in the job.
  struct Place {
    size_t next = 0;                  // the stretch to start next
    bool wordPending = false;         // the current stretch's operator word is still to come
    int line = 0;                     // the line being read
    int handedLine = 0;               // the line of the last action handed out
    std::vector<Action> wordActions;  // an operator word's
    std::exception_ptr failure;       // what the last stretch's reading threw
  };
  // The host's probe result, for the next stretch's #5061...
  struct ProbeAnswer {
    bool pending = false;
    bool contact = false;
    std::array<double, 3> result{};  // machine units
  };
  // An rs274 of the reader's. One started ahead of its stretch loads and
  // starts up while the stretch's files are written, and waits, in the
  // preloaded library, before it opens the parameter file, until a byte
  // comes on `gate`.
  struct Rs274 {
    UniqueFd out;          // its stdout
    UniqueFd gate;         // held: closed unwritten, it exits
    WatchedChild process;  // last, so it is reaped before its pipes close
  };
  // The pump's reading of the running stretch's output.
  struct Output {
    std::vector<char> buf;  // read and not yet taken, from `at`
    size_t at = 0, end = 0;
    bool ended = false;
    // When the stretch has gone too long giving the machine nothing to
    // do, counted from the last such action the caller has done.
    std::chrono::steady_clock::time_point motionDeadline;
    bool moved = false;  // work given, or the caller busy with it, since the deadline was set
    int heardLine = 0;   // the last line of the job rs274's output named
  };
  // What the pump hands over at once: a run of Next's results.
  struct Chunk {
    std::vector<Action> actions;
    std::vector<size_t> ends;  // result k is actions [ends[k-1], ends[k])
    bool last = false;         // rs274's output ended (or `error` is set)
    std::exception_ptr error;  // what reading threw, after the results before it
    bool work = false;         // an action for the machine (not only messages)
  };
  // The hand-over between the pump and the caller; `lock` guards the
  // fields below it.
  struct Handover {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<Chunk> ready;   // made by the pump and not yet taken, in order
    std::vector<Chunk> spare;  // emptied chunks, for their storage
    bool paused = false;       // the pump waits after a probe
    bool stop = false;         // the reader is going away
    bool takerWaiting = false;
    bool pumperWaiting = false;
    int workAhead = 0;  // chunks with work handed over and not yet done by the caller
    // The caller waits with no chunk ready: the pump hands over what it has.
    // Read by the pump without the lock.
    std::atomic<bool> starving{false};
  };

  // ngc_front.cpp: the stretches run in turn.
  // Starts rs274 on the run file; held at the gate when `hold`.
  // `buffered`: with the preloaded library, when there is one.
  Rs274 Spawn(bool hold, bool buffered = true);
  void HoldNext();  // starts the next stretch's rs274 ahead, when it can be held
  void StartStretch();
  void FinishChild();
  [[noreturn]] void Fail(int line, const std::string& message) const;
  // stretch_files.cpp: the job cut into stretch files, and each stretch's
  // program for rs274.
  void ReadJob(std::istream& in, std::set<int>& tools);
  void WriteRunFile(const Stretch& s);
  void AnswerProbe();  // the host's probe result into the parameter file
  // canon_pump.cpp: the pump thread and its hand-over.
  void Pump();                          // the pump thread: reads the running stretch to its end
  bool Hand(Chunk& chunk, bool pause);  // false: the reader is going away
  bool TakePumped(std::span<const Action>& out);  // false once the stretch's output ended
  void StopPump();
  // The next result of the running stretch into `out`; false at the end
  // of its output. Throws once the stretch has gone without motion too long.
  bool ReadCanon(std::vector<Action>& out);
  bool ReadLine(std::string_view& line);  // the pump's: rs274's next line of output
  // The pump's, once a stretch has gone without work too long: the last
  // line the stretch names when run again with its output unbuffered,
  // since the page its rs274 still holds may name later ones.
  int LastLineUnbuffered();

  // Set before the first stretch.
  JobLimits limits_;
  NgcOptions options_;
  std::string rs274_;          // there, and executable
  std::string preload_;        // BufferedStdoutLibrary(), once
  GuardedScratchDir scratch_;  // the run's files; holds the children's guardian
  Job job_;
  // The caller's.
  Place place_;
  OperatorWords words_;
  ProbeAnswer probe_;
  // The pump thread's while a stretch runs, the caller's between stretches.
  CanonReader canon_;
  // The children; set by the caller between stretches. The pump reads
  // running_ while it runs, and Kill is the caller's only touch then.
  Rs274 held_;     // the next stretch's, started ahead
  Rs274 running_;  // the running stretch's
  Output output_;  // the pump's
  Handover hand_;
  std::thread pump_;
  Chunk taken_;           // the caller's: the chunk being handed out
  size_t takenNext_ = 0;  // its next result
};

}  // namespace qmx::tool
