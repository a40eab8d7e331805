// The runner: a run of a job as a whole. It starts the job's reader and
// the test host, schedules the machine file's faults, reads the job's
// actions and carries them out (run_actions.cpp) in steps of time
// (run_time.cpp), then collects the result. Also the runner's doors: the
// run directory the host works in, RunJob, and the plug-in's messages
// made UTF-8. All on the thread that calls RunJob.
#include "runner.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>

#include "host/host_blocks.h"
#include "link/messages.h"
#include "run.h"
#include "simulated_clock.h"
#include "world.h"

namespace qmx::tool {

namespace run_detail {

namespace f = host::field;

namespace {
constexpr size_t kMaxMessages = 500;
}  // namespace

void Run::Note(const std::string& text) {
  // An action that took time is told from its start (spanStartMs_) to now.
  const double now = clock_->NowMs();
  const double start = spanStartMs_ >= 0 ? spanStartMs_ : now;
  spanStartMs_ = -1;
  Push({start, loc_.line > 0 ? "line " + std::to_string(loc_.line) + ": " + text : text,
        start < now ? now : -1});
}

void Run::NoteAt(const std::string& text) {
  Push({clock_->NowMs(), text});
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

void Run::ScheduleFaults() {
  for (const FaultSpec& fault : m_.faults) {
    const double at = fault.atSeconds * 1000;
    clock_->At(at, [this, fault] {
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
      clock_->At(at + o_.stallSeconds * 1000, [this] {
        if (!host_->timers().TickRunning()) return;
        cycleStuck_ = true;
        sim::TheWorld().Lock().card().Plug();
        NoteAt("the card was plugged in again to let the plug-in's control cycle return");
      });
    }
    if (fault.kind == FaultSpec::Kind::kUnplug && fault.durationSeconds > 0) {
      clock_->At(at + fault.durationSeconds * 1000, [this] {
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
  clock_ = o_.clock ? o_.clock(*host_) : std::make_unique<SimulatedClock>(*host_);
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
  lastSampleMs_ = std::floor(clock_->NowMs() / every) * every;
  Advance(200);  // the first cycles connect
}

void Run::Collect() {
  const host::HostBlocks& b = h();
  // A run of moves is told when it ends, with the time it began.
  std::stable_sort(r_.events.begin(), r_.events.end(),
                   [](const Event& x, const Event& y) { return x.timeMs < y.timeMs; });
  r_.simulatedMs = clock_->NowMs();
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
  r_.jobStartMs = clock_->NowMs();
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
    r_.jobEndMs = clock_->NowMs();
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
    r_.jobEndMs = clock_->NowMs();
  }
  clock_->RunFor(100);  // the last status frames
  Collect();
  host_->Stop();
  sim::TheWorld().Lock().card().SetTagSource(nullptr, nullptr);
  tap_.reset();
  clock_.reset();
  host_.reset();
  if (sinkThreads_) sinkThreads_->Finish();  // rethrows a sink's fault
  return std::move(r_);
}

}  // namespace run_detail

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
    run_detail::Run run(here, machine, o);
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
