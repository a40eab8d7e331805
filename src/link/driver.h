// The card driver's functions, resolved by name from the driver library.
//
// Only the platform layer loads the library; the link code calls through
// this table and never knows which build or which library it talks to.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32) && !defined(_WIN64)
#define QMX_DRIVER_CALL __stdcall
#else
#define QMX_DRIVER_CALL
#endif

namespace qmx::link {

using FtHandle = void*;
using FtStatus = uint32_t;
inline constexpr FtStatus kFtOk = 0;
inline constexpr uint32_t kOpenByDescription = 2;
inline constexpr uint32_t kPurgeReceive = 1;
inline constexpr char kCardDescription[] = "VORTA CNC";

extern "C" {
typedef FtStatus(QMX_DRIVER_CALL* FtOpenExFn)(void* arg, uint32_t flags, FtHandle* handle);
typedef FtStatus(QMX_DRIVER_CALL* FtHandleFn)(FtHandle handle);
typedef FtStatus(QMX_DRIVER_CALL* FtSetLatencyTimerFn)(FtHandle handle, uint8_t ms);
typedef FtStatus(QMX_DRIVER_CALL* FtWriteFn)(FtHandle handle, void* bytes, uint32_t length,
                                             uint32_t* written);
typedef FtStatus(QMX_DRIVER_CALL* FtReadFn)(FtHandle handle, void* bytes, uint32_t length,
                                            uint32_t* read);
typedef FtStatus(QMX_DRIVER_CALL* FtGetStatusFn)(FtHandle handle, uint32_t* rxWaiting,
                                                 uint32_t* txWaiting, uint32_t* events);
typedef FtStatus(QMX_DRIVER_CALL* FtPurgeFn)(FtHandle handle, uint32_t mask);
}

struct DriverApi {
  FtOpenExFn openEx = nullptr;
  FtHandleFn cyclePort = nullptr;  // optional
  FtHandleFn resetPort = nullptr;  // optional
  FtSetLatencyTimerFn setLatencyTimer = nullptr;
  FtWriteFn write = nullptr;
  FtReadFn read = nullptr;
  FtGetStatusFn getStatus = nullptr;
  FtPurgeFn purge = nullptr;
  FtHandleFn close = nullptr;

  bool Complete() const {
    return openEx && setLatencyTimer && write && read && getStatus && purge && close;
  }
};

// Loads the driver library and resolves its functions; the platform
// implements it.
class DriverLoader {
 public:
  // On failure returns false and says why in `error` (plain ASCII).
  virtual bool LoadDriver(DriverApi& api, std::string& error) = 0;

 protected:
  ~DriverLoader() = default;
};

}  // namespace qmx::link
