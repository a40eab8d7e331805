#include "testhost/win32/import_slots_win32.h"

#include <cstring>
#include <stdexcept>

namespace qmx::testhost {

namespace {
void WriteSlot(ULONG_PTR* slot, void* value) {
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old))
    throw std::runtime_error("cannot write the plug-in's import table");
  *slot = reinterpret_cast<ULONG_PTR>(value);
  VirtualProtect(slot, sizeof *slot, old, &old);
}
}  // namespace

void* RouteImport(HMODULE module, const char* dll, const char* name, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || nt->Signature != IMAGE_NT_SIGNATURE)
    throw std::runtime_error("the plug-in module has no PE headers");
  // The linker may give one DLL more than one descriptor: all are routed.
  void* original = nullptr;
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       dir.VirtualAddress && d->Name; ++d) {
    // Names come from the lookup table; the address table holds addresses.
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0 ||
        !d->OriginalFirstThunk)
      continue;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
      if (!original) original = reinterpret_cast<void*>(slots->u1.Function);
      WriteSlot(&slots->u1.Function, replacement);
    }
  }
  return original;
}

}  // namespace qmx::testhost
