// Drawing the progress bar: the share of the job's lines carried out, the
// simulated time and how much faster than real time it runs.
#include "progress.h"

#include <unistd.h>

#include <algorithm>

namespace qmx::tool {

namespace {
constexpr auto kShowAfter = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr int kBarWidth = 30;
}  // namespace

ProgressBar::ProgressBar(int totalLines, std::FILE* out)
    : total_(std::max(totalLines, 1)),
      out_(out),
      enabled_(out != nullptr && isatty(fileno(out))),
      start_(Clock::now()),
      lastDraw_(start_) {}

void ProgressBar::Update(int line, double simMs) {
  if (!enabled_) return;
  if (simStartMs_ < 0) simStartMs_ = simMs;
  // Reading the clock costs more than the rest of a step: not every time.
  if (++calls_ % 64 != 0) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < kShowAfter || now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  shown_ = true;
  const double share = std::clamp(static_cast<double>(line) / total_, 0.0, 1.0);
  const int filled = static_cast<int>(share * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = 0;
  const double wall = std::chrono::duration<double>(now - start_).count();
  const double sim = (simMs - simStartMs_) / 1000;
  std::fprintf(out_, "\r[%s] %3.0f%%  line %d/%d  %.1f s simulated  %.0fx real time ", bar,
               share * 100, line, total_, sim, sim / wall);
  std::fflush(out_);
}

void ProgressBar::Finish() {
  if (!shown_) return;
  shown_ = false;
  std::fprintf(out_, "\r%*s\r", 100, "");
  std::fflush(out_);
}

}  // namespace qmx::tool
