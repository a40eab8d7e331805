// CSV rows formatted by hand, straight into a buffer that is written when
// full: a trace of an hour of machining has close to a million of them.
#include "trace.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "async_signals.h"
#include "fixed_format.h"

namespace qmx::tool {

namespace {

constexpr const char* kAxisNames[kAxes] = {"x", "y", "z", "a"};

// Each number gets the 64 characters the row had for it when to_chars
// wrote it into a buffer of that size; a value that needs more is left out.
constexpr size_t kNumberRoom = 64;
constexpr size_t kFixedFields = 3 * kAxes + 1;
// Rows are gathered into this much and written together.
constexpr size_t kBufferSize = size_t{1} << 16;
// The row from the pins on: separators, 32 pins, 3 + 1 bytes, 2 counts.
constexpr size_t kTailRoom = 6 + 32 + 8 + 2 * 24;
static_assert(kTailRoom <= CsvTrace::kTailKept && CsvTrace::kNumberKept <= kNumberRoom);
// Everything in a row but the sequence's name: the numbers, two integers,
// the pins, the output and direction bytes, the spindle, the separators;
// and past its end what a whole kept text copied there may cover.
constexpr size_t kRowRoom =
    kFixedFields * kNumberRoom + 2 * 24 + 32 + 6 + 2 + 3 + 24 + CsvTrace::kTailKept;

template <int Decimals>
char* PutFixed(char* p, double v) {
  return FormatFixed<Decimals>(p, p + kNumberRoom, v);
}

// Four input pins, the lowest first.
constexpr char kNibbles[16][4] = {
    {'0', '0', '0', '0'}, {'1', '0', '0', '0'}, {'0', '1', '0', '0'}, {'1', '1', '0', '0'},
    {'0', '0', '1', '0'}, {'1', '0', '1', '0'}, {'0', '1', '1', '0'}, {'1', '1', '1', '0'},
    {'0', '0', '0', '1'}, {'1', '0', '0', '1'}, {'0', '1', '0', '1'}, {'1', '1', '0', '1'},
    {'0', '0', '1', '1'}, {'1', '0', '1', '1'}, {'0', '1', '1', '1'}, {'1', '1', '1', '1'}};

char* PutInt(char* p, uint64_t v) {
  return std::to_chars(p, p + 24, v).ptr;
}

char* PutHex(char* p, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int d = digits - 1; d >= 0; --d) *p++ = kHex[(v >> (4 * d)) & 0xF];
  return p;
}

}  // namespace

CsvTrace::CsvTrace(const std::string& path, bool inches, double everyMs)
    : path_(path), pending_(kBufferSize, '\0'), everyMs_(everyMs) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_)
    throw InputError(FormatSourceError(
        path, {}, std::string("cannot write the trace: ") + std::strerror(errno)));
  const char* linear = inches ? "in" : "mm";
  std::string header = "time_s,line,sequence";
  for (const char* frame : {"host", "machine"})
    for (int i = 0; i < kAxes; ++i)
      header += std::string(",") + kAxisNames[i] + "_" + frame + "_" + (i == 3 ? "deg" : linear);
  for (int i = 0; i < kAxes; ++i)
    header +=
        std::string(",") + kAxisNames[i] + "_machine_velocity_" + (i == 3 ? "deg" : linear) + "_s";
  // The inputs as the report writes them: pin 1 first, a digit a pin.
  header += ",inputs_pins_1_32,outputs,direction,spindle_pwm,fifo\n";
  std::fputs(header.c_str(), file_);
  bytes_ = header.size();
  try {
    const AsyncSignalsBlocked blocked;
    writer_ = std::thread(&CsvTrace::Write, this);
  } catch (...) {
    std::fclose(file_);
    throw;
  }
}

CsvTrace::~CsvTrace() {
  if (!file_) return;
  Flush();
  StopWriter();
  std::fclose(file_);
}

