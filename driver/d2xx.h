// The D2XX calls the plug-in uses, with the signatures and statuses of the
// driver's own library, so that libqmx_d2xx.so can stand where libftd2xx.so
// stands. Our own declarations, from the driver's documented interface.
#pragma once

#include <cstdint>

#if defined(__ELF__)
#define QMX_D2XX_API __attribute__((visibility("default")))
#else
#define QMX_D2XX_API
#endif

namespace qmx::d2xx {

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidHandle = 1;
inline constexpr uint32_t kDeviceNotFound = 2;
inline constexpr uint32_t kDeviceNotOpened = 3;
inline constexpr uint32_t kIoError = 4;
inline constexpr uint32_t kInsufficientResources = 5;
inline constexpr uint32_t kInvalidParameter = 6;

inline constexpr uint32_t kOpenBySerialNumber = 1;
inline constexpr uint32_t kOpenByDescription = 2;

inline constexpr uint32_t kPurgeRx = 1;  // the bytes waiting for FT_Read
inline constexpr uint32_t kPurgeTx = 2;  // the bytes not yet sent to the device

}  // namespace qmx::d2xx

extern "C" {
QMX_D2XX_API uint32_t FT_OpenEx(void* arg, uint32_t flags, void** handle);
QMX_D2XX_API uint32_t FT_CyclePort(void* handle);
QMX_D2XX_API uint32_t FT_SetLatencyTimer(void* handle, uint8_t ms);
QMX_D2XX_API uint32_t FT_Write(void* handle, void* bytes, uint32_t length, uint32_t* written);
QMX_D2XX_API uint32_t FT_Read(void* handle, void* bytes, uint32_t length, uint32_t* read);
QMX_D2XX_API uint32_t FT_GetStatus(void* handle, uint32_t* rxWaiting, uint32_t* txWaiting,
                                   uint32_t* events);
QMX_D2XX_API uint32_t FT_Purge(void* handle, uint32_t mask);
QMX_D2XX_API uint32_t FT_Close(void* handle);
}
