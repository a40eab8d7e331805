// A scripted card driver for unit tests: records every call and answers
// with whatever the test set up. One instance per process (the driver
// table holds plain function pointers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "link/driver.h"

namespace qmx::test {

struct FakeDriver {
  // Open: results to return in turn (then success).
  std::deque<uint32_t> openResults;
  int opens = 0, cycles = 0, closes = 0, purges = 0, latencySets = 0;
  uint8_t latency = 0;

  // Write: every write's bytes; a status to fail with; counts to report in
  // turn instead of the full length.
  std::vector<std::vector<uint8_t>> writes;
  uint32_t writeStatus = 0;
  std::deque<uint32_t> shortWrites;

  // Status and read.
  uint32_t statusResult = 0;
  uint32_t rxWaiting = 0;
  uint32_t readStatus = 0;
  std::deque<uint8_t> rxBytes;
  std::deque<uint32_t> readCounts;  // counts to deliver in turn, at most what waits
  int reads = 0;

  void Reset() { *this = FakeDriver{}; }
  // Writes whose first byte is `tag`.
  size_t CountWrites(uint8_t tag) const;
  void QueueFrame(const uint8_t* frame, size_t n);
};

FakeDriver& Fake();
link::DriverApi FakeDriverApi();

}  // namespace qmx::test
