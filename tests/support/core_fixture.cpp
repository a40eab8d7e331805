// The in-process fixture: blocks, message string and fake callbacks.
#include "support/core_fixture.h"

#include <cstdlib>
#include <cstring>

#include "host/host_string.h"

namespace qmx::test {

namespace f = host::field;

namespace {
FakeHost g_host;
double GetDro(int32_t c) {
  return g_host.dros.count(c) ? g_host.dros[c] : 0.0;
}
bool GetLed(int32_t c) {
  return g_host.leds.count(c) && g_host.leds[c];
}
void DoButton(int32_t c) {
  g_host.buttons.push_back(c);
}
int32_t MenuRange(int32_t) {
  return g_host.menuRange;
}
}  // namespace

// Allocates with malloc and counts posts; never shares storage.
struct MessageManager final : host::IHostStringManager {
  host::HostStringHeader* Allocate(int32_t n, int32_t) override {
    auto* h = static_cast<host::HostStringHeader*>(
        std::calloc(1, host::kHostStringHeaderSize + static_cast<size_t>(n) + 1));
    h->manager = this;
    h->allocLength = n;
    h->refs = 1;
    return h;
  }
  void Free(host::HostStringHeader* h) override { std::free(h); }
  host::HostStringHeader* Reallocate(host::HostStringHeader*, int32_t, int32_t) override {
    return nullptr;
  }
  host::HostStringHeader* GetNilString() override { return nullptr; }
  host::IHostStringManager* Clone() override { return this; }
};
MessageManager g_manager;

FakeHost& Callbacks() {
  return g_host;
}

host::HostCallbacks FakeHostCallbacks() {
  host::HostCallbacks cb;
  cb.getDro = GetDro;
  cb.getLed = GetLed;
  cb.doButton = DoButton;
  cb.getMenuRange = MenuRange;
  return cb;
}

MessageString::MessageString() {
  host::HostStringHeader* h = g_manager.Allocate(0, 1);
  chars_ = host::CharsOf(h);
}
MessageString::~MessageString() {
  host::ReleaseHostString(chars_);
}

CoreFixture::CoreFixture()
    : motion_(host::kMotionBlockSize),
      settings_(host::kSettingsBlockSize),
      planner_(host::kPlannerBlockSize),
      view_(host::kViewBlockSize),
      core_(std::make_unique<Core>(platform_)) {
  Fake().Reset();
  g_host = FakeHost{};
  core_->host.Attach(motion_.data(), settings_.data(), planner_.data(), view_.data());
  core_->callbacks = FakeHostCallbacks();
  core_->link.driver = FakeDriverApi();
  core_->link.driverLoaded = true;
  char* chars = *message_.object();
  std::memcpy(planner_.data() + f::hostMessage.offset, &chars, sizeof chars);
  h().Set(f::jogPercentBypass, &bypass_);
  for (int i = 0; i < 6; ++i) h().SetAt(f::stepsPerUnit, i, 1000.0);
  core_->TakeDevice(std::make_unique<CTevraK720Win>(core_->link));
  // The plug-in's operations run as the owner of the cycle state.
  core_->lifecycle.TryOwn();
}

CoreFixture::~CoreFixture() {
  core_->lifecycle.Disown();
  // The plug-in may have replaced the message string; release what is there.
  char* chars = h().Get(f::hostMessage);
  *message_.object() = chars;
}

CTevraK720Win& CoreFixture::Connect() {
  core_->link.cardConnected = true;
  return *core_->link.device;
}

void CoreFixture::QueueFrame(const link::StatusFrame& frame) {
  uint8_t bytes[link::kStatusFrameSize];
  link::EncodeStatusFrame(frame, bytes);
  Fake().QueueFrame(bytes, sizeof bytes);
}

}  // namespace qmx::test
