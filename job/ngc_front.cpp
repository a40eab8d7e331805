// The front end: the host's dialect translated line by line, rs274 run per
// stretch, its canonical commands turned into the host's actions.
#include "ngc_front.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "async_signals.h"
#include "common/numeric.h"
#include "decimal.h"
#include "job_chars.h"
#include "ngc_scan.h"

extern char** environ;

namespace qmx::tool {

namespace {

constexpr double kMaxTargetSteps = 8000000;  // the card's counters carry 24 signed bits
constexpr double kMaxArcChords = 1000000;
constexpr const char* kBegin = "qmx7k-sim begin";
constexpr const char* kEnd = "qmx7k-sim end";
constexpr const char* kState = "qmx7k-sim state";
constexpr const char* kGlobal = "qmx7k-sim global";

// M-codes the interpreter knows; the host runs any other as a user macro.
bool KnownM(int m) {
  return (m >= 0 && m <= 9) || m == 30 || (m >= 48 && m <= 53) || (m >= 60 && m <= 68) ||
         (m >= 70 && m <= 73);
}

std::string Num(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string Short(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::vector<double> Numbers(const std::string& args) {
  std::vector<double> v;
  const char* p = args.c_str();
  while (*p) {
    char* end = nullptr;
    const double d = ReadDecimal(p, &end);
    if (end == p) {
      ++p;
      continue;
    }
    v.push_back(d);
    p = end;
  }
  return v;
}

// The text between the first pair of double quotes.
std::string Quoted(const std::string& args) {
  const size_t a = args.find('"'), b = args.rfind('"');
  if (a == std::string::npos || b <= a) return args;
  std::string s = args.substr(a + 1, b - a - 1);
  const size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first);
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

TranslatedLine TranslateLine(std::string_view in, int line, bool dwellInMilliseconds) {
  TranslatedLine t;
  std::string s(in);
  if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  const size_t n = s.size();
  size_t i = 0;
  auto skipSpaces = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipSpaces();
  // An operator word: letters that make one of our words, first on the line.
  {
    size_t j = i;
    if (j < n && Upper(s[j]) == 'N' && j + 1 < n && IsDigit(s[j + 1])) {
      ++j;
      while (j < n && IsDigit(s[j])) ++j;
      while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
    }
    std::string word;
    while (j < n && IsLetter(s[j])) word += Upper(s[j++]);
    if (word == "HOME" || word == "JOG" || word == "WHEEL" || word == "RESET" || word == "WAIT") {
      t.operatorWord = true;
      t.text = s;
      return t;
    }
  }
  std::string out = "N" + std::to_string(line) + " ";
  if (i < n && s[i] == '/') {
    out = "/" + out;
    ++i;
    skipSpaces();
  }
  if (i < n && s[i] == '%') {
    t.text = out;  // the interpreter's program delimiters are the front end's
    return t;
  }
  // The line's own N word gives way to the line number.
  if (i < n && Upper(s[i]) == 'N' && i + 1 < n && IsDigit(s[i + 1])) {
    ++i;
    while (i < n && (IsDigit(s[i]) || s[i] == '.')) ++i;
    skipSpaces();
  }
  bool g4 = false;
  size_t pAt = std::string::npos, pLen = 0;  // P's number in `out`
  while (i < n) {
    const char c = s[i];
    if (c == '(') {
      const size_t close = s.find(')', i);
      const size_t end = close == std::string::npos ? n : close + 1;
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    if (c == ';') {
      out.append(s, i, n - i);
      break;
    }
    if (c == '<') {  // a named parameter or O-word name
      const size_t close = s.find('>', i);
      const size_t end = close == std::string::npos ? n : close + 1;
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    const char u = Upper(c);
    // Letters that the translation cares about, when a number follows.
    if ((u == 'G' || u == 'M' || u == 'T' || u == 'P') && (i == 0 || !IsLetter(s[i - 1]))) {
      size_t j = i + 1;
      while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
      const size_t numStart = j;
      if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
      while (j < n && (IsDigit(s[j]) || s[j] == '.')) ++j;
      const std::string number = s.substr(numStart, j - numStart);
      const bool numeric = !number.empty() && IsDigit(number.back());
      if (u == 'P' && number.empty() && j < n && (s[j] == '#' || s[j] == '[')) {
        // A P given by a parameter or an expression: its extent, for G4 in ms.
        size_t k = j;
        if (s[k] == '[') {
          int depth = 0;
          for (; k < n; ++k) {
            depth += s[k] == '[' ? 1 : s[k] == ']' ? -1 : 0;
            if (depth == 0) break;
          }
          k = std::min(k + 1, n);
        } else {
          ++k;
          if (k < n && s[k] == '<') {
            const size_t close = s.find('>', k);
            k = close == std::string::npos ? n : close + 1;
          } else {
            while (k < n && IsDigit(s[k])) ++k;
          }
        }
        out += c;
        pAt = out.size();
        pLen = k - j;
        out.append(s, j, k - j);
        i = k;
        continue;
      }
      if (numeric) {
        const double v = std::strtod(number.c_str(), nullptr);
        if (u == 'G') {
          if (v == 31) {
            out += "G38.2";
            t.probe = true;
            i = j;
            continue;
          }
          if (v >= 38 && v < 39) t.probe = true;
          if (v == 4) g4 = true;
        } else if (u == 'M') {
          const int m = TruncToInt32(v);
          if (m != v || !KnownM(m)) {
            t.warnings.push_back("M" + number +
                                 " is no code of the interpreter; the host would run it as a "
                                 "user macro, which the simulator has not: skipped");
            i = j;
            continue;
          }
        } else if (u == 'T') {
          if (v >= 0 && v <= 99999 && v == std::floor(v)) t.tools.push_back(TruncToInt32(v));
        } else if (u == 'P') {
          out += c;
          pAt = out.size();
          pLen = number.size();
          out += number;
          i = j;
          continue;
        }
        out.append(s, i, j - i);
        i = j;
        continue;
      }
    }
    out += c;
    ++i;
  }
  if (g4 && dwellInMilliseconds && pAt != std::string::npos)
    out.replace(pAt, pLen, "[" + out.substr(pAt, pLen) + "/1000]");
  t.text = out;
  return t;
}

ScannedLine ScanJobLine(std::string_view text, int line, bool dwellInMilliseconds) {
  ScannedLine l;
  l.translated = TranslateLine(text, line, dwellInMilliseconds);
  const TranslatedLine& t = l.translated;
  if (t.operatorWord) {
    ParseLine(t.text, line, l.word);
    return l;
  }
  l.sub = ScanSubLine(t.text);
  ScanGlobalAssigns(t.text, [&](std::string_view found) {
    std::string name(found);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    l.globals.push_back(std::move(name));
  });
  return l;
}

bool ParseCanonLine(std::string_view text, CanonLine& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && *p == ' ') ++p;
  while (p < end && IsDigit(*p)) ++p;
  while (p < end && *p == ' ') ++p;
  if (p == end || *p != 'N') return false;
  ++p;
  // A number beyond any line of a job names none (and must not overflow).
  constexpr int kNoLineAbove = std::numeric_limits<int>::max() / 10 - 1;
  int line = 0;
  bool tooLong = false;
  for (; p < end && IsDigit(*p); ++p) {
    tooLong |= line > kNoLineAbove;
    if (!tooLong) line = line * 10 + (*p - '0');
  }
  if (tooLong) line = 0;
  while (p < end && (*p == '.' || *p == ' ')) ++p;
  const char* paren = std::find(p, end, '(');
  if (paren == end) return false;
  std::string_view args(paren + 1, static_cast<size_t>(end - paren - 1));
  while (!args.empty() && (args.back() == '\n' || args.back() == '\r')) args.remove_suffix(1);
  if (!args.empty() && args.back() == ')') args.remove_suffix(1);
  out.line = line;
  out.name = std::string_view(p, static_cast<size_t>(paren - p));
  out.args = args;
  return true;
}

// ---------------------------------------------------------------- reader

NgcReader::NgcReader(const JobLimits& limits, CanonOnly) : limits_(limits), words_(limits) {}

void NgcReader::CanonActions(std::string_view output, const JobLimits& limits,
                             std::vector<Action>& out) {
  NgcReader r(limits, CanonOnly{});
  for (int t = 1; t <= 99; ++t) r.toolTable_.push_back(t);
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    const std::string_view text = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    CanonLine c;
    if (!ParseCanonLine(text, c)) continue;
    r.Canon(c.line == 0 ? r.line_ : c.line, std::string(c.name), std::string(c.args), out);
  }
}

NgcReader::NgcReader(std::istream& in, const JobLimits& limits, const NgcOptions& options)
    : limits_(limits),
      options_(options),
      rs274_(Rs274Path()),
      preload_(BufferedStdoutLibrary()),
      words_(limits) {
  if (::access(rs274_.c_str(), X_OK) != 0)
    throw std::runtime_error(
        "cannot run " + rs274_ +
        ", the RS274/NGC interpreter: install the package linuxcnc-uspace (tools/install-deps.sh)");
  std::string templ = (std::filesystem::temp_directory_path() / "qmx7k-sim-XXXXXX").string();
  if (!::mkdtemp(templ.data()))
    throw std::runtime_error("cannot make a temporary directory: " +
                             std::string(std::strerror(errno)));
  dir_ = templ;
  try {
    guardian_ = ScratchGuardian(dir_.string());
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(dir_, ec);
    throw;
  }
  std::set<int> tools;
  for (int t = 1; t <= 99; ++t) tools.insert(t);
  auto writeTable = [&] {
    // Every tool the job names, all of length 0: no tool-length magic.
    std::ofstream table(dir_ / "tools.tbl");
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
  try {
    ReadJob(in, tools);
    if (tools.size() > 99) {
      DropHeld();
      writeTable();
    }
    toolTable_.assign(tools.begin(), tools.end());
    size_t bodies = 0;
    for (const Stretch& s : stretches_) bodies += s.hasBody;
    if (bodies == 0) DropHeld();
    // With more than one stretch, every numbered parameter listed, so that
    // the interpreter keeps them all from one stretch to the next. With
    // one, none: the interpreter reads and writes back what the file lists,
    // twice, which for all of them took as long as the rest of its start.
    {
      std::ofstream vars(dir_ / "params.var");
      if (bodies > 1)
        for (int p = 1; p <= 5399; ++p) vars << p << "\t0.000000\n";
    }
    // The first stretch's preamble depends on nothing the caller sets, so
    // rs274 goes on with it while the caller starts up.
    if (!stretches_.empty() && stretches_[0].hasBody) StartStretch();
  } catch (...) {
    Release();
    throw;
  }
}

void NgcReader::ReadJob(std::istream& in, std::set<int>& tools) {
  std::string text;
  std::ofstream body;
  // Subroutine definitions go to every later stretch too.
  std::ofstream subs(dir_ / "subs.ngc", std::ios::binary);
  std::streamoff subsSize = 0;
  bool inSub = false;
  std::set<std::string> globals;
  auto open = [&](int firstLine) {
    Stretch s;
    s.body = dir_ / ("body" + std::to_string(stretches_.size()) + ".ngc");
    s.firstLine = firstLine;
    s.subsBefore = subsSize;
    stretches_.push_back(s);
    body.open(stretches_.back().body, std::ios::binary);
  };
  open(1);
  while (std::getline(in, text)) {
    ++lines_;
    ScannedLine l = ScanJobLine(text, lines_, limits_.dwellInMilliseconds);
    const TranslatedLine& t = l.translated;
    if (t.operatorWord) {
      Stretch& s = stretches_.back();
      s.lastLine = lines_ - 1;
      s.word = std::move(l.word);
      s.hasWord = true;
      body.close();
      open(lines_ + 1);
      continue;
    }
    for (const std::string& w : t.warnings)
      body << "(DEBUG,qmx7k-sim warn " << lines_ << " " << w << ")\n";
    body << t.text << '\n';
    stretches_.back().hasBody = true;
    const bool starts = l.sub.matched && !l.sub.ends, ends = l.sub.matched && l.sub.ends;
    if (inSub || starts) {
      subs << t.text << '\n';
      subsSize += static_cast<std::streamoff>(t.text.size() + 1);
    }
    if (starts) inSub = true;
    if (ends) inSub = false;
    for (const std::string& name : l.globals)
      if (globals.insert(name).second) globals_.push_back({name, lines_});
    tools.insert(t.tools.begin(), t.tools.end());
    if (t.probe) {
      stretches_.back().lastLine = lines_;
      body.close();
      open(lines_ + 1);
    }
  }
  if (in.bad()) throw SourceError({lines_ + 1, 0}, "the file could not be read");
  stretches_.back().lastLine = lines_;
  body.close();
  subs.close();
}

NgcReader::~NgcReader() {
  Release();
}

void NgcReader::Release() {
  StopPump();
  DropHeld();
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    guardian_.Forget(child_);
    child_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  guardian_.Done();
}

void NgcReader::Fail(int line, const std::string& message) const {
  throw SourceError({line, 0}, message);
}

double NgcReader::Factor() const {
  if (inches_ == limits_.machineInches) return 1.0;
  return inches_ ? 25.4 : 1.0 / 25.4;
}

std::array<double, kAxes> NgcReader::ToMachine(const std::array<double, 6>& prog) const {
  std::array<double, kAxes> m;
  for (int i = 0; i < kAxes; ++i) m[i] = prog[i] * (i < 3 ? Factor() : 1.0) + offset_[i];
  return m;
}

void NgcReader::SetPosition(const std::array<double, kAxes>& p) {
  machine_ = p;
}

void NgcReader::SetProbeResult(bool contact, const std::array<double, 3>& p) {
  probeResultPending_ = true;
  probeContact_ = contact;
  probeResult_ = p;
}

bool NgcReader::Next(std::span<const Action>& out) {
  out = {};
  if (failure_) std::rethrow_exception(failure_);
  for (;;) {
    if (pump_.joinable()) {  // a stretch's output is being pumped
      if (TakePumped(out)) return true;
      FinishChild();
      HoldNext();
      continue;
    }
    if (ended_) return false;
    if (wordPending_) {
      wordPending_ = false;
      const Stretch& s = stretches_[next_ - 1];
      if (modal_.ccomp != 400)
        Fail(s.word.line, s.word.keyword +
                              ": cutter compensation (G41/G42) is still on; turn it off (G40) "
                              "before an operator word");
      line_ = s.word.line;
      words_.SetInches(inches_);
      wordActions_.clear();
      words_.Execute(s.word, wordActions_);
      out = wordActions_;
      if (!out.empty()) return true;
      continue;
    }
    if (next_ >= stretches_.size()) return false;
    StartStretch();
  }
}

NgcReader::Held NgcReader::Spawn(bool hold, bool buffered) {
  // Every descriptor made here is closed on exec but for the one each end
  // is put on, so that no rs274 holds another's pipe open.
  int pipeFds[2], gateFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for rs274");
  constexpr int kGateFd = 200;
  if (hold && ::pipe2(gateFds, O_CLOEXEC) != 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return Spawn(false);
  }
  if (gateFds[0] == kGateFd) {
    // dup2 onto itself would leave it to close on exec.
    const int moved = ::fcntl(gateFds[0], F_DUPFD_CLOEXEC, kGateFd + 1);
    ::close(gateFds[0]);
    gateFds[0] = moved;
  }
  const std::string err = (dir_ / "stderr.txt").string();
  ChildFds fds;
  fds.out = pipeFds[1];
  fds.errPath = err.c_str();
  if (hold) {
    fds.extra = gateFds[0];
    fds.extraAt = kGateFd;
  }
  const std::string table = (dir_ / "tools.tbl").string(), vars = (dir_ / "params.var").string(),
                    job = (dir_ / "run.ngc").string();
  std::vector<std::string> args = {rs274_, "-t", table, "-v", vars, "-g", job};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // rs274 keeps its tool table in $HOME/.tool.mmap: each run its own.
  std::vector<std::string> env = {"HOME=" + dir_.string()};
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
  pid_t pid = -1;
  try {
    pid = SpawnTiedChild(rs274_, argv.data(), envp.data(), fds);
  } catch (...) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (hold) ::close(gateFds[0]), ::close(gateFds[1]);
    throw;
  }
  guardian_.Watch(pid);
  ::close(pipeFds[1]);
  if (hold) ::close(gateFds[0]);
  return Held{pid, pipeFds[0], gateFds[1]};
}

// Only the preloaded library can hold rs274; without it each stretch
// starts its own when it begins, as it did.
void NgcReader::HoldNext() {
  if (held_.pid > 0 || preload_.empty()) return;
  bool body = false;
  for (size_t k = next_; k < stretches_.size(); ++k) body |= stretches_[k].hasBody;
  if (!body) return;
  try {
    held_ = Spawn(true);
  } catch (const std::runtime_error&) {
    held_ = Held{};  // the stretch starts its own, and says why it cannot
  }
}

void NgcReader::DropHeld() {
  if (held_.pid <= 0) return;
  ::close(held_.gate);
  ::close(held_.out);
  ::kill(held_.pid, SIGKILL);
  int status = 0;
  while (::waitpid(held_.pid, &status, 0) < 0 && errno == EINTR) {
  }
  guardian_.Forget(held_.pid);
  held_ = Held{};
}

void NgcReader::StartStretch() {
  const Stretch& s = stretches_[next_++];
  wordPending_ = s.hasWord;
  if (!s.hasBody) return;
  line_ = s.firstLine;
  if (probeResultPending_) {
    // The interpreter's probe result, in the program's coordinates.
    probeResultPending_ = false;
    std::ifstream in(dir_ / "params.var");
    std::ostringstream vars;
    std::string row;
    while (std::getline(in, row)) {
      const int p = std::atoi(row.c_str());
      if (p >= 5061 && p <= 5063) {
        const int i = p - 5061;
        vars << p << '\t' << Num((probeResult_[i] - offset_[i]) / Factor()) << '\n';
      } else if (p == 5070) {
        vars << p << '\t' << (probeContact_ ? "1.000000" : "0.000000") << '\n';
      } else {
        vars << row << '\n';
      }
    }
    in.close();
    std::ofstream(dir_ / "params.var") << vars.str();
  }
  const std::filesystem::path run = dir_ / "run.ngc";
  {
    std::ofstream f(run, std::ios::binary);
    f << "%\n";
    // Each line of the preamble is numbered for the job's line that makes
    // it, so that what the interpreter refuses in it is named there: the
    // modes and the position for the operator word or probe before the
    // stretch, a global parameter for the line that first assigns it.
    const std::string at = "N" + std::to_string(std::max(1, s.firstLine - 1)) + " ";
    if (!haveModal_) {
      // The host's path mode until the job sets its own.
      f << at << (limits_.constantVelocity ? "G64" : "G61") << '\n';
    } else {
      const double k = Factor();
      f << at << (inches_ ? "G20" : "G21") << '\n';
      f << at << (plane_ == 18 ? "G18" : plane_ == 19 ? "G19" : "G17") << '\n';
      if (modal_.tool > 0) f << at << "M61 Q" << modal_.tool << '\n';
      if (tlo_[0] != 0 || tlo_[1] != 0 || tlo_[2] != 0)
        f << at << "G43.1 X" << Num(tlo_[0] / k) << " Y" << Num(tlo_[1] / k) << " Z"
          << Num(tlo_[2] / k) << '\n';
      f << at << "G90 G53 G0 X" << Num(machine_[0] / k) << " Y" << Num(machine_[1] / k) << " Z"
        << Num(machine_[2] / k) << " A" << Num(machine_[3]) << '\n';
      if (modal_.incremental) f << at << "G91\n";
      if (modal_.inverseTime)
        f << at << "G93\n";
      else if (modal_.feed > 0)
        f << at << "F" << Num(modal_.feed) << '\n';
      f << at << "S" << Num(rpm_) << '\n';
      // G0 and G1 carry over; an arc or canned cycle does not, and G80 makes
      // the interpreter refuse bare axis words rather than move at rapid.
      if (modal_.motion == 0 || (modal_.motion == 10 && modal_.feed > 0 && !modal_.inverseTime))
        f << at << (modal_.motion == 0 ? "G0" : "G1") << '\n';
      else
        f << at << "G80\n";
      f << at << (pathMode_ == 64 ? "G64" : pathMode_ == 611 ? "G61.1" : "G61") << '\n';
      for (const auto& [name, value] : globalValues_) {
        int line = s.firstLine;
        for (const Global& g : globals_)
          if (g.name == name) line = g.line;
        f << "N" << line << " #<" << name << "> = " << Num(value) << '\n';
      }
    }
    f << '(' << kBegin << ")\n";
    if (s.subsBefore > 0) {
      std::ifstream in(dir_ / "subs.ngc", std::ios::binary);
      std::string defs(static_cast<size_t>(s.subsBefore), '\0');
      in.read(defs.data(), s.subsBefore);
      f << defs;
    }
    std::ifstream b(s.body, std::ios::binary);
    f << b.rdbuf();
    // The global named parameters the job has set so far, for the next
    // stretch: only those a line up to here assigns, since the names of
    // the interpreter's own parameters exist from its start, and are read-only.
    for (size_t k = 0; k < globals_.size(); ++k) {
      if (globals_[k].line > s.lastLine) continue;
      const std::string& name = globals_[k].name;
      f << "o<qmx7k_sim_" << k << "> if [EXISTS[#<" << name << ">]]\n";
      f << "(DEBUG," << kGlobal << " " << name << " #<" << name << ">)\n";
      f << "o<qmx7k_sim_" << k << "> endif\n";
    }
    f << "N" << s.lastLine << " (DEBUG," << kState
      << " #<_motion_mode> #<_incremental> #<_feed> #<_rpm> #<_current_tool> #<_ccomp> "
         "#<_inverse_time>)\n";
    f << '(' << kEnd << ")\n%\n";
  }
  Held c;
  if (held_.pid > 0) {
    c = held_;
    held_ = Held{};
    const char go = 1;
    while (::write(c.gate, &go, 1) < 0 && errno == EINTR) {
    }
    ::close(c.gate);
  } else {
    c = Spawn(false);
  }
  child_ = c.pid;
  out_ = c.out;
  bufAt_ = bufEnd_ = 0;
  outEnded_ = false;
  heardLine_ = s.firstLine;
  handedLine_ = 0;
  workAhead_ = 0;
  moved_ = false;
  motionDeadline_ = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(options_.noMotionSeconds));
  inBody_ = false;
  sawEnd_ = false;
  ready_.clear();
  taken_ = Chunk{};
  takenNext_ = 0;
  paused_ = stopPump_ = false;
  {
    const AsyncSignalsBlocked blocked;
    pump_ = std::thread(&NgcReader::Pump, this);
  }
}

namespace {
// A chunk is handed over at this many results or actions, or sooner while
// the caller waits for one (as at a stretch's start); so many chunks may
// wait. The caller's thread then takes a lock once per chunk.
constexpr size_t kChunkResults = 256;
constexpr size_t kChunkActions = 256;
constexpr size_t kChunksReady = 3;
}  // namespace

void NgcReader::Pump() {
  Chunk chunk;
  try {
    std::vector<Action> out;
    for (;;) {
      out.clear();
      if (!ReadCanon(out)) break;
      bool probe = false;
      for (Action& a : out) {
        probe |= a.kind == ActionKind::kProbe;
        if (a.kind != ActionKind::kMessage) moved_ = chunk.work = true;
        chunk.actions.push_back(std::move(a));
      }
      chunk.ends.push_back(chunk.actions.size());
      if (probe || chunk.ends.size() >= kChunkResults || chunk.actions.size() >= kChunkActions ||
          starving_.load(std::memory_order_relaxed)) {
        if (!Hand(chunk, probe)) return;
      }
    }
  } catch (...) {
    chunk.error = std::current_exception();
  }
  chunk.last = true;
  Hand(chunk, false);
}

// Passes a chunk to the caller's thread, waiting while enough wait; after
// a probe, waits for the caller's next Next. False when the reader stops.
bool NgcReader::Hand(Chunk& chunk, bool pause) {
  std::unique_lock lock(pumpLock_);
  pumperWaiting_ = true;
  pumpCv_.wait(lock, [&] { return stopPump_ || ready_.size() < kChunksReady; });
  if (!stopPump_) {
    workAhead_ += chunk.work;
    ready_.push_back(std::move(chunk));
    if (takerWaiting_) pumpCv_.notify_all();
    paused_ = pause;
    pumpCv_.wait(lock, [&] { return stopPump_ || !paused_; });
  }
  pumperWaiting_ = false;
  // While the caller still has work to do, the interpreter is not idle.
  if (workAhead_ > 0) moved_ = true;
  if (stopPump_) return false;
  if (spare_.empty()) {
    chunk = Chunk{};
  } else {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  return true;
}

bool NgcReader::TakePumped(std::span<const Action>& out) {
  for (;;) {
    if (takenNext_ < taken_.ends.size()) {
      // Handed out where they lie: the chunk is kept until the next call.
      const size_t from = takenNext_ > 0 ? taken_.ends[takenNext_ - 1] : 0;
      const size_t to = taken_.ends[takenNext_++];
      out = std::span<const Action>(taken_.actions).subspan(from, to - from);
      if (!out.empty()) handedLine_ = out.back().loc.line;
      return true;
    }
    if (taken_.last) {
      pump_.join();
      const std::exception_ptr error = taken_.error;
      taken_ = Chunk{};
      takenNext_ = 0;
      if (error) {
        failure_ = error;
        std::rethrow_exception(error);
      }
      return false;
    }
    std::unique_lock lock(pumpLock_);
    if (!taken_.ends.empty()) {
      workAhead_ -= taken_.work;
      taken_.actions.clear();
      taken_.ends.clear();
      taken_.work = false;
      spare_.push_back(std::move(taken_));
    }
    // Taken everything up to the probe, and asked for more: the caller
    // has answered it.
    if (paused_ && ready_.empty()) {
      paused_ = false;
      pumpCv_.notify_all();
    }
    takerWaiting_ = true;
    starving_.store(ready_.empty(), std::memory_order_relaxed);
    if (!options_.interrupted) {
      pumpCv_.wait(lock, [&] { return !ready_.empty(); });
    } else {
      // A signal's handler cannot wake a condition variable: the flag is
      // looked at before each wait and as it times out.
      while (ready_.empty()) {
        if (*options_.interrupted) {
          takerWaiting_ = false;
          starving_.store(false, std::memory_order_relaxed);
          Fail(handedLine_ > 0 ? handedLine_ : line_,
               "interrupted while the interpreter worked on the job, after this line");
        }
        pumpCv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !ready_.empty(); });
      }
    }
    takerWaiting_ = false;
    starving_.store(false, std::memory_order_relaxed);
    taken_ = std::move(ready_.front());
    ready_.pop_front();
    takenNext_ = 0;
    // A pump kept waiting by full chunks is woken once two have gone, not
    // for every one: each wake is a system call on this thread.
    if (pumperWaiting_ && ready_.size() + 1 < kChunksReady) pumpCv_.notify_all();
  }
}

void NgcReader::StopPump() {
  if (!pump_.joinable()) return;
  {
    std::lock_guard lock(pumpLock_);
    stopPump_ = true;
  }
  pumpCv_.notify_all();
  // Its output's end unblocks a pump waiting for rs274.
  if (child_ > 0) ::kill(child_, SIGKILL);
  pump_.join();
}

bool NgcReader::ReadLine(std::string_view& line) {
  constexpr size_t kRead = 1 << 16;
  for (;;) {
    if (const void* nl = bufEnd_ > bufAt_
                             ? std::memchr(buf_.data() + bufAt_, '\n', bufEnd_ - bufAt_)
                             : nullptr) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      line = std::string_view(buf_.data() + bufAt_, end - bufAt_);
      bufAt_ = end + 1;
      return true;
    }
    if (outEnded_) {
      if (bufAt_ == bufEnd_) return false;
      line = std::string_view(buf_.data() + bufAt_, bufEnd_ - bufAt_);
      bufAt_ = bufEnd_;
      return true;
    }
    if (bufAt_ > 0) {
      std::memmove(buf_.data(), buf_.data() + bufAt_, bufEnd_ - bufAt_);
      bufEnd_ -= bufAt_;
      bufAt_ = 0;
    }
    if (buf_.size() < bufEnd_ + kRead) buf_.resize(bufEnd_ + kRead);
    // Waits for rs274 no longer than the stretch may go without motion.
    const auto now = std::chrono::steady_clock::now();
    if (moved_) {
      moved_ = false;
      motionDeadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(options_.noMotionSeconds));
    }
    if (now >= motionDeadline_) {
      ::kill(child_, SIGKILL);
      Fail(preload_.empty() ? heardLine_ : LastLineUnbuffered(),
           "the interpreter gave the machine nothing to do for " + Short(options_.noMotionSeconds) +
               " s after this line (a loop without end?), and was stopped");
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(motionDeadline_ - now).count();
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait, 60000)));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("cannot wait for rs274's output");
    if (ready <= 0) continue;
    const ssize_t n = ::read(out_, buf_.data() + bufEnd_, kRead);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outEnded_ = true;
      continue;
    }
    bufEnd_ += static_cast<size_t>(n);
  }
}

