// The front end: the host's dialect translated for rs274, and what the
// interpreter's canonical commands become, with the operator words and the
// positions they leave between stretches of G-code.
#include "ngc_front.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "machine_setup.h"
#include "runner.h"
#include "support/scratch_dir.h"

namespace qmx::tool {
namespace {

struct TranslateCase {
  const char* in;
  bool dwellMs;
  const char* out;
  bool probe = false;
  bool operatorWord = false;
  size_t warnings = 0;
};

class TranslateTest : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateTest, TheHostsDialectBecomesRs274ngc) {
  const TranslateCase& c = GetParam();
  const TranslatedLine t = TranslateLine(c.in, 7, c.dwellMs);
  if (!c.operatorWord) {
    EXPECT_EQ(t.text, c.out) << c.in;
  }
  EXPECT_EQ(t.probe, c.probe) << c.in;
  EXPECT_EQ(t.operatorWord, c.operatorWord) << c.in;
  EXPECT_EQ(t.warnings.size(), c.warnings) << c.in;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TranslateTest,
    ::testing::Values(
        // Every line carries its own number; the job's N words give way.
        TranslateCase{"G1 X1", false, "N7 G1 X1"}, TranslateCase{"N120 G1 X1", false, "N7 G1 X1"},
        TranslateCase{"/N5 G0 X1", false, "/N7 G0 X1"}, TranslateCase{"%", false, "N7 "},
        TranslateCase{"\xEF\xBB\xBFG21\r\r", false, "N7 G21"},
        TranslateCase{"G 1 X 10 (a comment G31 M400)", false, "N7 G 1 X 10 (a comment G31 M400)"},
        // Probing.
        TranslateCase{"G31 Z-10 F100", false, "N7 G38.2 Z-10 F100", true},
        TranslateCase{"g31z-10f100", false, "N7 G38.2z-10f100", true},
        TranslateCase{"G38.3 Z-10 F100", false, "N7 G38.3 Z-10 F100", true},
        TranslateCase{"G310 X1", false, "N7 G310 X1"},
        // Dwell in milliseconds; P of anything else stays.
        TranslateCase{"G4 P250", true, "N7 G4 P[250/1000]"},
        TranslateCase{"P1.5 G04", true, "N7 P[1.5/1000] G04"},
        TranslateCase{"G4 P250", false, "N7 G4 P250"},
        TranslateCase{"G4 P#12", true, "N7 G4 P[#12/1000]"},
        TranslateCase{"G4 P[#<t> * 2]", true, "N7 G4 P[[#<t> * 2]/1000]"},
        TranslateCase{"G64 P0.01", true, "N7 G64 P0.01"},
        // M-codes the interpreter does not know: the host's user macros.
        TranslateCase{"M400", false, "N7 ", false, false, 1},
        TranslateCase{"G0 X1 M111 M8", false, "N7 G0 X1  M8", false, false, 1},
        TranslateCase{"M6 T2", false, "N7 M6 T2"},
        // Named parameters and O-words are not words.
        TranslateCase{"#<m400> = 3", false, "N7 #<m400> = 3"},
        TranslateCase{"o<g31> call", false, "N7 o<g31> call"},
        // Operator words pass through to our own reader.
        TranslateCase{"HOME ALL", false, "", false, true},
        TranslateCase{"N10 jog x+ t1", false, "", false, true}));

// The actions of a whole job, read without a machine; `between` is called
// after every batch (to play the host's part: positions, probe results).
std::vector<Action> Read(const std::string& text, JobLimits limits = {},
                         const std::function<void(NgcReader&, const Action&)>& between = {},
                         const NgcOptions& options = {}) {
  std::istringstream in(text);
  NgcReader reader(in, limits, options);
  std::vector<Action> all;
  std::span<const Action> batch;
  while (reader.Next(batch))
    for (const Action& a : batch) {
      all.push_back(a);
      if (between) between(reader, a);
    }
  return all;
}

std::vector<Action> Moves(const std::vector<Action>& all) {
  std::vector<Action> m;
  for (const Action& a : all)
    if (a.kind == ActionKind::kMove) m.push_back(a);
  return m;
}

struct ArcCase {
  const char* job;
  int p1, p2, axis;  // plane axes and the helix axis
  double c1, c2, radius;
  double axisFrom, axisTo;
  double sweep;  // radians, + counter-clockwise seen with p1 right, p2 up
};

class ArcTest : public ::testing::TestWithParam<ArcCase> {};

TEST_P(ArcTest, ChordsStayWithinTheToleranceInTheArcsPlaneWithTheHelix) {
  const ArcCase& c = GetParam();
  JobLimits limits;
  limits.chordTolerance = 0.01;
  const std::vector<Action> m = Moves(Read(c.job, limits));
  ASSERT_GE(m.size(), 3u);
  // The first move brings the tool to the arc's start.
  const std::array<double, kAxes> start = m[0].target;
  std::array<double, kAxes> prev = start;
  double turned = 0;
  for (size_t k = 1; k < m.size(); ++k) {
    const std::array<double, kAxes>& p = m[k].target;
    const double r = std::hypot(p[c.p1] - c.c1, p[c.p2] - c.c2);
    EXPECT_NEAR(r, c.radius, 1e-6) << k;
    // The chord's middle is at most the tolerance inside the circle.
    const double mid =
        std::hypot((p[c.p1] + prev[c.p1]) / 2 - c.c1, (p[c.p2] + prev[c.p2]) / 2 - c.c2);
    EXPECT_LE(c.radius - mid, 0.01 + 1e-9) << k;
    EXPECT_GT(c.radius - mid, 0.002) << "needlessly short chords at " << k;
    double d = std::atan2(p[c.p2] - c.c2, p[c.p1] - c.c1) -
               std::atan2(prev[c.p2] - c.c2, prev[c.p1] - c.c1);
    if (d > M_PI) d -= 2 * M_PI;
    if (d < -M_PI) d += 2 * M_PI;
    turned += d;
    // The helix axis moves in proportion to the angle.
    EXPECT_NEAR(p[c.axis], c.axisFrom + (c.axisTo - c.axisFrom) * turned / c.sweep, 1e-6) << k;
    EXPECT_FALSE(m[k].rapid);
    EXPECT_NEAR(m[k].feed, 10, 1e-9);
    prev = p;
  }
  EXPECT_NEAR(turned, c.sweep, 1e-6);
  EXPECT_NEAR(prev[c.axis], c.axisTo, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Planes, ArcTest,
    ::testing::Values(
        // G17, a clockwise half circle.
        ArcCase{"G0 X0 Y0 Z0\nG2 X20 Y0 I10 J0 F600\n", 0, 1, 2, 10, 0, 10, 0, 0, -M_PI},
        // G17, counter-clockwise by R, a quarter.
        ArcCase{"G0 X10 Y0 Z0\nG3 X0 Y10 R10 F600\n", 0, 1, 2, 0, 0, 10, 0, 0, M_PI / 2},
        // A full helical turn down 2 mm.
        ArcCase{"G0 X5 Y0 Z0\nG3 X5 Y0 Z-2 I-5 J0 F600\n", 0, 1, 2, 0, 0, 5, 0, -2, 2 * M_PI},
        // Two turns with P.
        ArcCase{"G0 X5 Y0 Z0\nG2 X5 Y0 Z-4 I-5 J0 P2 F600\n", 0, 1, 2, 0, 0, 5, 0, -4, -4 * M_PI},
        // G18: the plane is Z-X, Y is the helix axis.
        ArcCase{"G18 G0 X0 Y0 Z0\nG2 X20 Z0 Y3 I10 K0 F600\n", 2, 0, 1, 0, 10, 10, 0, 3, -M_PI},
        // G19: the plane is Y-Z.
        ArcCase{"G19 G0 X0 Y0 Z0\nG3 Y0 Z20 J0 K10 X-1 F600\n", 1, 2, 0, 0, 10, 10, 0, -1, M_PI}));

TEST(NgcReaderTest, ModesUnitsOffsetsCyclesAndSubroutinesReachTheMoves) {
  const std::vector<Action> all = Read(
      "G20 G0 X1\n"                  // inches on a mm machine
      "G21 G10 L2 P2 X5 Y-5\n"       // G55's origin
      "G55 G0 X0 Y0\n"               //
      "G92 X10\n"                    // here is X10 now
      "G0 X11\n"                     //
      "G92.1 G54\n"                  //
      "#1 = 3\n"                     // parameters and expressions
      "#<_depth> = [#1 * -2]\n"      // global, seen in the sub
      "o100 sub\n"                   //
      "  G1 X#1 Z#<_depth> F1200\n"  //
      "o100 endsub\n"                //
      "o100 call [3]\n"              // #1 in the sub is its argument
      "G64 G1 X4\n"                  // constant velocity
      "G61.1 G1 X5\n"                //
      "G98 G81 X6 Y6 Z-1 R1 F600\n"  // a drill cycle
      "G80 M2\n"
      "G0 X99\n");  // after the end: never read
  const std::vector<Action> m = Moves(all);
  ASSERT_GE(m.size(), 9u);
  EXPECT_NEAR(m[0].target[0], 25.4, 1e-9);
  EXPECT_NEAR(m[1].target[0], 5, 1e-9);
  EXPECT_NEAR(m[1].target[1], -5, 1e-9);
  EXPECT_NEAR(m[2].target[0], 6, 1e-9);  // G92 X10 at X5, then X11
  EXPECT_NEAR(m[3].target[0], 3, 1e-9);
  EXPECT_NEAR(m[3].target[2], -6, 1e-9);
  EXPECT_NEAR(m[3].feed, 20, 1e-9);
  EXPECT_FALSE(m[3].exactStop);  // the host's constant velocity until told otherwise
  EXPECT_FALSE(m[4].exactStop);
  EXPECT_TRUE(m[5].exactStop);
  // The cycle: to X6 Y6, down to R, feed to Z-1, back up to where it began.
  bool drilled = false;
  for (size_t k = 6; k < m.size(); ++k) drilled |= m[k].target[2] == -1 && !m[k].rapid;
  EXPECT_TRUE(drilled);
  EXPECT_EQ(all.back().kind, ActionKind::kEnd);
  for (const Action& a : m) EXPECT_NE(a.target[0], 99);
}

TEST(NgcReaderTest, TheMachinesPathModeHoldsUntilTheJobSetsItsOwn) {
  JobLimits limits;
  limits.constantVelocity = true;
  const std::vector<Action> m = Moves(Read("G1 X1 F100\nG61 X2\nWAIT T1\nX3\n", limits));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m[0].exactStop);
  EXPECT_TRUE(m[1].exactStop);
  EXPECT_TRUE(m[2].exactStop);  // carried across the operator word
}

TEST(NgcReaderTest, AfterAnOperatorWordTheNextStretchStartsWhereTheMachineStandsInItsModes) {
  const std::vector<Action> all = Read(
      "G20 G91 G1 X1 F60\n"
      "JOG X+ T0.5\n"
      "X1\n"  // still inches, incremental, G1 at 60 in/min: from where the jog ended
      "G90 G0 Z0.5\n"
      "HOME Z\n"
      "G1 Y1\n",
      {}, [](NgcReader& r, const Action& a) {
        if (a.kind == ActionKind::kJog) r.SetPosition({40, 0, 0, 0});
        if (a.kind == ActionKind::kHome) r.SetPosition({40, 0, -3, 0});
      });
  const std::vector<Action> m = Moves(all);
  ASSERT_EQ(m.size(), 4u);
  // rs274 prints 4 decimals: 0.0001 in.
  EXPECT_NEAR(m[1].target[0], 40 + 25.4, 1e-3);
  EXPECT_FALSE(m[1].rapid);
  EXPECT_NEAR(m[1].feed, 25.4, 1e-9);
  EXPECT_NEAR(m[3].target[2], -3, 1e-3);  // Z stays where homing left it
  EXPECT_NEAR(m[3].target[1], 25.4, 1e-3);
  EXPECT_FALSE(m[3].rapid);
  // The jog's numbers are read in the program's units too.
  for (const Action& a : all) {
    if (a.kind == ActionKind::kJog) {
      EXPECT_NEAR(a.seconds, 0.5, 1e-9);
    }
  }
}

TEST(NgcReaderTest, SubroutinesAndParametersCrossOperatorWords) {
  const std::vector<Action> m =
      Moves(Read("o<square> sub\n"
                 "  G1 X[#1 + #<_size>] Y#100 F600\n"
                 "o<square> endsub\n"
                 "#<_size> = 4\n"
                 "#<local> = 1\n"
                 "#100 = 3\n"
                 "HOME Z\n"
                 "o<square> call [10]\n"
                 "#<_size> = [#<_size> * 2]\n"
                 "#100 = [#100 + 1]\n"
                 "WAIT T0.1\n"
                 "o<square> call [10]\n"));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NEAR(m[0].target[0], 14, 1e-9);
  EXPECT_NEAR(m[0].target[1], 3, 1e-9);
  EXPECT_NEAR(m[1].target[0], 18, 1e-9);
  EXPECT_NEAR(m[1].target[1], 4, 1e-9);
}

TEST(NgcReaderTest, TheHostsProbeResultIsTheInterpretersToo) {
  const std::vector<Action> all = Read(
      "G10 L2 P1 Z0\n"
      "G31 Z-50 F100\n"
      "G0 Z[#5063 + 1]\n"
      "G10 L2 P1 Z#5063\n"  // the work's zero where the probe touched
      "G0 Z-1\n",
      {}, [](NgcReader& r, const Action& a) {
        if (a.kind == ActionKind::kProbe) {
          r.SetPosition({0, 0, -20, 0});
          r.SetProbeResult(true, {0, 0, -20});
        }
      });
  const std::vector<Action> m = Moves(all);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NEAR(m[0].target[2], -19, 1e-6);
  EXPECT_NEAR(m[1].target[2], -21, 1e-6);
}

TEST(NgcReaderTest, DwellToolChangeStopsSpindleCoolantAndMessages) {
  JobLimits limits;
  limits.dwellInMilliseconds = true;
  const std::vector<Action> all = Read(
      "M3 S1000\nG4 P250\nM8\nT3 M6\nM0\n(MSG, change the clamp)\nM400\nM9\nM4\nS2000\n", limits);
  std::vector<ActionKind> kinds;
  for (const Action& a : all) kinds.push_back(a.kind);
  const std::vector<ActionKind> want = {
      ActionKind::kSpindleOn,  ActionKind::kDwell,      ActionKind::kCoolantOn,
      ActionKind::kSpindleOff, ActionKind::kToolChange, ActionKind::kPause,
      ActionKind::kMessage,    ActionKind::kMessage,    ActionKind::kCoolantOff,
      ActionKind::kMessage,    ActionKind::kSpindleOn,  ActionKind::kSpindleSpeed};
  ASSERT_EQ(kinds, want);
  EXPECT_EQ(all[0].rpm, 1000);
  EXPECT_EQ(all[1].seconds, 250);  // the host's unit, as written
  EXPECT_EQ(all[4].tool, 3);
  EXPECT_EQ(all[6].text, "change the clamp");
  EXPECT_EQ(all[7].loc.line, 7);
  EXPECT_NE(all[7].text.find("M400"), std::string::npos);
  EXPECT_EQ(all[10].rpm, 1000);
  EXPECT_EQ(all[11].rpm, 2000);
}

TEST(NgcReaderTest, EveryRunHasItsOwnParametersAndLeavesNothingBehind) {
  std::filesystem::path dir;
  for (int run = 0; run < 2; ++run) {
    // Offsets and parameters set by the first run must not reach the second.
    std::istringstream in("(DEBUG, #1 #5221)\n#1 = 7\nG10 L2 P1 X5\nG0 X0\n");
    NgcReader reader(in, {});
    dir = reader.dir();
    EXPECT_TRUE(std::filesystem::exists(dir / "params.var"));
    std::vector<Action> all;
    std::span<const Action> batch;
    while (reader.Next(batch)) all.insert(all.end(), batch.begin(), batch.end());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, "0.000000 0.000000");
    EXPECT_NEAR(all[1].target[0], 5, 1e-9);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The interpreter is started ahead of its stretch and read on a thread of
// the reader's own: however the reader ends, neither outlives it.
struct Ending {
  const char* name;
  std::string job;
  int nexts;  // Next calls before the reader goes; -1 to the end
  bool throws = false;
};

class ReaderEndingTest : public ::testing::TestWithParam<Ending> {};

// $TMPDIR is `dir` while it lives, so that what a reader leaves in its
// temporary directory can be seen, even when it is refused before dir().
class TmpdirAt {
 public:
  explicit TmpdirAt(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) previous_ = old, had_ = true;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirAt() {
    if (had_)
      ::setenv("TMPDIR", previous_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  TmpdirAt(const TmpdirAt&) = delete;
  TmpdirAt& operator=(const TmpdirAt&) = delete;

 private:
  std::string previous_;
  bool had_ = false;
};

std::string LongJob() {
  std::string job = "G1 F600\n";
  for (int k = 0; k < 20000; ++k) job += k % 2 ? "X0\n" : "X1\n";
  return job;
}

TEST_P(ReaderEndingTest, LeavesNoInterpreterRunningAndNothingBehind) {
  const Ending& c = GetParam();
  const test::ScratchDir tmp("qmx7k-ending");
  std::filesystem::path dir;
  bool threw = false;
  try {
    const TmpdirAt scoped(tmp.path());
    std::istringstream in(c.job);
    NgcReader reader(in, {});
    dir = reader.dir();
    std::span<const Action> batch;
    for (int k = 0; c.nexts < 0 || k < c.nexts; ++k)
      if (!reader.Next(batch)) break;
  } catch (const SourceError&) {
    threw = true;
  }
  EXPECT_EQ(threw, c.throws);
  if (!dir.empty()) {
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  EXPECT_TRUE(tmp.Entries().empty()) << tmp.Entries()[0] << " is left";
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child of the reader is left";
  EXPECT_EQ(errno, ECHILD);
}

// A reader that waits on an interpreter which never ends would hang the
// test: past `seconds` it fails and ends the test program instead.
class Watchdog {
 public:
  explicit Watchdog(double seconds)
      : thread_([this, seconds] {
          std::unique_lock lock(m_);
          if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done_; })) {
            std::fprintf(stderr, "still waiting after %g s: the reader hangs\n", seconds);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

constexpr const char* kEndlessLoop = "o1 while [1]\no1 endwhile\n";

// SIGKILL of the program leaves no interpreter running and no scratch
// directory: the program is a child of the test here, with a reader on a
// loop without end; the test watches the program's children die.
TEST(NgcReaderTest, AKilledProgramLeavesNoInterpreterAndNoScratchDirectory) {
  const test::ScratchDir tmp("qmx7k-killed");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    try {
      std::istringstream in(kEndlessLoop);
      NgcOptions options;
      options.noMotionSeconds = 3600;
      NgcReader reader(in, {}, options);
      const std::string dir = reader.dir().string();
      if (::write(ready[1], dir.data(), dir.size()) != static_cast<ssize_t>(dir.size()))
        std::_Exit(1);
      ::close(ready[1]);
      for (;;) ::pause();
    } catch (...) {
    }
    std::_Exit(1);
  }
  ::close(ready[1]);
  std::string dir;
  char buf[512];
  for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) dir.append(buf, n);
  ::close(ready[0]);
  ASSERT_FALSE(dir.empty()) << "the reader did not start";
  std::vector<int> watched;  // pidfds of the program's children
  {
    std::ifstream children("/proc/" + std::to_string(program) + "/task/" + std::to_string(program) +
                           "/children");
    for (pid_t child; children >> child;)
      if (const int fd = ::pidfd_open(child, 0); fd >= 0) watched.push_back(fd);
  }
  EXPECT_GE(watched.size(), 1u) << "rs274 is not running";
  ::kill(program, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const int fd : watched) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const bool ended = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) == 1;
    EXPECT_TRUE(ended) << "a child of the killed program lives on";
    if (!ended) ::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
  // The guardian removes the directory before it ends.
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Ctrl-C while the caller waits for an interpreter that loops: Next says
// so at once, where the interpreter was, and the reader leaves nothing.
TEST(NgcReaderTest, AnInterruptEndsTheWaitForTheInterpreter) {
  const Watchdog watchdog(60);
  volatile std::sig_atomic_t stop = 1;
  std::filesystem::path dir;
  try {
    std::istringstream in(std::string("G0 X1\n") + kEndlessLoop);
    NgcOptions options;
    options.noMotionSeconds = 3600;
    options.interrupted = &stop;
    NgcReader reader(in, {}, options);
    dir = reader.dir();
    std::span<const Action> batch;
    while (reader.Next(batch)) {
    }
    ADD_FAILURE() << "the job ended";
  } catch (const SourceError& e) {
    EXPECT_EQ(e.loc.line, 1);
    EXPECT_NE(std::string(e.what()).find("interrupted while the interpreter worked"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child of the reader is left";
}

// A run whose interpreter loops without end stops with its report, named
// by the last line heard of; the limit comes from the environment.
TEST(NgcReaderTest, ARunWhoseInterpreterLoopsStopsWithItsReport) {
  const Watchdog watchdog(60);
  ::setenv("QMX_RS274_NO_MOTION_SECONDS", "0.3", 1);
  JobSource job;
  job.name = "loop.ngc";
  job.text = std::string("G0 X1\n") + kEndlessLoop;
  job.inMemory = true;
  const RunResult r = RunJob(job, DefaultMill(), {});
  ::unsetenv("QMX_RS274_NO_MOTION_SECONDS");
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(
      r.failure.rfind("loop.ngc:1: the interpreter gave the machine nothing to do for 0.3 s", 0),
      0u)
      << r.failure;
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child of the reader is left";
}

// And in the read of the whole job before a run, which says so.
TEST(NgcReaderTest, AnInterruptEndsTheReadOfTheJobBeforeTheRun) {
  const Watchdog watchdog(60);
  volatile std::sig_atomic_t stop = 1;
  JobSource job;
  job.name = "loop.ngc";
  job.text = kEndlessLoop;
  job.inMemory = true;
  try {
    CheckJob(job, DefaultMill(), nullptr, &stop);
    ADD_FAILURE() << "the job was read to its end";
  } catch (const InputError& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("loop.ngc:1: interrupted while the interpreter worked", 0), 0u)
        << e.what();
  }
}

volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnStop(int) {
  g_stop = 1;
}

// The same through a whole run: it stops with its report. The interrupt
// is a signal to the run's thread, as a Ctrl-C's, once the run has gone
// quiet, waiting for the interpreter.
TEST(NgcReaderTest, AnInterruptWhileTheInterpreterLoopsEndsTheRunWithItsReport) {
  const Watchdog watchdog(60);
  g_stop = 0;
  struct sigaction on {
  }, previous{};
  on.sa_handler = OnStop;
  ::sigaction(SIGUSR1, &on, &previous);
  const pthread_t runner = ::pthread_self();
  std::mutex m;
  std::condition_variable cv;
  int steps = 0;
  bool done = false;
  std::thread interrupter([&] {
    std::unique_lock lock(m);
    for (int seen = -1; !done;) {
      if (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return done || steps != seen; }) &&
          steps > 0) {
        ::pthread_kill(runner, SIGUSR1);
        break;
      }
      seen = steps;
    }
  });
  JobSource job;
  job.name = "loop.ngc";
  job.text = std::string("G0 X1\n") + kEndlessLoop;
  job.inMemory = true;
  RunOptions options;
  options.interrupted = &g_stop;
  options.progress = [&](int, double) {
    std::lock_guard lock(m);
    ++steps;
    cv.notify_all();
  };
  const RunResult r = RunJob(job, DefaultMill(), options);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.failure.rfind("loop.ngc:1: interrupted while the interpreter worked", 0), 0u)
      << r.failure;
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child of the reader is left";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ReaderEndingTest,
    ::testing::Values(Ending{"ToTheEnd", "G0 X1\nHOME Z\nG0 X2\nM2\n", -1},
                      Ending{"BeforeAnyNext", "G0 X1\n", 0},
                      Ending{"InTheMiddleOfAStretch", LongJob(), 3},
                      Ending{"WithOnlyOperatorWords", "HOME Z\nWAIT T0.1\n", -1},
                      Ending{"RefusedAtAnOperatorWord", "G0 X1\nJOG Q+ T1\nG0 X2\n", -1, true},
                      Ending{"RefusedByTheInterpreter", "G0 X1\nG1 X2 F100\nG1 X3 Y\n", -1, true}),
    [](const ::testing::TestParamInfo<Ending>& i) { return std::string(i.param.name); });

TEST(NgcReaderTest, AToolBeyondTheStandardTableIsInTheInterpretersTable) {
  // rs274 starts before the job is read, with a table of T1 to T99; a job
  // naming another tool needs one with it. The interpreter names the tool
  // by its entry in the table, which is not its number beyond T99.
  const std::vector<Action> all = Read("T150 M6\nG0 X1\nT7 M6\n");
  std::vector<int> tools;
  for (const Action& a : all)
    if (a.kind == ActionKind::kToolChange) tools.push_back(a.tool);
  EXPECT_EQ(tools, (std::vector<int>{150, 7}));
  ASSERT_EQ(Moves(all).size(), 1u);
}

TEST(NgcReaderTest, WithoutRs274TheJobIsRefusedWithWhatToInstall) {
  ::setenv("QMX_RS274", "/nonexistent/rs274", 1);
  std::istringstream in("G0 X1\n");
  try {
    NgcReader reader(in, {});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("linuxcnc-uspace"), std::string::npos) << e.what();
  }
  ::unsetenv("QMX_RS274");
}

// Moves, more than a page of the interpreter's output, before a loop
// without end on line 42 that gives none.
const std::string kMovesThenLoop = [] {
  std::string job = "G1 F100\n";
  for (int k = 1; k <= 40; ++k) job += "X" + std::to_string(k) + " Y" + std::to_string(k) + "\n";
  return job + "o1 while [1]\n#1 = [#1 + 1]\no1 endwhile\n";
}();

struct Refused {
  const char* job;
  int line;
  const char* message;
  double noMotionSeconds = kNoMotionSeconds;
};

class RefusedTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, NamesTheLineWithTheInterpretersOwnWords) {
  const Refused& c = GetParam();
  JobLimits limits;
  limits.enabled[3] = false;
  NgcOptions options;
  options.noMotionSeconds = c.noMotionSeconds;
  try {
    Read(c.job, limits, {}, options);
    FAIL() << "no error for: " << c.job;
  } catch (const SourceError& e) {
    EXPECT_EQ(e.loc.line, c.line) << c.job;
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
        << "'" << e.what() << "' lacks '" << c.message << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, RefusedTest,
    ::testing::Values(
        Refused{"G0 X1\nG1 X2\n", 2,
                "the interpreter refuses the job: Cannot do g1 with zero feed"},
        Refused{"G0 X1\n\nG2 X10 Y10 I5 J0 F100\n", 3, "Radius to end of arc differs"},
        Refused{"G0 X1\nG1 X[1/0] F10\n", 2, "Attempt to divide by zero"},
        Refused{"G0 B10\n", 1, "the machine has no B axis"},
        Refused{"G0 A10\n", 1, "the machine's A axis is disabled"},
        Refused{"G0 X100000\n", 1, "beyond the card's counters"},
        Refused{"M3 S30000\n", 1, "S 30000 is out of range"},
        Refused{"G0 X0 Y0\nG41 D1 G1 X10 F100\nWAIT T1\nG40\n", 3, "cutter compensation"},
        Refused{"G0 X1\nJOG Q+ T1\n", 2, "is not an axis"},
        // A canned cycle's mode does not cross an operator word: no rapid instead.
        Refused{"G0 Z5\nG81 X1 Y1 Z-1 R1 F100\nWAIT T1\nX2\n", 4, "Cannot use axis values"},
        // After an operator word as before it: the job's line, the interpreter's words.
        Refused{"G21\nHOME ALL\nG0 X-10\n#<_feed> = 30.0\nG1 X-20 F#<_feed>\n", 4,
                "the interpreter refuses the job: Cannot assign to read-only parameter #<_feed>"},
        // What the interpreter refuses in the state handed over between
        // stretches is named at the job's line that put it there.
        Refused{"G21\no1 if [0]\n#<_feed> = 1\no1 endif\nHOME ALL\nG0 X-1\n", 3,
                "the interpreter refuses the job: Cannot assign to read-only parameter #<_feed>"},
        // A loop without end, silent or not, is stopped at the last line heard of.
        Refused{"o1 while [1]\no1 endwhile\n", 1,
                "the interpreter gave the machine nothing to do for 0.3 s after this line", 0.3},
        Refused{"G0 X1\no1 while [1]\n(MSG, still here)\no1 endwhile\n", 3,
                "nothing to do for 0.3 s", 0.3},
        Refused{"G0 X1\nHOME Z\nG0 X2\no1 do\no1 while [1]\n", 3, "nothing to do for 0.3 s", 0.3},
        // Named by the last line before the loop, though the interpreter
        // still held that line's output when it was stopped.
        Refused{kMovesThenLoop.c_str(), 41, "nothing to do for 0.3 s after this line", 0.3}));

}  // namespace
}  // namespace qmx::tool
