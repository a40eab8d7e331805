// A loaded module's imports, rewritten in its import address table: how
// the Windows test programs stand in for what the plug-in DLL calls from
// the system, with the DLL exactly as it ships.
#pragma once

#include <windows.h>

namespace qmx::testhost {

// Points `module`'s import of `name` from `dll` (any case) at
// `replacement`. Returns what its slot held before, or null when the
// module has no such import. Throws std::runtime_error when the module
// has no PE headers or the slot cannot be written.
void* RouteImport(HMODULE module, const char* dll, const char* name, void* replacement);

// Through the generic function pointer type, which any function pointer
// may be cast to and from.
template <typename Fn>
void* FunctionAddress(Fn* fn) {
  return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace qmx::testhost
