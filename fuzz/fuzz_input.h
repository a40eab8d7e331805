// The fuzz targets' shared pieces: a reader that takes typed values off
// the front of a fuzzer's input (zeros once it runs out, so every input is
// a whole script), and the check that turns a broken invariant into a
// crash the fuzzer keeps (or a failure in the corpus replay test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qmx::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Remaining() const { return size_ - pos_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  // Up to `n` bytes; fewer at the end of the input.
  std::string Bytes(size_t n) {
    const size_t k = n < Remaining() ? n : Remaining();
    std::string s(reinterpret_cast<const char*>(data_ + pos_), k);
    pos_ += k;
    return s;
  }
  std::string Rest() { return Bytes(Remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Thrown, never caught by the targets: libFuzzer reports it as a crash.
struct InvariantBroken : std::logic_error {
  using std::logic_error::logic_error;
};

#define QMX_FUZZ_CHECK(cond)                                                                      \
  do {                                                                                            \
    if (!(cond))                                                                                  \
      throw ::qmx::fuzz::InvariantBroken(std::string(__FILE__) + ":" + std::to_string(__LINE__) + \
                                         ": " + #cond);                                           \
  } while (0)

}  // namespace qmx::fuzz
