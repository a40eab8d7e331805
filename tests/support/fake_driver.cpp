// The scripted driver's functions.
#include "support/fake_driver.h"

#include <algorithm>

namespace qmx::test {

namespace {
FakeDriver g_fake;
int g_handle;

uint32_t QMX_DRIVER_CALL OpenEx(void*, uint32_t, link::FtHandle* handle) {
  ++g_fake.opens;
  uint32_t r = 0;
  if (!g_fake.openResults.empty()) {
    r = g_fake.openResults.front();
    g_fake.openResults.pop_front();
  }
  if (r == 0) *handle = &g_handle;
  return r;
}
uint32_t QMX_DRIVER_CALL CyclePort(link::FtHandle) {
  ++g_fake.cycles;
  return 0;
}
uint32_t QMX_DRIVER_CALL SetLatency(link::FtHandle, uint8_t ms) {
  ++g_fake.latencySets;
  g_fake.latency = ms;
  return 0;
}
uint32_t QMX_DRIVER_CALL Write(link::FtHandle, void* bytes, uint32_t length, uint32_t* written) {
  if (g_fake.writeStatus) return g_fake.writeStatus;
  auto* b = static_cast<uint8_t*>(bytes);
  g_fake.writes.emplace_back(b, b + length);
  *written = length;
  if (!g_fake.shortWrites.empty()) {
    *written = std::min(length, g_fake.shortWrites.front());
    g_fake.shortWrites.pop_front();
  }
  return 0;
}
uint32_t QMX_DRIVER_CALL Read(link::FtHandle, void* bytes, uint32_t length, uint32_t* got) {
  ++g_fake.reads;
  if (g_fake.readStatus) return g_fake.readStatus;
  uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(g_fake.rxBytes.size()));
  if (!g_fake.readCounts.empty()) {
    n = std::min(n, g_fake.readCounts.front());
    g_fake.readCounts.pop_front();
  }
  auto* b = static_cast<uint8_t*>(bytes);
  for (uint32_t i = 0; i < n; ++i) {
    b[i] = g_fake.rxBytes.front();
    g_fake.rxBytes.pop_front();
  }
  *got = n;
  return 0;
}
uint32_t QMX_DRIVER_CALL GetStatus(link::FtHandle, uint32_t* rx, uint32_t* tx, uint32_t* ev) {
  if (g_fake.statusResult) return g_fake.statusResult;
  *rx = g_fake.rxWaiting ? g_fake.rxWaiting : static_cast<uint32_t>(g_fake.rxBytes.size());
  *tx = 0;
  *ev = 0;
  return 0;
}
uint32_t QMX_DRIVER_CALL Purge(link::FtHandle, uint32_t) {
  ++g_fake.purges;
  g_fake.rxBytes.clear();
  return 0;
}
uint32_t QMX_DRIVER_CALL Close(link::FtHandle) {
  ++g_fake.closes;
  return 0;
}
}  // namespace

size_t FakeDriver::CountWrites(uint8_t tag) const {
  return std::count_if(writes.begin(), writes.end(),
                       [tag](const auto& w) { return !w.empty() && w[0] == tag; });
}

void FakeDriver::QueueFrame(const uint8_t* frame, size_t n) {
  rxBytes.insert(rxBytes.end(), frame, frame + n);
}

FakeDriver& Fake() {
  return g_fake;
}

link::DriverApi FakeDriverApi() {
  link::DriverApi api;
  api.openEx = OpenEx;
  api.cyclePort = CyclePort;
  api.setLatencyTimer = SetLatency;
  api.write = Write;
  api.read = Read;
  api.getStatus = GetStatus;
  api.purge = Purge;
  api.close = Close;
  return api;
}

}  // namespace qmx::test