void CsvTrace::OnSample(const Sample& s) {
  if (everyMs_ > 0) {
    const bool changed = s.line != lastLine_ || s.sequence != lastSequence_;
    if (!changed && s.timeMs - lastMs_ < everyMs_ - 1e-6) return;
    lastMs_ = s.timeMs;
    lastLine_ = s.line;
    lastSequence_ = s.sequence;
  }
  const char* const name = SequenceName(s.sequence);
  const size_t sequence = std::strlen(name);
  if (pending_.size() - filled_ < kRowRoom + sequence) {
    Flush();
    if (pending_.size() < kRowRoom + sequence) pending_.resize(kRowRoom + sequence);
  }
  char* const start = pending_.data() + filled_;
  char* p = PutFixed<3>(start, s.timeMs / 1000);
  *p++ = ',';
  if (lineOf_ != s.line) {
    char text[kNumberKept] = {};
    lineOf_ = s.line;
    line_.Keep(text, PutInt(text, static_cast<uint64_t>(std::max(s.line, 0))));
  }
  p = line_.Put(p);
  *p++ = ',';
  p = std::copy_n(name, sequence, p);
  for (int i = 0; i < kAxes; ++i) {
    *p++ = ',';
    p = PutNumber<3>(p, s.commanded[i], numbers_[i]);
  }
  for (int i = 0; i < kAxes; ++i) {
    *p++ = ',';
    p = PutNumber<3>(p, s.position[i], numbers_[kAxes + i]);
  }
  for (int i = 0; i < kAxes; ++i) {
    *p++ = ',';
    p = PutNumber<2>(p, s.velocity[i], numbers_[2 * kAxes + i]);
  }
  // The pins, bytes and counts seldom change from one row to the next.
  const Tail tail{s.inputs, s.outputs, s.direction, s.spindle, s.fifo};
  if (tail_ != tail) {
    char text[kTailKept] = {};
    char* t = text;
    *t++ = ',';
    for (int pin = 0; pin < 32; pin += 4, t += 4)
      std::memcpy(t, kNibbles[(s.inputs >> pin) & 0xF], 4);
    *t++ = ',';
    for (uint8_t b : s.outputs) t = PutHex(t, b, 2);
    *t++ = ',';
    t = PutHex(t, s.direction, 2);
    *t++ = ',';
    t = PutInt(t, s.spindle);
    *t++ = ',';
    t = PutInt(t, s.fifo);
    *t++ = '\n';
    tail_ = tail;
    tailText_.Keep(text, t);
  }
  p = tailText_.Put(p);
  filled_ += static_cast<size_t>(p - start);
  ++rows_;
}

template <size_t N>
char* CsvTrace::Text<N>::Put(char* p) const {
  std::memcpy(p, bytes, N);
  return p + length;
}

// `from` has room for N characters, too.
template <size_t N>
void CsvTrace::Text<N>::Keep(const char* from, const char* to) {
  length = static_cast<uint8_t>(to - from);
  std::memcpy(bytes, from, N);
}

template <int Decimals>
char* CsvTrace::PutNumber(char* p, double v, Number& n) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  if (n.valid && n.bits == bits) return n.text.Put(p);
  char* const end = PutFixed<Decimals>(p, v);
  // A longer text (a huge number) is made every time.
  n.valid = static_cast<size_t>(end - p) <= sizeof n.text.bytes;
  if (n.valid) {
    n.bits = bits;
    n.text.Keep(p, end);
  }
  return end;
}

void CsvTrace::Flush() {
  if (filled_ == 0) return;
  {
    std::unique_lock lock(writeLock_);
    writeCv_.wait(lock, [&] { return writingSize_ == 0; });
    pending_.swap(writing_);
    writingSize_ = filled_;
  }
  bytes_ += filled_;
  writeCv_.notify_all();
  filled_ = 0;
  if (pending_.size() < kBufferSize) pending_.resize(kBufferSize);
}

void CsvTrace::Write() {
  std::unique_lock lock(writeLock_);
  for (;;) {
    writeCv_.wait(lock, [&] { return writingSize_ > 0 || stopWriter_; });
    if (writingSize_ == 0) return;
    // The buffer is the writer's until writingSize_ is 0 again.
    const size_t size = writingSize_;
    lock.unlock();
    // After the first failure (a full disk, say) the rest is not tried.
    if (writeErrno_ == 0 && std::fwrite(writing_.data(), 1, size, file_) != size)
      writeErrno_ = errno != 0 ? errno : EIO;
    lock.lock();
    writingSize_ = 0;
    writeCv_.notify_all();
  }
}

// Once what was handed over is written.
void CsvTrace::StopWriter() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(writeLock_);
    stopWriter_ = true;
  }
  writeCv_.notify_all();
  writer_.join();
}

void CsvTrace::Close() {
  if (!file_) return;
  Flush();
  StopWriter();
  errno = 0;
  const bool failed = std::ferror(file_) != 0 || std::fflush(file_) != 0;
  if (writeErrno_ == 0 && failed) writeErrno_ = errno != 0 ? errno : EIO;
  errno = 0;
  if (std::fclose(file_) != 0 && writeErrno_ == 0) writeErrno_ = errno != 0 ? errno : EIO;
  file_ = nullptr;
  if (writeErrno_ != 0)
    throw OutputError(FormatSourceError(
        path_, {},
        std::string("the trace could not be written in full: ") + std::strerror(writeErrno_)));
}

}  // namespace qmx::tool