int NgcReader::LastLineUnbuffered() {
  Held again;
  try {
    again = Spawn(false, false);
  } catch (const std::runtime_error&) {
    return heardLine_;
  }
  // Up to where the first run went quiet, at the speed it went; the quiet
  // after that is the same loop's. A loop that talks ends it at the limit.
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
  };
  const auto quiet = seconds(std::min(options_.noMotionSeconds / 2, 2.0));
  const auto end = std::chrono::steady_clock::now() + seconds(options_.noMotionSeconds);
  auto deadline = std::chrono::steady_clock::now() + quiet;
  int line = heardLine_;
  bool inBody = false;
  std::string pending;
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    pollfd p{again.out, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(again.out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    deadline = std::min(end, std::chrono::steady_clock::now() + quiet);
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      // "   12 N34    NAME(args)", as ReadCanon reads it; only the lines are wanted.
      const std::string_view row(pending.data(), nl);
      if (row.find(kBegin) != std::string_view::npos) inBody = true;
      const size_t at = row.find_first_not_of(" 0123456789");
      if (!inBody || at == std::string_view::npos || row[at] != 'N') continue;
      const int named = std::atoi(row.data() + at + 1);
      if (named > 0) line = named;
    }
  }
  ::kill(again.pid, SIGKILL);
  ::close(again.out);
  int status = 0;
  while (::waitpid(again.pid, &status, 0) < 0 && errno == EINTR) {
  }
  guardian_.Forget(again.pid);
  return line;
}

