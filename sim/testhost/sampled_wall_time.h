// Wall time of a stretch of work that repeats many times, from a sample of
// its runs: one in four, picked at random, each counted four times. Two
// clock reads around every tick and every play between ticks were a sixth
// of an idle run's time, so timing every run slowed down what was timed.
// Picked at random, not every fourth, so that work with a period of its
// own (a write every so many cycles) is neither missed nor always caught.
#pragma once

#include <chrono>
#include <cstdint>

namespace qmx::testhost {

class SampledWallTime {
 public:
  static constexpr uint64_t kWeight = 4;

  // Whether to time the next run; a run timed is then Add-ed.
  bool Pick() {
    // xorshift32: cheap, and the same picks in every run.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return (state_ & (kWeight - 1)) == 0;
  }
  void Add(std::chrono::steady_clock::duration d) {
    ns_ += kWeight *
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  // The estimate for every run so far, timed or not.
  uint64_t ns() const { return ns_; }

 private:
  uint32_t state_ = 2463534242u;
  uint64_t ns_ = 0;
};

}  // namespace qmx::testhost
