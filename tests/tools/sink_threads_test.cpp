// The sinks on threads of their own: every sample reaches every sink once,
// in order, with the runner never more than the chunks in flight ahead; a
// sink's exception reaches whoever finishes them; and a run's trace and
// plot are the same to the byte as with the sinks on the runner's thread,
// however the run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "machine_file.h"
#include "machine_setup.h"
#include "plot.h"
#include "report.h"
#include "run_text.h"
#include "runner.h"
#include "sink_threads.h"
#include "support/scratch_dir.h"
#include "trace.h"

namespace qmx::tool {
namespace {

struct SinkFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Keeps the number (the line) of each sample it gets and throws at the
// `throwAt`th; with `added`, the count the runner has added, checks that
// the runner is never farther ahead than the chunks in flight allow.
class Recorder : public SampleSink {
 public:
  explicit Recorder(int throwAt = -1) : throwAt_(throwAt) {}
  Recorder(const std::atomic<int>* added, size_t chunkSamples, size_t chunks)
      : added_(added),
        chunkSamples_(static_cast<int>(chunkSamples)),
        chunks_(static_cast<int>(chunks)) {}
  void OnSample(const Sample& s) override {
    thread = std::this_thread::get_id();
    lines.push_back(s.line);
    // Sample `line` is in chunk line / chunkSamples; while a sink is at it,
    // the chunk being filled is at most chunks - 1 past it.
    if (added_ && added_->load() > (s.line / chunkSamples_ + chunks_) * chunkSamples_) ++overran;
    if (static_cast<int>(lines.size()) == throwAt_ + 1)
      throw SinkFault("sink " + std::to_string(throwAt_));
  }
  std::vector<int> lines;
  int overran = 0;
  std::thread::id thread;

