// The --trace file: one CSV row per slice the card played (and one per
// 4 ms while it played none), or thinned to one per `everyMs` (and every
// change of line or sequence), written as the run goes, so the trace of a
// long job is never held in memory. Positions are named by their frame:
// the host's (commanded) and the machine's (where the axis physically is).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runner.h"

namespace qmx::tool {

class CsvTrace : public SampleSink {
 public:
  // The most characters of a number and of a row's end kept for the next row.
  static constexpr size_t kNumberKept = 24, kTailKept = 96;

  // Opens `path` for writing; throws InputError when it cannot.
  CsvTrace(const std::string& path, bool inches, double everyMs = 0);
  ~CsvTrace() override;
  CsvTrace(const CsvTrace&) = delete;
  CsvTrace& operator=(const CsvTrace&) = delete;

  void OnSample(const Sample& s) override;
  // Flushes and closes; throws OutputError when the file could not be
  // written in full, naming the system's reason.
  void Close();
  uint64_t rows() const { return rows_; }
  uint64_t bytes() const { return bytes_; }  // handed to the file so far

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  void Flush();  // hands the rows gathered to the writer

  // Full buffers are written on a thread of the trace's own while the next
  // one fills: putting an hour's trace into the file cost the kernel about
  // as much as making its rows.
  void Write();
  void StopWriter();
  std::thread writer_;
  std::mutex writeLock_;
  std::condition_variable writeCv_;
  std::string writing_;     // the buffer the writer has
  size_t writingSize_ = 0;  // its bytes; 0 once written
  bool stopWriter_ = false;
  int writeErrno_ = 0;  // the first failed write's; the writer's until it has stopped
  uint64_t bytes_ = 0;

  // Parts of the row before, kept to be copied into the next where they
  // repeat: an axis standing still, the line, the pins and counts. Copied
  // whole, N characters, however long the text: rows have room for it, and
  // what follows overwrites the rest.
  template <size_t N>
  struct Text {
    uint8_t length = 0;
    char bytes[N] = {};
    char* Put(char* p) const;
    void Keep(const char* from, const char* to);
  };
  struct Number {
    bool valid = false;
    uint64_t bits = 0;
    Text<kNumberKept> text;
  };
  template <int Decimals>
  static char* PutNumber(char* p, double v, Number& n);
  std::array<Number, 3 * kAxes> numbers_{};
  std::optional<int> lineOf_;
  Text<kNumberKept> line_;
  struct Tail {
    uint32_t inputs = 0;
    std::array<uint8_t, 3> outputs{};
    uint8_t direction = 0, spindle = 0;
    size_t fifo = 0;
    bool operator==(const Tail&) const = default;
  };
  std::optional<Tail> tail_;
  Text<kTailKept> tailText_;

  std::string pending_;  // rows not yet written, and room for the next
  size_t filled_ = 0;
  uint64_t rows_ = 0;
  double everyMs_ = 0;
  double lastMs_ = -1e300;
  int lastLine_ = -1;
  std::optional<Sequence> lastSequence_;
};

}  // namespace qmx::tool
