// The progress bar on a terminal: shown on stderr once a run has taken a
// second of wall time, redrawn a few times a second, wiped at the end so
// the report starts on a clean line.
#pragma once

#include <chrono>
#include <cstdio>

namespace qmx::tool {

class ProgressBar {
 public:
  // `totalLines` of the job; nothing is drawn unless `out` is a terminal.
  ProgressBar(int totalLines, std::FILE* out);
  ~ProgressBar() { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(int line, double simMs);
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  int total_;
  std::FILE* out_;
  bool enabled_;
  bool shown_ = false;
  unsigned calls_ = 0;
  Clock::time_point start_, lastDraw_;
  double simStartMs_ = -1;
};

}  // namespace qmx::tool
