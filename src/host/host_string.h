// The host's reference-counted string objects: the hostMessage field and
// the by-value argument of SetProName.
//
// A string object is one pointer to NUL-terminated narrow characters; the
// header lies right before them and names the manager that owns the
// storage. The plug-in never frees or allocates host storage itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qmx::host {

struct HostStringHeader;

// The host's string manager. Only the virtual table layout matters: five
// member functions in this order, called with the platform's member-function
// convention (which is what a C++ virtual call is on both builds).
class IHostStringManager {
 public:
  virtual HostStringHeader* Allocate(int32_t characters, int32_t charSize) = 0;
  virtual void Free(HostStringHeader* header) = 0;
  virtual HostStringHeader* Reallocate(HostStringHeader* header, int32_t characters,
                                       int32_t charSize) = 0;
  virtual HostStringHeader* GetNilString() = 0;
  virtual IHostStringManager* Clone() = 0;

 protected:
  ~IHostStringManager() = default;
};

struct HostStringHeader {
  IHostStringManager* manager;
  int32_t dataLength;
  int32_t allocLength;
  int32_t refs;  // 1 = one owner, more = shared, negative = locked; interlocked
};

// Characters follow the header, which is padded to pointer alignment:
// 16 bytes on 32-bit Windows, 24 on 64-bit Linux.
inline constexpr size_t kHostStringHeaderSize =
    (sizeof(HostStringHeader) + alignof(void*) - 1) / alignof(void*) * alignof(void*);
static_assert(sizeof(void*) != 4 || kHostStringHeaderSize == 16);
static_assert(sizeof(void*) != 8 || kHostStringHeaderSize == 24);

inline HostStringHeader* HeaderOf(char* chars) {
  return reinterpret_cast<HostStringHeader*>(chars - kHostStringHeaderSize);
}
inline char* CharsOf(HostStringHeader* h) {
  return reinterpret_cast<char*>(h) + kHostStringHeaderSize;
}

// Replaces the text of the string object stored at `object` (the address of
// its character pointer). Leaves the string as it was when the manager
// cannot allocate.
void AssignHostString(void* object, std::string_view text);

// Drops one reference of a by-value host string; frees it through its
// manager at zero. Locked and nil strings are left alone.
void ReleaseHostString(char* chars);

}  // namespace qmx::host
