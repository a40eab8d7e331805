// The --trace file: one CSV row per slice the card played (and one per
// 4 ms while it played none), or thinned to one per `everyMs` (and every
// change of line or sequence), written as the run goes, so the trace of a
// long job is never held in memory. Positions are named by their frame:
// the host's (commanded) and the machine's (where the axis physically is).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runner.h"

namespace qmx::tool {

class CsvTrace : public SampleSink {
 public:
  // Opens `path` for writing; throws InputError when it cannot.
  CsvTrace(const std::string& path, bool inches, double everyMs = 0);
  ~CsvTrace() override;
  CsvTrace(const CsvTrace&) = delete;
  CsvTrace& operator=(const CsvTrace&) = delete;

  void OnSample(const Sample& s) override;
  // Flushes and closes; throws InputError when the file could not be written.
  void Close();
  uint64_t rows() const { return rows_; }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  void Flush();  // writes the rows gathered

  // An axis's numbers as the row before wrote them: an axis that stands
  // still repeats its text, which is copied instead of made again.
  struct Remembered {
    bool valid = false;
    uint8_t length = 0;
    uint64_t bits = 0;
    char text[24];
  };
  template <int Decimals>
  static char* PutRemembered(char* p, double v, Remembered& r);
  std::array<Remembered, 3 * kAxes> remembered_{};

  std::string pending_;  // rows not yet written, and room for the next
  size_t filled_ = 0;
  uint64_t rows_ = 0;
  double everyMs_ = 0;
  double lastMs_ = -1e300;
  int lastLine_ = -1;
  const char* lastSequence_ = nullptr;
};

}  // namespace qmx::tool
