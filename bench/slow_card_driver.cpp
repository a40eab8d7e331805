// The card driver of entry_latency_bench: the simulated card and mill of
// sim/, run on the real clock, behind the driver's functions, where every
// write of a motion packet first blocks for a set time (80 ms unless told),
// as a real card's driver does while the card's FIFO is full.
//
// Built as libftd2xx.so in a folder of its own, which the benchmark's
// DT_RPATH names, so the plug-in's dlopen("libftd2xx.so") finds it. It holds
// its own copy of the simulated world: nothing else in the process links
// the simulator.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "link/driver.h"
#include "link/protocol.h"
#include "world.h"

using qmx::link::FtHandle;
using qmx::link::FtStatus;

namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point g_loaded = Clock::now();
std::atomic<uint32_t> g_blockMs{80};
std::atomic<uint64_t> g_blockedWrites{0};

// The world locked, its clock first brought up to the real time since the
// library was loaded, so the card plays its FIFO in real time. (The card
// still moves its clock on by itself when a write meets a full FIFO.)
qmx::sim::World::Access Locked() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - g_loaded).count();
  qmx::sim::World::Access world = qmx::sim::TheWorld().Lock();
  world.AdvanceToUs(static_cast<uint64_t>(us));
  return world;
}

// Motion records, not the stop packet (12 bytes, but no record header).
bool IsMotionPacket(const void* bytes, uint32_t length) {
  return bytes != nullptr && length >= qmx::link::kRecordSize &&
         static_cast<const uint8_t*>(bytes)[0] == qmx::link::tag::kRecordHeader;
}

}  // namespace

extern "C" {

// For the benchmark, which finds this library with dlopen(RTLD_NOLOAD):
// how long a motion packet's write blocks, and how many writes blocked.
QMX_SIM_API void EntryLatencyDriverSetBlockMs(uint32_t ms) {
  g_blockMs.store(ms, std::memory_order_relaxed);
}
QMX_SIM_API uint64_t EntryLatencyDriverBlockedWrites() {
  return g_blockedWrites.load(std::memory_order_relaxed);
}

QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_OpenEx(void* arg, uint32_t flags, FtHandle* handle) {
  return Locked().card().OpenEx(arg, flags, handle);
}

QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_CyclePort(FtHandle handle) {
  return Locked().card().CyclePort(handle);
}

QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_ResetPort(FtHandle handle) {
  return Locked().card().ResetPort(handle);
}

QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_SetLatencyTimer(FtHandle handle, uint8_t ms) {
  return Locked().card().SetLatencyTimer(handle, ms);
}

// The block comes before the world is locked: only the caller waits, as
// with a real driver, and other driver calls go on meanwhile.
QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_Write(FtHandle handle, void* bytes, uint32_t length,
                                              uint32_t* written) {
  if (IsMotionPacket(bytes, length)) {
    const auto until =
        Clock::now() + std::chrono::milliseconds(g_blockMs.load(std::memory_order_relaxed));
    std::this_thread::sleep_until(until);
    g_blockedWrites.fetch_add(1, std::memory_order_relaxed);
  }
  return Locked().card().Write(handle, bytes, length, written);
}

QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_Read(FtHandle handle, void* bytes, uint32_t length,
                                             uint32_t* read) {
  return Locked().card().Read(handle, bytes, length, read);
}

QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_GetStatus(FtHandle handle, uint32_t* rxWaiting,
                                                  uint32_t* txWaiting, uint32_t* events) {
  return Locked().card().GetStatus(handle, rxWaiting, txWaiting, events);
}

QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_Purge(FtHandle handle, uint32_t mask) {
  return Locked().card().Purge(handle, mask);
}

QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_Close(FtHandle handle) {
  return Locked().card().Close(handle);
}

}  // extern "C"