bool NgcReader::ReadCanon(std::vector<Action>& out) {
  std::string_view text;
  while (ReadLine(text)) {
    CanonLine c;
    if (!ParseCanonLine(text, c)) continue;
    const int line = c.line == 0 ? line_ : c.line;
    if (inBody_) heardLine_ = line;
    Canon(line, std::string(c.name), std::string(c.args), out);
    if (!out.empty()) return true;
  }
  return false;
}

void NgcReader::FinishChild() {
  ::close(out_);
  out_ = -1;
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  guardian_.Forget(child_);
  child_ = -1;
  if (sawEnd_ || ended_) return;
  // The interpreter's own words: its message, then the block it refused.
  std::ifstream in(dir_ / "stderr.txt");
  std::string row, message;
  std::vector<std::string> rows;
  while (std::getline(in, row))
    if (!row.empty() && row != "executing") rows.push_back(row);
  int line = line_;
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

namespace {

// The canonical commands the reader acts on, looked up once per line.
enum class Canonical {
  kOther,
  kArcFeed,
  kChangeTool,
  kComment,
  kDwell,
  kFloodOff,
  kFloodOn,
  kMessage,
  kMistOff,
  kMistOn,
  kOptionalProgramStop,
  kProgramEnd,
  kProgramStop,
  kSelectPlane,
  kSetFeedRate,
  kSetG5xOffset,
  kSetG92Offset,
  kSetMotionControlMode,
  kSetSpindleSpeed,
  kStartSpindleClockwise,
  kStartSpindleCounterclockwise,
  kStopSpindleTurning,
  kStraightFeed,
  kStraightProbe,
  kStraightTraverse,
  kUseLengthUnits,
  kUseToolLengthOffset,
};

Canonical CanonicalOf(std::string_view name) {
  static constexpr std::pair<std::string_view, Canonical> kNames[] = {
      {"ARC_FEED", Canonical::kArcFeed},
      {"CHANGE_TOOL", Canonical::kChangeTool},
      {"COMMENT", Canonical::kComment},
      {"DWELL", Canonical::kDwell},
      {"FLOOD_OFF", Canonical::kFloodOff},
      {"FLOOD_ON", Canonical::kFloodOn},
      {"MESSAGE", Canonical::kMessage},
      {"MIST_OFF", Canonical::kMistOff},
      {"MIST_ON", Canonical::kMistOn},
      {"OPTIONAL_PROGRAM_STOP", Canonical::kOptionalProgramStop},
      {"PROGRAM_END", Canonical::kProgramEnd},
      {"PROGRAM_STOP", Canonical::kProgramStop},
      {"SELECT_PLANE", Canonical::kSelectPlane},
      {"SET_FEED_RATE", Canonical::kSetFeedRate},
      {"SET_G5X_OFFSET", Canonical::kSetG5xOffset},
      {"SET_G92_OFFSET", Canonical::kSetG92Offset},
      {"SET_MOTION_CONTROL_MODE", Canonical::kSetMotionControlMode},
      {"SET_SPINDLE_SPEED", Canonical::kSetSpindleSpeed},
      {"START_SPINDLE_CLOCKWISE", Canonical::kStartSpindleClockwise},
      {"START_SPINDLE_COUNTERCLOCKWISE", Canonical::kStartSpindleCounterclockwise},
      {"STOP_SPINDLE_TURNING", Canonical::kStopSpindleTurning},
      {"STRAIGHT_FEED", Canonical::kStraightFeed},
      {"STRAIGHT_PROBE", Canonical::kStraightProbe},
      {"STRAIGHT_TRAVERSE", Canonical::kStraightTraverse},
      {"USE_LENGTH_UNITS", Canonical::kUseLengthUnits},
      {"USE_TOOL_LENGTH_OFFSET", Canonical::kUseToolLengthOffset},
  };
  for (const auto& [text, command] : kNames)
    if (name == text) return command;
  return Canonical::kOther;
}

}  // namespace

void NgcReader::Canon(int line, const std::string& name, const std::string& args,
                      std::vector<Action>& out) {
  const Canonical command = CanonicalOf(name);
  auto action = [&](ActionKind kind) -> Action& {
    Action a;
    a.kind = kind;
    a.loc = {line, 0};
    out.push_back(a);
    return out.back();
  };
  // rs274 refuses what would compute to infinity; a number that is not
  // finite all the same must not reach the machine.
  auto numbers = [&](const std::string& text) {
    std::vector<double> v = Numbers(text);
    for (double d : v)
      if (!std::isfinite(d))
        Fail(line, "the interpreter gave " + name + " a number that is not finite");
    return v;
  };
  if (command == Canonical::kComment) {
    const std::string c = Quoted(args);
    if (c == kBegin) inBody_ = true;
    if (c == kEnd) sawEnd_ = true;
    return;
  }
  if (command == Canonical::kMessage) {
    const std::string m = Quoted(args);
    if (m.rfind(kState, 0) == 0) {
      const std::vector<double> v = Numbers(m.substr(std::strlen(kState)));
      if (v.size() >= 7) {
        modal_.motion = TruncToInt32(v[0]);
        modal_.incremental = v[1] != 0;
        modal_.feed = v[2];
        modal_.rpm = v[3];
        modal_.tool = TruncToInt32(v[4]);
        modal_.ccomp = TruncToInt32(v[5]);
        modal_.inverseTime = v[6] != 0;
        haveModal_ = true;
      }
    } else if (m.rfind(kGlobal, 0) == 0) {
      std::istringstream in(m.substr(std::strlen(kGlobal)));
      std::string global;
      double value = 0;
      if (in >> global >> value) {
        bool found = false;
        for (auto& [n, v] : globalValues_)
          if (n == global) v = value, found = true;
        if (!found) globalValues_.emplace_back(global, value);
      }
    } else if (m.rfind("qmx7k-sim warn ", 0) == 0) {
      const char* rest = m.c_str() + std::strlen("qmx7k-sim warn ");
      char* end = nullptr;
      const long at = std::strtol(rest, &end, 10);
      Action& a = action(ActionKind::kMessage);
      a.loc.line = static_cast<int>(at);
      a.text = std::string("warning: ") + (end && *end == ' ' ? end + 1 : end);
    } else if (inBody_) {
      action(ActionKind::kMessage).text = m;
    }
    return;
  }
  if (command == Canonical::kUseLengthUnits) {
    inches_ = args.find("INCHES") != std::string::npos;
    return;
  }
  if (command == Canonical::kSelectPlane) {
    plane_ = args.find("XZ") != std::string::npos   ? 18
             : args.find("YZ") != std::string::npos ? 19
                                                    : 17;
    return;
  }
  if (command == Canonical::kSetG5xOffset || command == Canonical::kSetG92Offset ||
      command == Canonical::kUseToolLengthOffset) {
    std::vector<double> v = numbers(args);
    if (command == Canonical::kSetG5xOffset && !v.empty())
      v.erase(v.begin());  // the system's number
    std::array<double, 6>& o = command == Canonical::kSetG5xOffset   ? g5x_
                               : command == Canonical::kSetG92Offset ? g92_
                                                                     : tlo_;
    for (int i = 0; i < 6; ++i)
      o[i] = i < static_cast<int>(v.size()) ? v[i] * (i < 3 ? Factor() : 1.0) : 0.0;
    for (int i = 0; i < 6; ++i) offset_[i] = g5x_[i] + g92_[i] + tlo_[i];
    return;
  }
  if (command == Canonical::kSetFeedRate) {
    const std::vector<double> v = numbers(args);
    if (!v.empty()) feed_ = v[0];
    return;
  }
  if (command == Canonical::kSetMotionControlMode) {
    exactStop_ = args.find("CONTINUOUS") == std::string::npos;
    pathMode_ = args.find("EXACT_STOP") != std::string::npos   ? 611
                : args.find("CONTINUOUS") != std::string::npos ? 64
                                                               : 61;
    return;
  }
  if (command == Canonical::kSetSpindleSpeed) {
    const std::vector<double> v = numbers(args);
    if (v.size() < 2) return;
    if (v[1] > limits_.maxRpm)
      Fail(line, "S " + Short(v[1]) + " is out of range: the spindle turns 0 to " +
                     Short(limits_.maxRpm) + " rpm");
    const bool changed = v[1] != rpm_;
    rpm_ = v[1];
    if (inBody_ && spindleOn_ && changed) action(ActionKind::kSpindleSpeed).rpm = rpm_;
    return;
  }
  if (!inBody_) {
    // The preamble's moves only put the interpreter where the machine is.
    if (command == Canonical::kStraightTraverse || command == Canonical::kStraightFeed) {
      const std::vector<double> v = numbers(args);
      for (int i = 0; i < 6 && i < static_cast<int>(v.size()); ++i) prog_[i] = v[i];
    }
    return;
  }
  if (command == Canonical::kStraightTraverse || command == Canonical::kStraightFeed ||
      command == Canonical::kStraightProbe) {
    const std::vector<double> v = numbers(args);
    std::array<double, 6> p = prog_;
    for (int i = 0; i < 6 && i < static_cast<int>(v.size()); ++i) p[i] = v[i];
    Motion(line, p, command == Canonical::kStraightTraverse,
           command == Canonical::kStraightProbe ? ActionKind::kProbe : ActionKind::kMove, out);
  } else if (command == Canonical::kArcFeed) {
    Arc(line, numbers(args), out);
  } else if (command == Canonical::kDwell) {
    const std::vector<double> v = numbers(args);
    const double s = v.empty() ? 0 : v[0];
    action(ActionKind::kDwell).seconds = limits_.dwellInMilliseconds ? s * 1000 : s;
  } else if (command == Canonical::kStartSpindleClockwise ||
             command == Canonical::kStartSpindleCounterclockwise) {
    if (command == Canonical::kStartSpindleCounterclockwise)
      action(ActionKind::kMessage).text =
          "warning: M4: the card turns the spindle one way only; it runs as M3";
    if (rpm_ > 0 || !spindleOn_) {
      action(spindleOn_ ? ActionKind::kSpindleSpeed : ActionKind::kSpindleOn).rpm = rpm_;
      spindleOn_ = true;
    }
  } else if (command == Canonical::kStopSpindleTurning) {
    if (spindleOn_) action(ActionKind::kSpindleOff);
    spindleOn_ = false;
  } else if (command == Canonical::kFloodOn || command == Canonical::kMistOn ||
             command == Canonical::kFloodOff || command == Canonical::kMistOff) {
    // Flood and mist share the machine's one coolant output.
    const bool was = flood_ || mist_;
    (name[0] == 'F' ? flood_ : mist_) = name.ends_with("_ON");
    if (was != (flood_ || mist_))
      action(flood_ || mist_ ? ActionKind::kCoolantOn : ActionKind::kCoolantOff);
  } else if (command == Canonical::kChangeTool) {
    const std::vector<double> v = numbers(args);
    // The interpreter names the tool by its entry in the tool table.
    const int entry = v.empty() ? 0 : TruncToInt32(v[0]);
    action(ActionKind::kToolChange).tool =
        entry >= 1 && static_cast<size_t>(entry) <= toolTable_.size()
            ? toolTable_[static_cast<size_t>(entry) - 1]
            : entry;
  } else if (command == Canonical::kProgramStop || command == Canonical::kOptionalProgramStop) {
    action(ActionKind::kPause).text = command == Canonical::kProgramStop ? "M0" : "M1";
  } else if (command == Canonical::kProgramEnd) {
    action(ActionKind::kEnd);
    ended_ = true;
  }
}

void NgcReader::Motion(int line, const std::array<double, 6>& prog, bool rapid, ActionKind kind,
                       std::vector<Action>& out) {
  for (int i = 4; i < 6; ++i)
    if (std::fabs(prog[i] - prog_[i]) > 1e-9)
      Fail(line, std::string("the machine has no ") + (i == 4 ? 'B' : 'C') +
                     " axis (it has X, Y, Z and A)");
  const std::array<double, kAxes> target = ToMachine(prog);
  for (int i = 0; i < kAxes; ++i) {
    if (!limits_.enabled[i] && std::fabs(target[i] - machine_[i]) > 1e-9)
      Fail(line, std::string("the machine's ") + kAxisLetters[i] + " axis is disabled");
    if (std::fabs(target[i] * limits_.stepsPerUnit[i]) > kMaxTargetSteps)
      Fail(line, std::string(1, kAxisLetters[i]) + " " + Num(target[i]) +
                     " is out of range: beyond the card's counters (" +
                     Num(kMaxTargetSteps / limits_.stepsPerUnit[i]) + " units from 0)");
  }
  if (kind == ActionKind::kProbe) {
    if (!limits_.hasProbe) Fail(line, "G31: the machine has no probe");
    if (std::fabs(prog[3] - prog_[3]) > 1e-9) Fail(line, "G31 probes with X, Y and Z only");
  }
  Action a;
  a.kind = kind;
  a.loc = {line, 0};
  a.rapid = rapid;
  a.exactStop = exactStop_;
  a.target = target;
  std::copy_n(offset_.begin(), kAxes, a.workOffset.begin());
  a.feed = feed_ * Factor() / 60.0;
  a.rotaryFeed = feed_ / 60.0;
  out.push_back(a);
  prog_ = prog;
  machine_ = target;
}

void NgcReader::Arc(int line, const std::vector<double>& v, std::vector<Action>& out) {
  if (v.size() < 6) Fail(line, "the interpreter gave an arc without its end");
  // The plane's first and second axis and the axis of a helix; the
  // canonical arc names them in this order.
  const int p1 = plane_ == 18 ? 2 : plane_ == 19 ? 1 : 0;
  const int p2 = plane_ == 18 ? 0 : plane_ == 19 ? 2 : 1;
  const int ax = plane_ == 18 ? 1 : plane_ == 19 ? 0 : 2;
  const std::array<double, 6> start = prog_;
  std::array<double, 6> end = prog_;
  end[p1] = v[0];
  end[p2] = v[1];
  end[ax] = v[5];
  for (int i = 3; i < 6; ++i)
    if (static_cast<int>(v.size()) > i + 3) end[i] = v[i + 3];
  const double c1 = v[2], c2 = v[3];
  // In whole turns, as a double: any finite count, however absurd, is
  // refused below by its chords, not wrapped on the way.
  const double turns = std::round(v[4]);
  const double r0 = std::hypot(start[p1] - c1, start[p2] - c2);
  const double r1 = std::hypot(end[p1] - c1, end[p2] - c2);
  const double a0 = std::atan2(start[p2] - c2, start[p1] - c1);
  const double a1 = std::atan2(end[p2] - c2, end[p1] - c1);
  constexpr double kTwoPi = 2 * std::numbers::pi;
  double sweep = a1 - a0;
  if (turns > 0) {
    while (sweep <= 1e-12) sweep += kTwoPi;
    sweep += (turns - 1) * kTwoPi;
  } else {
    while (sweep >= -1e-12) sweep -= kTwoPi;
    sweep -= (-turns - 1) * kTwoPi;
  }
  const double tol = limits_.chordTolerance / Factor();
  const double r = std::max(r0, r1);
  int n = 1;
  if (r > tol) {
    const double step = 2 * std::acos(1 - tol / r);
    const double chords = std::ceil(std::fabs(sweep) / step);
    // Far more than any arc needs: its moves would fill the memory before
    // the machine moved.
    if (!(chords <= kMaxArcChords))
      Fail(line, "the arc would take " + Short(chords) + " chords, more than " +
                     Short(kMaxArcChords) + ": too many turns (P), or chord_tolerance too fine");
    n = std::max(1, TruncToInt32(chords));
  }
  const bool stop = exactStop_;
  for (int k = 1; k <= n; ++k) {
    const double f = static_cast<double>(k) / n;
    std::array<double, 6> p = end;
    if (k < n) {
      const double a = a0 + sweep * f, rr = r0 + (r1 - r0) * f;
      p[p1] = c1 + rr * std::cos(a);
      p[p2] = c2 + rr * std::sin(a);
      p[ax] = start[ax] + (end[ax] - start[ax]) * f;
      for (int i = 3; i < 6; ++i) p[i] = start[i] + (end[i] - start[i]) * f;
    }
    // The chords of one arc are one path: only its end may stop.
    exactStop_ = k == n && stop;
    Motion(line, p, false, ActionKind::kMove, out);
  }
  exactStop_ = stop;
}

}  // namespace qmx::tool
