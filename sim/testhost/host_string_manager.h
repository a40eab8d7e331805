// A host-side string manager: allocates the reference-counted string
// objects the plug-in writes its messages into, and counts what it does
// so tests can see every allocation freed exactly once.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_string.h"

namespace qmx::testhost {

class HostStringManager final : public host::IHostStringManager {
 public:
  HostStringManager();
  ~HostStringManager();

  host::HostStringHeader* Allocate(int32_t characters, int32_t charSize) override;
  void Free(host::HostStringHeader* header) override;
  host::HostStringHeader* Reallocate(host::HostStringHeader* header, int32_t characters,
                                     int32_t charSize) override;
  host::HostStringHeader* GetNilString() override { return nil_; }
  host::IHostStringManager* Clone() override { return this; }

  // A new string object's characters holding `text`, reference count 1.
  char* Make(const std::string& text);
  int allocations() const { return allocations_; }
  int frees() const { return frees_; }
  void FailAllocations(bool fail) { failAllocations_ = fail; }

 private:
  host::HostStringHeader* nil_;
  int allocations_ = 0;
  int frees_ = 0;
  bool failAllocations_ = false;
};

}  // namespace qmx::testhost
