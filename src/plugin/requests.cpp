// The mailbox between the host's thread and the control cycle, and what
// each request does once applied.
#include "plugin/requests.h"

#include "host/host_callbacks.h"
#include "motion/motion.h"
#include "plugin/core.h"
#include "signals/signals.h"

namespace qmx {

void RequestMailbox::Post(const Request& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == kCapacity) {
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  ring_[(head_ + count_) % kCapacity] = r;
  ++count_;
}

size_t RequestMailbox::TakeAll(Request* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = count_;
  for (size_t i = 0; i < n; ++i) out[i] = ring_[(head_ + i) % kCapacity];
  head_ = 0;
  count_ = 0;
  return n;
}

namespace {

template <typename Fn>
Fn As(Request::AnyFunction f) {
  return reinterpret_cast<Fn>(f);
}

void SetCallback(host::HostCallbacks& c, const Request& r) {
  using C = Request::Callback;
  switch (r.which) {
    case C::kGetDro:
      c.getDro = As<host::GetDroFn>(r.function);
      break;
    case C::kSetDro:
      c.setDro = As<host::SetDroFn>(r.function);
      break;
    case C::kGetLed:
      c.getLed = As<host::GetLedFn>(r.function);
      break;
    case C::kSetLed:
      c.setLed = As<host::SetLedFn>(r.function);
      break;
    case C::kDoButton:
      c.doButton = As<host::DoButtonFn>(r.function);
      break;
    case C::kCode:
      c.code = As<host::CodeFn>(r.function);
      break;
    case C::kMenuRange:
      c.getMenuRange = As<host::MenuFn>(r.function);
      break;
  }
}

void Apply(Core& core, const Request& r) {
  using K = Request::Kind;
  switch (r.kind) {
    case K::kSetCallback:
      SetCallback(core.callbacks, r);
      break;
    case K::kJogOn:
      JogOn(core, r.axis, r.direction, r.value);
      break;
    case K::kJogOff:
      JogOff(core, r.axis);
      break;
    case K::kHome:
      if (core.cardConnected) StartHoming(core, r.axis);
      break;
    case K::kProbe:
      Probe(core);
      break;
    case K::kDwell:
      DoDwell(core, r.value);
      break;
    case K::kReset:
      Reset(core);
      break;
    case K::kSpindle:
      NotifySpindle(core, r.axis);
      break;
    case K::kMpgMode:
      core.settings.mpgOperationMode = r.axis;
      break;
  }
}

}  // namespace

void ApplyPostedRequests(Core& core) {
  const size_t n = core.requests.TakeAll(core.takenRequests);
  for (size_t i = 0; i < n; ++i) Apply(core, core.takenRequests[i]);
}

}  // namespace qmx
