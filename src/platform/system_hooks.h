// Hooks through which a test host can stand in for the system clock.
//
// A host program that exports QmxSystemHooks (C linkage) takes over the
// periodic timer, the tick count and sleeping, so that the plug-in loaded
// through its real path runs in simulated time. A real host exports no such
// symbol and the OS services are used.
#pragma once

#include <cstdint>

extern "C" {

struct QmxSystemHookTable {
  uint32_t version;  // kQmxSystemHooksVersion
  uint32_t (*startPeriodicTimer)(uint32_t periodMs, void (*callback)(uint32_t, void*),
                                 void* context);
  void (*killTimer)(uint32_t timerId);
  uint32_t (*tickCount)(void);
  void (*sleep)(uint32_t ms);
  // The host's menu bar, which a test host keeps itself; may be null.
  void (*appendMenuItem)(uint32_t windowHandle, int position, int32_t commandId, const char* text);
};

typedef const QmxSystemHookTable* (*QmxSystemHooksFn)(void);
}

inline constexpr uint32_t kQmxSystemHooksVersion = 1;
inline constexpr char kQmxSystemHooksSymbol[] = "QmxSystemHooks";
