// The reader's frame: where rs274 and its preloaded library are, the
// reader made and let go, and the stretches started in turn, each in an
// rs274 of its own (started ahead and held at its gate where it can be),
// with the interpreter's own words when it refuses one. All of it on the
// caller's thread; while a stretch runs, the pump (canon_pump.cpp) reads
// its output.
#include "ngc_front.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "async_signals.h"
#include "job_chars.h"

extern char** environ;

namespace qmx::tool {

namespace {

// Rs274Path(), refused before anything is made when it cannot be run.
std::string RunnableRs274() {
  std::string path = Rs274Path();
  if (::access(path.c_str(), X_OK) != 0)
    throw std::runtime_error(
        "cannot run " + path +
        ", the RS274/NGC interpreter: install the package linuxcnc-uspace (tools/install-deps.sh)");
  return path;
}

}  // namespace

std::string BufferedStdoutLibrary() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.find_last_of('/') + 1) + "libqmx_buffered_stdout.so";
  return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
}

std::string Rs274Path() {
  const char* env = std::getenv("QMX_RS274");
  return env && *env ? env : "/usr/bin/rs274";
}

double NoMotionSeconds() {
  const char* env = std::getenv("QMX_RS274_NO_MOTION_SECONDS");
  if (!env || !*env) return kNoMotionSeconds;
  char* end = nullptr;
  const double v = std::strtod(env, &end);
  return *end == '\0' && v > 0 && v <= 86400 ? v : kNoMotionSeconds;
}

void NgcReader::CanonActions(std::string_view output, const JobLimits& limits,
                             std::vector<Action>& out) {
  CanonReader r(limits);
  std::vector<int> tools;
  for (int t = 1; t <= 99; ++t) tools.push_back(t);
  r.SetToolTable(std::move(tools));
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    const std::string_view text = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    CanonLine c;
    if (!ParseCanonLine(text, c)) continue;
    r.Canon(c.line, std::string(c.name), std::string(c.args), out);
  }
}

NgcReader::NgcReader(std::istream& in, const JobLimits& limits, const NgcOptions& options)
    : limits_(limits),
      options_(options),
      rs274_(RunnableRs274()),
      preload_(BufferedStdoutLibrary()),
      scratch_("qmx7k-sim"),
      words_(limits),
      canon_(limits) {
  const std::filesystem::path& dir = scratch_.path();
  std::set<int> tools;
  for (int t = 1; t <= 99; ++t) tools.insert(t);
  auto writeTable = [&] {
    // Every tool the job names, all of length 0: no tool-length magic.
    std::ofstream table(dir / "tools.tbl");
    for (int t : tools) table << 'T' << t << " P" << t << " Z0 D0 ;\n";
  };
  // rs274 reads the tool table while it starts up: one with the tools
  // every job has lets the first stretch's start before the job is read.
  writeTable();
  if (!preload_.empty()) {
    try {
      held_ = Spawn(true);
    } catch (const std::runtime_error&) {
    }
  }
  ReadJob(in, tools);
  if (tools.size() > 99) {
    held_ = Rs274{};
    writeTable();
  }
  canon_.SetToolTable(std::vector<int>(tools.begin(), tools.end()));
  size_t bodies = 0;
  for (const Stretch& s : job_.stretches) bodies += s.hasBody;
  if (bodies == 0) held_ = Rs274{};
  // With more than one stretch, every numbered parameter listed, so that
  // the interpreter keeps them all from one stretch to the next. With
  // one, none: the interpreter reads and writes back what the file lists,
  // twice, which for all of them took as long as the rest of its start.
  {
    std::ofstream vars(dir / "params.var");
    if (bodies > 1)
      for (int p = 1; p <= 5399; ++p) vars << p << "\t0.000000\n";
  }
  // The first stretch's preamble depends on nothing the caller sets, so
  // rs274 goes on with it while the caller starts up.
  if (!job_.stretches.empty() && job_.stretches[0].hasBody) StartStretch();
}

// The pump first, which reads running_'s output; the children, the
// scratch directory and its guardian then go with their members.
NgcReader::~NgcReader() {
  StopPump();
}

void NgcReader::Fail(int line, const std::string& message) const {
  throw SourceError({line, 0}, message);
}

void NgcReader::SetPosition(const std::array<double, kAxes>& p) {
  canon_.SetMachinePosition(p);
}

void NgcReader::SetProbeResult(bool contact, const std::array<double, 3>& p) {
  probe_.pending = true;
  probe_.contact = contact;
  probe_.result = p;
}

bool NgcReader::Next(std::span<const Action>& out) {
  out = {};
  if (place_.failure) std::rethrow_exception(place_.failure);
  for (;;) {
    if (pump_.joinable()) {  // a stretch's output is being pumped
      if (TakePumped(out)) return true;
      FinishChild();
      HoldNext();
      continue;
    }
    if (canon_.state().ended) return false;
    if (place_.wordPending) {
      place_.wordPending = false;
      const Stretch& s = job_.stretches[place_.next - 1];
      if (canon_.state().modal.ccomp != 400)
        Fail(s.word.line, s.word.keyword +
                              ": cutter compensation (G41/G42) is still on; turn it off (G40) "
                              "before an operator word");
      place_.line = s.word.line;
      words_.SetInches(canon_.state().inches);
      place_.wordActions.clear();
      words_.Execute(s.word, place_.wordActions);
      out = place_.wordActions;
      if (!out.empty()) return true;
      continue;
    }
    if (place_.next >= job_.stretches.size()) return false;
    StartStretch();
  }
}

