// What the host's thread hands to the control cycle.
//
// An entry point never waits for a cycle, which may be blocked in a driver
// write: it posts its request to the mailbox and returns, and the next
// cycle applies every waiting request, in the order the host made them,
// before its first step. The host's call thus takes effect in that cycle,
// whatever state it finds then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qmx {

struct Core;

struct Request {
  enum class Kind : uint8_t {
    kSetCallback,  // which = callback slot, function
    kJogOn,        // axis, direction, value = speed
    kJogOff,       // axis
    kHome,         // axis
    kProbe,
    kDwell,  // value = time
    kReset,
    kSpindle,  // axis = notify id
    kMpgMode,  // axis = 1 on, 0 off
  };
  enum class Callback : uint8_t {
    kGetDro,
    kSetDro,
    kGetLed,
    kSetLed,
    kDoButton,
    kCode,
    kMenuRange
  };
  using AnyFunction = void (*)();

  Kind kind = Kind::kReset;
  Callback which = Callback::kGetDro;
  int32_t axis = 0;
  int32_t direction = 0;
  double value = 0.0;
  AnyFunction function = nullptr;
};

// A fixed ring, so that neither side allocates. Its lock is held only
// while a request is copied in or the waiting ones are copied out.
class RequestMailbox {
 public:
  // Far more than a host makes while one cycle is held up; when full the
  // oldest request gives way, since a later one supersedes it.
  static constexpr size_t kCapacity = 256;

  void Post(const Request& r);
  // Moves every waiting request into `out` (room for kCapacity), oldest
  // first; returns how many.
  size_t TakeAll(Request* out);

 private:
  std::mutex mutex_;
  Request ring_[kCapacity];
  size_t head_ = 0;  // oldest
  size_t count_ = 0;
};

// The owner of the cycle state: applies every posted request in order.
void ApplyPostedRequests(Core& core);

}  // namespace qmx