 private:
  int throwAt_ = -1;
  const std::atomic<int>* added_ = nullptr;
  int chunkSamples_ = 1, chunks_ = 1;
};

std::vector<int> Numbers(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

// Samples 0 .. n-1, by their line; `added` counts them as they go in.
void AddNumbered(SinkThreads& threads, int n, std::atomic<int>* added = nullptr) {
  Sample s;
  for (int i = 0; i < n; ++i) {
    s.line = i;
    if (added) ++*added;
    threads.Add(s);
  }
}

// What Finish threw; empty when nothing.
std::string Thrown(SinkThreads& threads) {
  try {
    threads.Finish();
  } catch (const SinkFault& e) {
    return e.what();
  }
  return "";
}

struct ChunkCase {
  const char* name;
  size_t chunkSamples, chunks;
  int samples, sinks;
};
void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << c.name;
}

class SinkThreadsChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(SinkThreadsChunks, EverySinkGetsEverySampleOnceInOrderOnAThreadOfItsOwn) {
  const ChunkCase c = GetParam();
  std::atomic<int> added{0};
  std::vector<Recorder> recorders;
  for (int k = 0; k < c.sinks; ++k) recorders.emplace_back(&added, c.chunkSamples, c.chunks);
  std::vector<SampleSink*> sinks;
  for (Recorder& r : recorders) sinks.push_back(&r);
  {
    SinkThreads threads(sinks, c.chunkSamples, c.chunks);
    AddNumbered(threads, c.samples, &added);
    threads.Finish();
  }
  std::set<std::thread::id> seen;
  for (const Recorder& r : recorders) {
    EXPECT_EQ(r.lines, Numbers(c.samples));
    EXPECT_EQ(r.overran, 0);
    seen.insert(r.thread);
  }
  if (c.samples > 0) {
    EXPECT_EQ(seen.size(), recorders.size());
    EXPECT_FALSE(seen.count(std::this_thread::get_id()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Geometry, SinkThreadsChunks,
    ::testing::Values(ChunkCase{"LockStep", 1, 1, 50, 2},  // a handover per sample
                      ChunkCase{"EndsInAPartChunk", 7, 2, 100, 2},
                      ChunkCase{"EndsOnAWholeChunk", 4, 3, 12, 3}, ChunkCase{"Nothing", 5, 2, 0, 2},
                      ChunkCase{"LessThanAChunk", 3, 2, 2, 1},
                      ChunkCase{"TheRunnersSizes", SinkThreads::kChunkSamples, SinkThreads::kChunks,
                                30000, 2}),
    [](const auto& param) { return std::string(param.param.name); });

struct FaultCase {
  const char* name;
  int samples;
  int throwAt;  // in the first sink
};
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class SinkThreadsFault : public ::testing::TestWithParam<FaultCase> {};

// The sink that throws gets nothing after, the others everything, and the
// exception reaches Finish once the threads are gone, whatever the chunk.
TEST_P(SinkThreadsFault, ASinksExceptionReachesFinishAndTheOthersGetEverything) {
  const FaultCase c = GetParam();
  Recorder failing(c.throwAt), healthy;
  SinkThreads threads({&failing, &healthy}, 4, 2);
  AddNumbered(threads, c.samples);
  EXPECT_EQ(Thrown(threads), "sink " + std::to_string(c.throwAt));
  EXPECT_EQ(failing.lines, Numbers(c.throwAt + 1));
  EXPECT_EQ(healthy.lines, Numbers(c.samples));
  EXPECT_EQ(Thrown(threads), "");  // told once
}

INSTANTIATE_TEST_SUITE_P(Faults, SinkThreadsFault,
                         ::testing::Values(FaultCase{"First", 40, 0}, FaultCase{"MidChunk", 40, 9},
                                           FaultCase{"InThePartChunk", 39, 37},
                                           FaultCase{"Last", 40, 39}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(SinkThreadsTest, TheFirstSinksExceptionWins) {
  Recorder a(5), b(2), c;
  SinkThreads threads({&a, &b, &c}, 4, 2);
  AddNumbered(threads, 10);
  EXPECT_EQ(Thrown(threads), "sink 5");
  EXPECT_EQ(c.lines, Numbers(10));
}

TEST(SinkThreadsTest, DestroyedUnfinishedItDeliversEverythingAndDropsTheException) {
  Recorder failing(1), healthy;
  {
    SinkThreads threads({&failing, &healthy}, 4, 2);
    AddNumbered(threads, 6);
  }
  EXPECT_EQ(healthy.lines, Numbers(6));
  EXPECT_EQ(failing.lines, Numbers(2));
}

// A Ctrl-C's handler sets a flag the runner's thread reads, so the signal
// must go to that thread, not to a sink's; and the runner's own signal
// mask is as it was.
TEST(SinkThreadsTest, ItsThreadsLeaveCtrlCToTheRunnersThread) {
  struct MaskRecorder : SampleSink {
    void OnSample(const Sample&) override {
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      blocksInterrupt = sigismember(&mask, SIGINT) == 1;
      blocksSegv = sigismember(&mask, SIGSEGV) == 1;
    }
    bool blocksInterrupt = false, blocksSegv = true;
  } sink;
  SinkThreads threads({&sink});
  AddNumbered(threads, 1);
  threads.Finish();
  EXPECT_TRUE(sink.blocksInterrupt);
  EXPECT_FALSE(sink.blocksSegv);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGINT));
}

// ------------------------------------------------------------ whole runs

struct RunCase {
  const char* name;
  const char* jobFile;      // in the examples; nullptr: `text`
  const char* text;         // the job, when no file
  const char* machineFile;  // nullptr: the default mill
  double interruptAtMs;     // <= 0: never
  const char* failure;      // in the report: how the run failed; nullptr: no check
  bool throwsInputError;    // the run cannot start
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

struct Outputs {
  std::string report, trace, plot;
  std::string thrown;  // what an exception out of RunJob said
};

class SinkThreadsRun : public ::testing::TestWithParam<RunCase> {
 protected:
  MachineSetup Machine() const {
    const char* file = GetParam().machineFile;
    return file ? LoadMachineFile(std::string(QMX_EXAMPLES_DIR) + "/" + file) : DefaultMill();
  }
  JobSource Job() const {
    const RunCase& c = GetParam();
    JobSource job;
    if (c.jobFile) {
      job.name = c.jobFile;
      job.path = std::string(QMX_EXAMPLES_DIR) + "/" + c.jobFile;
    } else {
      job.name = "job.ngc";
      job.text = c.text;
      job.inMemory = true;
    }
    return job;
  }
  // The run with a trace, a plot and `extra` sinks after them.
  Outputs RunWith(bool threads, std::vector<SampleSink*> extra = {}) const {
    const MachineSetup machine = Machine();
    const RunCase& c = GetParam();
    const test::ScratchDir dir("qmx-sink-threads");
    const std::string tracePath = dir.File("trace.csv"), plotPath = dir.File("plot.svg");
    Outputs out;
    {
      CsvTrace trace(tracePath, machine.inches);
      SvgPlot plot(plotPath, machine.inches);
      volatile std::sig_atomic_t stop = 0;
      RunOptions options;
      options.sinkThreads = threads;
      options.sinks = {&trace, &plot};
      options.sinks.insert(options.sinks.end(), extra.begin(), extra.end());
      options.sampleMs = 4;
      options.interrupted = &stop;
      options.progress = [&](int, double ms) {
        if (c.interruptAtMs > 0 && ms > c.interruptAtMs) stop = 1;
      };
      try {
        const RunResult r = RunJob(Job(), machine, options);
        plot.SetEvents(r.events);
        plot.Write("sink threads");
        out.report = ReportText(r);
      } catch (const std::exception& e) {
        out.thrown = e.what();
      }
      trace.Close();
    }
    out.trace = ReadFile(tracePath);
    out.plot = ReadFile(plotPath);
    return out;
  }
};

TEST_P(SinkThreadsRun, TraceAndPlotAreTheSameAsOnTheRunnersThread) {
  const RunCase& c = GetParam();
  const Outputs onRunner = RunWith(false), threaded = RunWith(true);
  EXPECT_EQ(threaded.thrown, onRunner.thrown);
  EXPECT_EQ(!threaded.thrown.empty(), c.throwsInputError) << threaded.thrown;
  if (c.failure) {
    EXPECT_NE(threaded.report.find(c.failure), std::string::npos) << threaded.report;
  }
  EXPECT_EQ(threaded.report, onRunner.report);
  ASSERT_GT(std::count(threaded.trace.begin(), threaded.trace.end(), '\n'), 50)
      << "too short a trace to tell";
  EXPECT_TRUE(threaded.trace == onRunner.trace) << "the traces differ";
  EXPECT_TRUE(threaded.plot == onRunner.plot) << "the plots differ";
}

class SinkThreadsRunFault : public SinkThreadsRun {};

// A sink's fault on its thread reaches the caller of RunJob, after the
// other sinks had every sample, however the run itself ended.
TEST_P(SinkThreadsRunFault, ASinksExceptionReachesTheCallerOfRunJob) {
  const RunCase& c = GetParam();
  Recorder reference, failing(0), healthy;
  RunWith(false, {&reference});
  const Outputs threaded = RunWith(true, {&failing, &healthy});
  if (c.throwsInputError) {
    // The run's own failure wins over the sink's.
    EXPECT_NE(threaded.thrown.find("cannot open the job"), std::string::npos) << threaded.thrown;
  } else {
    EXPECT_EQ(threaded.thrown, "sink 0");
  }
  EXPECT_EQ(failing.lines.size(), 1u);
  EXPECT_EQ(healthy.lines, reference.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SinkThreadsRun,
    ::testing::Values(RunCase{"Pocket", "pocket.ngc", nullptr, nullptr, 0, nullptr, false},
                      RunCase{"ProbeGrid", "probe_grid.ngc", nullptr, nullptr, 0, nullptr, false},
                      RunCase{"Faults", "pocket.ngc", nullptr, "faults.toml", 0, nullptr, false},
                      RunCase{"RouterInch", "router_inch.ngc", nullptr, "router_inch.toml", 0,
                              nullptr, false},
                      RunCase{"SoftLimit", nullptr, "HOME Z\nG0 Z-10\nG0 Z50\n", nullptr, 0,
                              "job.ngc:3: Z 50.000 mm is beyond the soft limits", false},
                      RunCase{"Interrupted", nullptr, "G1 X10 F600\nG1 X100\nG1 X0\n", nullptr,
                              3000, "interrupted at 3.", false},
                      RunCase{"JobMissing", "no_such_job.ngc", nullptr, nullptr, 0, nullptr, true}),
    [](const auto& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Ends, SinkThreadsRunFault,
    ::testing::Values(
        RunCase{"Finished", nullptr, "G1 X10 Y5 F1200\nG4 P0.2\n", nullptr, 0, nullptr, false},
        RunCase{"SoftLimit", nullptr, "HOME Z\nG0 Z-10\nG0 Z50\n", nullptr, 0, nullptr, false},
        RunCase{"Interrupted", nullptr, "G1 X10 F600\nG1 X100\nG1 X0\n", nullptr, 3000, nullptr,
                false},
        RunCase{"JobMissing", "no_such_job.ngc", nullptr, nullptr, 0, nullptr, true}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qmx::tool