NgcReader::Rs274 NgcReader::Spawn(bool hold, bool buffered) {
  // Every descriptor made here is closed on exec but for the one each end
  // is put on, so that no rs274 holds another's pipe open.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for rs274");
  UniqueFd outRead(pipeFds[0]), outWrite(pipeFds[1]);
  constexpr int kGateFd = 200;
  UniqueFd gateRead, gateWrite;
  if (hold) {
    int gateFds[2];
    if (::pipe2(gateFds, O_CLOEXEC) == 0) {
      gateRead = UniqueFd(gateFds[0]);
      gateWrite = UniqueFd(gateFds[1]);
    } else {
      hold = false;  // it starts when its stretch does
    }
  }
  if (gateRead.get() == kGateFd) {
    // dup2 onto itself would leave it to close on exec.
    gateRead = UniqueFd(::fcntl(gateRead.get(), F_DUPFD_CLOEXEC, kGateFd + 1));
  }
  const std::filesystem::path& dir = scratch_.path();
  const std::string err = (dir / "stderr.txt").string();
  ChildFds fds;
  fds.out = outWrite.get();
  fds.errPath = err.c_str();
  if (hold) {
    fds.extra = gateRead.get();
    fds.extraAt = kGateFd;
  }
  const std::string table = (dir / "tools.tbl").string(), vars = (dir / "params.var").string(),
                    job = (dir / "run.ngc").string();
  std::vector<std::string> args = {rs274_, "-t", table, "-v", vars, "-g", job};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // rs274 keeps its tool table in $HOME/.tool.mmap: each run its own.
  std::vector<std::string> env = {"HOME=" + dir.string()};
  std::string preload = buffered ? preload_ : std::string();
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0 && !preload.empty()) {
      preload += std::string(":") + (*e + 11);
    } else if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "QMX_RS274_GATE=", 15) != 0) {
      env.emplace_back(*e);
    }
  }
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  // It waits before the parameter file: the last it reads of a stretch's
  // files before the job, after its start-up.
  if (hold) env.push_back("QMX_RS274_GATE=" + std::to_string(kGateFd) + ":" + vars);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = SpawnTiedChild(rs274_, argv.data(), envp.data(), fds);
  // The child's ends close here, with this function.
  return Rs274{std::move(outRead), std::move(gateWrite), WatchedChild(pid, scratch_.guardian())};
}

// Only the preloaded library can hold rs274; without it each stretch
// starts its own when it begins, as it did.
void NgcReader::HoldNext() {
  if (held_.process.running() || preload_.empty()) return;
  bool body = false;
  for (size_t k = place_.next; k < job_.stretches.size(); ++k) body |= job_.stretches[k].hasBody;
  if (!body) return;
  try {
    held_ = Spawn(true);
  } catch (const std::runtime_error&) {
    held_ = Rs274{};  // the stretch starts its own, and says why it cannot
  }
}

void NgcReader::StartStretch() {
  const Stretch& s = job_.stretches[place_.next++];
  place_.wordPending = s.hasWord;
  if (!s.hasBody) return;
  place_.line = s.firstLine;
  if (probe_.pending) AnswerProbe();
  WriteRunFile(s);
  if (held_.process.running()) {
    running_ = std::move(held_);
    const char go = 1;
    while (::write(running_.gate.get(), &go, 1) < 0 && errno == EINTR) {
    }
    running_.gate.Reset();
  } else {
    running_ = Spawn(false);
  }
  output_.at = output_.end = 0;
  output_.ended = false;
  output_.heardLine = s.firstLine;
  place_.handedLine = 0;
  hand_.workAhead = 0;
  output_.moved = false;
  output_.motionDeadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(options_.noMotionSeconds));
  canon_.BeginStretch();
  hand_.ready.clear();
  taken_ = Chunk{};
  takenNext_ = 0;
  hand_.paused = hand_.stop = false;
  {
    const AsyncSignalsBlocked blocked;
    pump_ = std::thread(&NgcReader::Pump, this);
  }
}

void NgcReader::FinishChild() {
  running_.out.Reset();
  const int status = running_.process.Wait();
  if (canon_.state().sawEnd || canon_.state().ended) return;
  // The interpreter's own words: its message, then the block it refused.
  std::ifstream in(scratch_.path() / "stderr.txt");
  std::string row, message;
  std::vector<std::string> rows;
  while (std::getline(in, row))
    if (!row.empty() && row != "executing") rows.push_back(row);
  int line = place_.line;
  for (size_t k = rows.size(); k-- > 0;) {
    const std::string& r = rows[k];
    size_t j = r[0] == '/' ? 1 : 0;
    if (j < r.size() && r[j] == 'N' && j + 1 < r.size() && IsDigit(r[j + 1])) {
      line = std::atoi(r.c_str() + j + 1);
      if (k > 0) message = rows[k - 1];
      break;
    }
  }
  if (message.empty() && !rows.empty()) message = rows.back();
  if (message.empty())
    message = WIFSIGNALED(status)
                  ? std::string("rs274 was killed by signal ") + std::to_string(WTERMSIG(status))
                  : "rs274 stopped without a message (status " +
                        std::to_string(WEXITSTATUS(status)) + ")";
  Fail(line, "the interpreter refuses the job: " + message);
}

}  // namespace qmx::tool
