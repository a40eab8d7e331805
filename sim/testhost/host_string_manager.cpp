// Heap-backed host strings with the header layout the plug-in expects.
#include "testhost/host_string_manager.h"

#include <cstdlib>
#include <cstring>

namespace qmx::testhost {

using host::HostStringHeader;

namespace {
// Zeroed memory gives an empty string with dataLength 0, and the one byte beyond the characters
// keeps the text terminated however much of the room is filled.
HostStringHeader* NewHeader(host::IHostStringManager* m, int32_t characters) {
  void* p = std::calloc(1, host::kHostStringHeaderSize + static_cast<size_t>(characters) + 1);
  auto* h = static_cast<HostStringHeader*>(p);
  if (!h) return nullptr;
  h->manager = m;
  h->allocLength = characters;
  h->refs = 1;
  return h;
}
}  // namespace

// Built with NewHeader rather than Allocate, so the shared empty string never shows in the
// allocation count.
HostStringManager::HostStringManager() : nil_(NewHeader(this, 0)) {
  nil_->refs = -1;
}
HostStringManager::~HostStringManager() {
  std::free(nil_);
}

HostStringHeader* HostStringManager::Allocate(int32_t characters, int32_t charSize) {
  if (failAllocations_ || characters < 0 || charSize != 1) return nullptr;
  ++allocations_;
  return NewHeader(this, characters);
}

void HostStringManager::Free(HostStringHeader* header) {
  // The nil string lives until the destructor; skipping it here also keeps the free count matched
  // to Allocate.
  if (!header || header == nil_) return;
  ++frees_;
  std::free(header);
}

// Always moves to a new block, counting one allocation and, unless given the nil string, one free.
// On failure the old string stays intact and still belongs to the caller.
HostStringHeader* HostStringManager::Reallocate(HostStringHeader* header, int32_t characters,
                                                int32_t charSize) {
  HostStringHeader* fresh = Allocate(characters, charSize);
  if (!fresh) return nullptr;
  // Shrinking cuts the text: 5 characters reallocated to 3 keep the first 3.
  const int32_t keep = header->dataLength < characters ? header->dataLength : characters;
  std::memcpy(host::CharsOf(fresh), host::CharsOf(header), static_cast<size_t>(keep));
  fresh->dataLength = keep;
  Free(header);
  return fresh;
}

// Returns null when Allocate refuses; otherwise the string must go back through Free by its
// header, not this pointer.
char* HostStringManager::Make(const std::string& text) {
  HostStringHeader* h = Allocate(static_cast<int32_t>(text.size()), 1);
  if (!h) return nullptr;
  std::memcpy(host::CharsOf(h), text.data(), text.size());
  h->dataLength = static_cast<int32_t>(text.size());
  return host::CharsOf(h);
}

}  // namespace qmx::testhost
