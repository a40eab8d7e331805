// Assignment and release of host string objects, following the host class
// library's copy-on-write rules so the host keeps its own storage management.
#include "host/host_string.h"

#include <atomic>
#include <cstring>

namespace qmx::host {

namespace {
bool IsNil(HostStringHeader* h) {
  return h->manager && h == h->manager->GetNilString();
}

// The host copies and releases its strings on its own thread while a
// cycle assigns the message on the timer's: the count changes with
// interlocked operations, as the host's string library changes it.
std::atomic_ref<int32_t> Refs(HostStringHeader* h) {
  return std::atomic_ref<int32_t>(h->refs);
}

void Release(HostStringHeader* h) {
  if (Refs(h).load() <= 0 || IsNil(h)) return;  // locked or nil
  if (Refs(h).fetch_sub(1) == 1 && h->manager) h->manager->Free(h);
}
}  // namespace

void AssignHostString(void* object, std::string_view text) {
  if (!object) return;
  char* chars = nullptr;
  std::memcpy(&chars, object, sizeof chars);
  if (!chars) return;
  HostStringHeader* old = HeaderOf(chars);
  if (text.size() > static_cast<size_t>(INT32_MAX - 1)) return;
  const auto length = static_cast<int32_t>(text.size());

  HostStringHeader* target = old;
  if (!(Refs(old).load() == 1 && old->allocLength >= length)) {
    if (!old->manager) return;
    target = old->manager->Allocate(length, 1);
    if (!target) return;
  }
  char* dest = CharsOf(target);
  std::memmove(dest, text.data(), text.size());
  dest[length] = '\0';
  target->dataLength = length;
  if (target != old) {
    std::memcpy(object, &dest, sizeof dest);
    Release(old);
  }
}

void ReleaseHostString(char* chars) {
  if (chars) Release(HeaderOf(chars));
}

}  // namespace qmx::host
