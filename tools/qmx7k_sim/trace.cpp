// CSV rows formatted with to_chars into one reused string: a trace of an
// hour of machining has close to a million of them.
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace qmx::tool {

namespace {

// Index 3 is the rotary axis: the header gives it degrees whichever linear unit is chosen.
constexpr const char* kAxisNames[kAxes] = {"x", "y", "z", "a"};

void PutFixed(std::string& row, double v, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // A value too long for the buffer appends nothing, so its cell stays empty while the caller's
  // commas keep the columns aligned.
  row.append(buf, r.ec == std::errc() ? r.ptr : buf);
}

void PutInt(std::string& row, uint64_t v) {
  char buf[24];
  // The largest uint64_t has 20 digits, so this cannot run out of room.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  row.append(buf, r.ptr);
}

void PutHex(std::string& row, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Highest digit first: 0x2F with two digits gives "2F", and bits above the requested digits are
  // dropped.
  for (int d = digits - 1; d >= 0; --d) row += kHex[(v >> (4 * d)) & 0xF];
}

}  // namespace

CsvTrace::CsvTrace(const std::string& path, bool inches, double everyMs)
    : path_(path), everyMs_(everyMs) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_)
    throw InputError(FormatSourceError(
        path, {}, std::string("cannot write the trace: ") + std::strerror(errno)));
  // Must come before the first write to the stream.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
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
}

CsvTrace::~CsvTrace() {
  if (file_) std::fclose(file_);
}

void CsvTrace::OnSample(const Sample& s) {
  if (everyMs_ > 0) {
    const bool changed = s.line != lastLine_ || s.sequence != lastSequence_;
    // The 1e-6 ms of slack keeps rounding from delaying a row: at 10 ms, a gap of 9.9999999 still
    // counts. A row written for a change restarts the interval too. Sequences are compared by
    // pointer, not by text.
    if (!changed && s.timeMs - lastMs_ < everyMs_ - 1e-6) return;
    lastMs_ = s.timeMs;
    lastLine_ = s.line;
    lastSequence_ = s.sequence;
  }
  std::string& r = row_;
  r.clear();
  PutFixed(r, s.timeMs / 1000, 3);
  r += ',';
  // Without the clamp, a line of -1 would print as 18446744073709551615.
  PutInt(r, static_cast<uint64_t>(std::max(s.line, 0)));
  r += ',';
  r += s.sequence;
  for (double v : s.commanded) r += ',', PutFixed(r, v, 3);
  for (double v : s.position) r += ',', PutFixed(r, v, 3);
  for (double v : s.velocity) r += ',', PutFixed(r, v, 2);
  r += ',';
  // Bit 0 is pin 1, so inputs of 6 begin "0110".
  for (int pin = 0; pin < 32; ++pin) r += (s.inputs >> pin) & 1 ? '1' : '0';
  r += ',';
  for (uint8_t b : s.outputs) PutHex(r, b, 2);
  r += ',';
  PutHex(r, s.direction, 2);
  r += ',';
  PutInt(r, s.spindle);
  r += ',';
  PutInt(r, s.fifo);
  r += '\n';
  std::fwrite(r.data(), 1, r.size(), file_);
  ++rows_;
}

void CsvTrace::Close() {
  if (!file_) return;
  // Read before fclose, which ends the stream and can itself fail while flushing the last rows.
  const bool failed = std::ferror(file_) != 0;
  const bool closeFailed = std::fclose(file_) != 0;
  // Cleared before the throw, so the destructor does not close the file twice.
  file_ = nullptr;
  if (failed || closeFailed)
    throw InputError(FormatSourceError(path_, {}, "the trace could not be written in full"));
}

}  // namespace qmx::tool
