// The card driver of entry_latency_bench: the simulator's own driver
// functions (sim/ftd2xx_shim.cpp, built into this library with a world of
// its own) on a world that follows wall time, where every write of a
// motion packet first blocks for a set time (80 ms unless told), as a real
// card's driver does while the card's FIFO is full.
//
// Built as libftd2xx.so in a folder of its own, which the benchmark's
// DT_RPATH names, so the plug-in's dlopen("libftd2xx.so") finds it. Nothing
// else in the process links the simulator.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "link/protocol.h"
#include "world.h"

namespace {

std::atomic<uint32_t> g_blockMs{80};
std::atomic<uint64_t> g_blockedWrites{0};
std::atomic<uint64_t> g_startedWrites{0};

// Called on the writer's thread before the card sees the bytes, outside
// the world's lock: only the caller waits, as with a real driver. Motion
// packets are whole records; no other packet is a multiple of their size.
void BlockMotionPackets(uint32_t length, void*) {
  if (length == 0 || length % qmx::link::kRecordSize != 0) return;
  const uint32_t ms = g_blockMs.load(std::memory_order_relaxed);
  g_startedWrites.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  g_blockedWrites.fetch_add(1, std::memory_order_relaxed);
}

const bool g_installed = [] {
  qmx::sim::WorldConfig config;
  config.followWallClock = true;
  qmx::sim::ResetWorld(config);
  qmx::sim::TheWorld().SetWriteGate(&BlockMotionPackets, nullptr);
  return true;
}();

}  // namespace

extern "C" {

// For the benchmark, which finds this library with dlopen(RTLD_NOLOAD):
// how long a motion packet's write blocks, how many writes blocked, and how
// many began to (the difference is a write blocking now).
QMX_SIM_API void EntryLatencyDriverSetBlockMs(uint32_t ms) {
  g_blockMs.store(ms, std::memory_order_relaxed);
}
QMX_SIM_API uint64_t EntryLatencyDriverBlockedWrites() {
  return g_blockedWrites.load(std::memory_order_relaxed);
}
QMX_SIM_API uint64_t EntryLatencyDriverStartedWrites() {
  return g_startedWrites.load(std::memory_order_relaxed);
}

}  // extern "C"
