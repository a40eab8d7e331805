// The driver library's C functions, as the plug-in resolves them by name,
// each forwarding to the card of the process's one simulated world under
// the world's lock. Nothing here keeps state of its own or blocks on
// anything but that lock, except a write to a world that follows wall
// time, which blocks while the card waits for FIFO room.
#include <cstdint>

#include "link/driver.h"
#include "world.h"

using qmx::link::FtHandle;
using qmx::link::FtStatus;

namespace {
qmx::sim::World::Access Locked() {
  return qmx::sim::TheWorld().Lock();
}
}  // namespace

extern "C" {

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

QMX_SIM_API FtStatus QMX_DRIVER_CALL FT_Write(FtHandle handle, void* bytes, uint32_t length,
                                              uint32_t* written) {
  qmx::sim::TheWorld().PassWriteGate(length);
  const FtStatus status = Locked().card().Write(handle, bytes, length, written);
  qmx::sim::TheWorld().WaitForWallClock();
  return status;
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
