// The pump: a thread of the reader's own that reads the running stretch's
// canonical output and makes its actions ahead of Next, handing them over
// in chunks so that the caller's thread takes a lock once per chunk. The
// pump owns the output buffer (output_) and, while it runs, the canonical
// reader (canon_); the hand-over's fields are under hand_.lock; the
// caller's thread touches running_ only to Kill it, to end the pump's wait.
// After a probe the pump waits for the caller's next Next, since the
// caller answers a probe with SetPosition and SetProbeResult.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ngc_front.h"
#include "stretch_text.h"

namespace qmx::tool {

using namespace ngc_detail;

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
        if (a.kind != ActionKind::kMessage) output_.moved = chunk.work = true;
        chunk.actions.push_back(std::move(a));
      }
      chunk.ends.push_back(chunk.actions.size());
      if (probe || chunk.ends.size() >= kChunkResults || chunk.actions.size() >= kChunkActions ||
          hand_.starving.load(std::memory_order_relaxed)) {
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
  std::unique_lock lock(hand_.lock);
  hand_.pumperWaiting = true;
  hand_.cv.wait(lock, [&] { return hand_.stop || hand_.ready.size() < kChunksReady; });
  if (!hand_.stop) {
    hand_.workAhead += chunk.work;
    hand_.ready.push_back(std::move(chunk));
    if (hand_.takerWaiting) hand_.cv.notify_all();
    hand_.paused = pause;
    hand_.cv.wait(lock, [&] { return hand_.stop || !hand_.paused; });
  }
  hand_.pumperWaiting = false;
  // While the caller still has work to do, the interpreter is not idle.
  if (hand_.workAhead > 0) output_.moved = true;
  if (hand_.stop) return false;
  if (hand_.spare.empty()) {
    chunk = Chunk{};
  } else {
    chunk = std::move(hand_.spare.back());
    hand_.spare.pop_back();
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
      if (!out.empty()) place_.handedLine = out.back().loc.line;
      return true;
    }
    if (taken_.last) {
      pump_.join();
      const std::exception_ptr error = taken_.error;
      taken_ = Chunk{};
      takenNext_ = 0;
      if (error) {
        place_.failure = error;
        std::rethrow_exception(error);
      }
      return false;
    }
    std::unique_lock lock(hand_.lock);
    if (!taken_.ends.empty()) {
      hand_.workAhead -= taken_.work;
      taken_.actions.clear();
      taken_.ends.clear();
      taken_.work = false;
      hand_.spare.push_back(std::move(taken_));
    }
    // Taken everything up to the probe, and asked for more: the caller
    // has answered it.
    if (hand_.paused && hand_.ready.empty()) {
      hand_.paused = false;
      hand_.cv.notify_all();
    }
    hand_.takerWaiting = true;
    hand_.starving.store(hand_.ready.empty(), std::memory_order_relaxed);
    if (!options_.interrupted) {
      hand_.cv.wait(lock, [&] { return !hand_.ready.empty(); });
    } else {
      // A signal's handler cannot wake a condition variable: the flag is
      // looked at before each wait and as it times out.
      while (hand_.ready.empty()) {
        if (*options_.interrupted) {
          hand_.takerWaiting = false;
          hand_.starving.store(false, std::memory_order_relaxed);
          Fail(place_.handedLine > 0 ? place_.handedLine : place_.line,
               "interrupted while the interpreter worked on the job, after this line");
        }
        hand_.cv.wait_for(lock, std::chrono::milliseconds(50),
                          [&] { return !hand_.ready.empty(); });
      }
    }
    hand_.takerWaiting = false;
    hand_.starving.store(false, std::memory_order_relaxed);
    taken_ = std::move(hand_.ready.front());
    hand_.ready.pop_front();
    takenNext_ = 0;
    // A pump kept waiting by full chunks is woken once two have gone, not
    // for every one: each wake is a system call on this thread.
    if (hand_.pumperWaiting && hand_.ready.size() + 1 < kChunksReady) hand_.cv.notify_all();
  }
}

void NgcReader::StopPump() {
  if (!pump_.joinable()) return;
  {
    std::lock_guard lock(hand_.lock);
    hand_.stop = true;
  }
  hand_.cv.notify_all();
  // Its output's end unblocks a pump waiting for rs274.
  running_.process.Kill();
  pump_.join();
}

bool NgcReader::ReadLine(std::string_view& line) {
  constexpr size_t kRead = 1 << 16;
  for (;;) {
    if (const void* nl = output_.end > output_.at ? std::memchr(output_.buf.data() + output_.at,
                                                                '\n', output_.end - output_.at)
                                                  : nullptr) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - output_.buf.data());
      line = std::string_view(output_.buf.data() + output_.at, end - output_.at);
      output_.at = end + 1;
      return true;
    }
    if (output_.ended) {
      if (output_.at == output_.end) return false;
      line = std::string_view(output_.buf.data() + output_.at, output_.end - output_.at);
      output_.at = output_.end;
      return true;
    }
    if (output_.at > 0) {
      std::memmove(output_.buf.data(), output_.buf.data() + output_.at, output_.end - output_.at);
      output_.end -= output_.at;
      output_.at = 0;
    }
    if (output_.buf.size() < output_.end + kRead) output_.buf.resize(output_.end + kRead);
    // Waits for rs274 no longer than the stretch may go without motion.
    const auto now = std::chrono::steady_clock::now();
    if (output_.moved) {
      output_.moved = false;
      output_.motionDeadline =
          now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(options_.noMotionSeconds));
    }
    if (now >= output_.motionDeadline) {
      running_.process.Kill();
      Fail(preload_.empty() ? output_.heardLine : LastLineUnbuffered(),
           "the interpreter gave the machine nothing to do for " + Short(options_.noMotionSeconds) +
               " s after this line (a loop without end?), and was stopped");
    }
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(output_.motionDeadline - now).count();
    pollfd p{running_.out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait, 60000)));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("cannot wait for rs274's output");
    if (ready <= 0) continue;
    const ssize_t n = ::read(running_.out.get(), output_.buf.data() + output_.end, kRead);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_.ended = true;
      continue;
    }
    output_.end += static_cast<size_t>(n);
  }
}

int NgcReader::LastLineUnbuffered() {
  Rs274 again;
  try {
    again = Spawn(false, false);
  } catch (const std::runtime_error&) {
    return output_.heardLine;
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
  int line = output_.heardLine;
  bool inBody = false;
  std::string pending;
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    pollfd p{again.out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(again.out.get(), chunk, sizeof chunk);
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
  return line;  // `again` is killed and reaped on the way out
}

bool NgcReader::ReadCanon(std::vector<Action>& out) {
  std::string_view text;
  while (ReadLine(text)) {
    CanonLine c;
    if (!ParseCanonLine(text, c)) continue;
    const int line = c.line == 0 ? place_.line : c.line;
    if (canon_.state().inBody) output_.heardLine = line;
    canon_.Canon(line, std::string(c.name), std::string(c.args), out);
    if (!out.empty()) return true;
  }
  return false;
}

}  // namespace qmx::tool
