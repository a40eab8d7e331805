// The shipped QMX7K.dll in real time under Wine: loaded with LoadLibrary
// and nothing redirected, so its control cycle runs on the system's own
// 25 ms multimedia timer, against the simulated card (ftd2xx.dll beside
// it) whose clock follows wall time. A small host of its own stands in
// for the host program: it calls Update every 50 ms from its thread and
// keeps the trajectory ring filled, as the host does.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_blocks.h"
#include "host/host_string.h"
#include "link/messages.h"
#include "planner.h"
#include "testhost/plugin_api.h"
#include "world.h"

namespace qmx {
namespace {

namespace f = host::field;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Host strings that the host keeps a reference on from their allocation
// until the end, so every post gets a string of its own and every text
// stays readable once no cycle runs any more.
class KeptStrings final : public host::IHostStringManager {
 public:
  KeptStrings() : nil_(New(0)) { nil_->refs = -1; }
  ~KeptStrings() {
    for (host::HostStringHeader* h : all_) std::free(h);
  }
  host::HostStringHeader* Allocate(int32_t characters, int32_t charSize) override {
    if (characters < 0 || charSize != 1) return nullptr;
    host::HostStringHeader* h = New(characters);
    if (h) h->refs = 2;  // the plug-in's and the host's
    return h;
  }
  void Free(host::HostStringHeader*) override {}
  host::HostStringHeader* Reallocate(host::HostStringHeader*, int32_t, int32_t) override {
    return nullptr;
  }
  host::HostStringHeader* GetNilString() override { return nil_; }
  host::IHostStringManager* Clone() override { return this; }

  char* Make(const std::string& text) {
    host::HostStringHeader* h = Allocate(static_cast<int32_t>(text.size()), 1);
    std::memcpy(host::CharsOf(h), text.data(), text.size());
    h->dataLength = static_cast<int32_t>(text.size());
    return host::CharsOf(h);
  }
  // Every text in allocation order; only while no cycle runs.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (host::HostStringHeader* h : all_)
      if (h != nil_) texts.emplace_back(host::CharsOf(h), static_cast<size_t>(h->dataLength));
    return texts;
  }

 private:
  host::HostStringHeader* New(int32_t characters) {
    auto* h = static_cast<host::HostStringHeader*>(
        std::calloc(1, host::kHostStringHeaderSize + static_cast<size_t>(characters) + 1));
    if (!h) return nullptr;
    h->manager = this;
    h->allocLength = characters;
    h->refs = 1;
    std::lock_guard<std::mutex> lock(mutex_);
    all_.push_back(h);
    return h;
  }
  std::mutex mutex_;  // protects all_
  std::vector<host::HostStringHeader*> all_;
  host::HostStringHeader* nil_;
};

// The host's callbacks, which the plug-in may call from its timer thread.
double GetDro(int32_t) {
  return 0.0;
}
void SetDro(int32_t, double) {}
bool GetLed(int32_t) {
  return false;
}
void SetLed(int32_t, bool) {}
void DoButton(int32_t) {}
void Code(const char*) {}
int32_t MenuRange(int32_t) {
  return 40000;
}

std::string BesideThisProgram(const char* name) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + name;
}

class RealTimeHost {
 public:
  RealTimeHost()
      : motion_(host::kMotionBlockSize),
        settings_(host::kSettingsBlockSize),
        planner_block_(host::kPlannerBlockSize),
        view_(host::kViewBlockSize) {
    sim::WorldConfig world;
    world.machine = sim::MachineConfig{};  // no switches: nothing trips
    world.followWallClock = true;
    sim::ResetWorld(world);
    blocks_.Attach(motion_.data(), settings_.data(), planner_block_.data(), view_.data());
    blocks_.Set(f::jogPercentBypass, &jogBypass_);
    blocks_.Set(f::jogAllowed, 1);
    blocks_.Set(f::jogRatePercent, 100.0);
    for (int i = 0; i < 6; ++i) {
      blocks_.SetAt(f::stepsPerUnit, i, 200.0);
      blocks_.SetAt(f::maxVelocity, i, 50.0);
      blocks_.SetAt(f::acceleration, i, 500.0);
      blocks_.SetAt(f::homeSpeedPercent, i, 50);
      blocks_.SetAt(f::axisEnabled, i, 1);
    }
    blocks_.Set(f::hostMessage, strings_.Make(""));
    module_ = LoadLibraryA(BesideThisProgram("QMX7K.dll").c_str());
    if (!module_) return;
#define QMX_RESOLVE(name)                                            \
  api_.name = reinterpret_cast<decltype(api_.name)>(                 \
      reinterpret_cast<void (*)()>(GetProcAddress(module_, #name))); \
  if (!api_.name) missing_ += " " #name;
    QMX_PLUGIN_ENTRY_POINTS(QMX_RESOLVE)
#undef QMX_RESOLVE
  }
  ~RealTimeHost() {
    if (module_) FreeLibrary(module_);
  }
  bool loaded() const {
    return module_ && missing_.empty();
  }
  std::string missing() const {
    return missing_;
  }
  const testhost::PluginApi& api() const {
    return api_;
  }
  testhost::Planner& planner() {
    return planner_;
  }
  KeptStrings& strings() {
    return strings_;
  }
  const host::HostBlocks& blocks() const {
    return blocks_;
  }

  void Start() {
    api_.SetGetDRO(GetDro);
    api_.SetSetDRO(SetDro);
    api_.SetGetLED(GetLed);
    api_.SetSetLED(SetLed);
    api_.SetDoButton(DoButton);
    api_.SetCode(Code);
    api_.SetGetMenuRange(MenuRange);
    api_.SetProName(strings_.Make("Mach3Mill.xml"));
    api_.InitControl(motion_.data(), settings_.data(), planner_block_.data(), view_.data());
    api_.PostInitControl();
  }

  // The host's loop for `ms` of wall time.
  void RunFor(double ms) {
    const auto start = Clock::now();
    while (MsSince(start) < ms) {
      planner_.Fill(blocks_, 400);
      api_.Update();
      ::Sleep(50);
    }
  }

  // Unloads the plug-in as a host does that ends without StopPlug; the
  // wall time FreeLibrary took, in ms.
  double Unload() {
    const auto start = Clock::now();
    const BOOL freed = FreeLibrary(module_);
    const double ms = MsSince(start);
    module_ = nullptr;
    return freed ? ms : -1.0;
  }

 private:
  std::vector<uint8_t> motion_, settings_, planner_block_, view_;
  uint8_t jogBypass_ = 0;
  host::HostBlocks blocks_;
  KeptStrings strings_;
  testhost::Planner planner_;
  HMODULE module_ = nullptr;
  testhost::PluginApi api_;
  std::string missing_;
};

sim::CardStats CardStats() {
  return sim::TheWorld().Lock().card().Stats();
}
int64_t CardCounter(int axis) {
  return sim::TheWorld().Lock().card().Counter(axis);
}

bool Posted(KeptStrings& strings, const char* text) {
  for (const std::string& t : strings.Texts())
    if (t == text) return true;
  return false;
}

// One write the driver holds until the test lets it go, as a card's
// driver does while it waits for the card: the next write after Arm blocks
// its caller (the control cycle on the system's timer thread).
class HeldWrite {
 public:
  HeldWrite()
      : entered_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        release_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        left_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    sim::TheWorld().SetWriteGate(&HeldWrite::Gate, this);
  }
  ~HeldWrite() {
    sim::TheWorld().SetWriteGate(nullptr, nullptr);
    Release();
    if (WaitForSingleObject(entered_, 0) == WAIT_OBJECT_0) WaitForSingleObject(left_, INFINITE);
    for (HANDLE h : {entered_, release_, left_}) CloseHandle(h);
  }
  void Arm() { armed_ = true; }
  bool WaitUntilHeld(DWORD ms) { return WaitForSingleObject(entered_, ms) == WAIT_OBJECT_0; }
  // Lets the write go on; true once it has left the driver's gate.
  bool ReleaseAndWait(DWORD ms) {
    Release();
    return WaitForSingleObject(left_, ms) == WAIT_OBJECT_0;
  }

 private:
  void Release() { SetEvent(release_); }
  static void Gate(uint32_t, void* context) {
    auto* self = static_cast<HeldWrite*>(context);
    if (!self->armed_.exchange(false)) return;
    SetEvent(self->entered_);
    WaitForSingleObject(self->release_, INFINITE);
    SetEvent(self->left_);
  }
  std::atomic<bool> armed_{false};
  HANDLE entered_, release_, left_;
};

bool PluginMapped() {
  return GetModuleHandleA("QMX7K.dll") != nullptr;
}

// Polls, within a wall-time limit, for the module to be gone.
bool PluginUnmappedWithin(double ms) {
  const auto start = Clock::now();
  while (PluginMapped()) {
    if (MsSince(start) > ms) return false;
    ::Sleep(5);
  }
  return true;
}

TEST(RealTime, StreamsJogsAndStopsOnTheSystemTimer) {
  RealTimeHost host;
  ASSERT_TRUE(host.loaded()) << "QMX7K.dll or its entry points:" << host.missing();
  host.Start();
  host.RunFor(500);
  const uint64_t requests = CardStats().statusRequests.packets;
  // About 20 cycles in 500 ms; the bound leaves room for a busy machine.
  EXPECT_GE(requests, 8u);

  // A move of 2000 X and 1000 Y steps through the host's ring.
  host.planner().Queue({{2000, 1000, 0, 0}, 4000.0, 20000.0, 1});
  host.RunFor(1500);
  EXPECT_EQ(CardCounter(0), 2000);
  EXPECT_EQ(CardCounter(1), 1000);

  host.api().JogOn(2, 0, 0.0);
  host.RunFor(300);
  host.api().JogOff(2);
  host.RunFor(700);
  const int64_t jogged = CardCounter(2);
  EXPECT_NE(jogged, 0) << "the jog moved Z";

  host.api().StopPlug();
  const sim::CardStats stopped = CardStats();
  EXPECT_GT(stopped.motionRecords.packets, 0u);
  EXPECT_GE(stopped.stopPackets.packets, 1u);
  EXPECT_FALSE(sim::TheWorld().Lock().card().HandleOpen());
  EXPECT_EQ(stopped.framingErrors, 0u);
  EXPECT_TRUE(Posted(host.strings(), msg::kConnected));
  // The timer is gone: the card hears nothing more.
  ::Sleep(200);
  EXPECT_EQ(CardStats().statusRequests.packets, stopped.statusRequests.packets);
  EXPECT_EQ(CardCounter(2), jogged);
}

TEST(RealTime, FreeLibraryWithTheTimerRunningReturnsWithin100msAndTheProcessCarriesOn) {
  RealTimeHost host;
  ASSERT_TRUE(host.loaded()) << "QMX7K.dll or its entry points:" << host.missing();
  host.Start();
  // Idle cycles: a cycle held in a write while the card's FIFO is full may
  // take longer than the unload waits for it, and then nothing is freed.
  host.RunFor(500);
  ASSERT_GT(CardStats().statusRequests.packets, 0u);

  const double ms = host.Unload();
  std::printf("FreeLibrary with the timer running: %.1f ms\n", ms);
  ASSERT_GE(ms, 0.0) << "FreeLibrary failed";
  EXPECT_LT(ms, 100.0);
  EXPECT_TRUE(Posted(host.strings(), msg::kConnected));

  // A cycle that was running goes on to its end (unloading waits for no
  // thread), and the module with it. A second on, nothing of the plug-in
  // runs: no cycle reaches the card, and this thread is still here to look.
  ASSERT_TRUE(PluginUnmappedWithin(1000));
  const uint64_t requests = CardStats().statusRequests.packets;
  ::Sleep(1000);
  EXPECT_EQ(CardStats().statusRequests.packets, requests);
}

// The host unloads the plug-in without StopPlug while a control cycle is
// held inside a driver call far longer than unloading may wait. FreeLibrary
// must return at once, the code the call returns into must still be there,
// and the module goes once the cycle is out of it: the process survives.
TEST(RealTime, FreeLibraryWhileACycleIsHeldInADriverCallUnloadsOnceTheCycleIsOut) {
  RealTimeHost host;
  ASSERT_TRUE(host.loaded()) << "QMX7K.dll or its entry points:" << host.missing();
  HeldWrite held;
  host.Start();
  host.RunFor(300);
  ASSERT_GT(CardStats().statusRequests.packets, 0u);

  held.Arm();
  ASSERT_TRUE(held.WaitUntilHeld(5000)) << "no cycle reached the driver's write";
  const double ms = host.Unload();
  std::printf("FreeLibrary with a cycle held in a write: %.1f ms\n", ms);
  ASSERT_GE(ms, 0.0) << "FreeLibrary failed";
  EXPECT_LT(ms, 50.0) << "FreeLibrary waited for the held cycle";
  EXPECT_TRUE(PluginMapped()) << "unmapped under the held cycle";

  // The write returns into the plug-in, which finishes its cycle and then
  // lets the module go; a cycle returning into unmapped code would have
  // ended the process here.
  ASSERT_TRUE(held.ReleaseAndWait(5000));
  EXPECT_TRUE(PluginUnmappedWithin(5000)) << "the module stays loaded after its last cycle";
}

// The host ends without StopPlug while the timer runs: the system ends the
// timer's thread wherever it was and unloads the DLL under the loader lock.
// The process must end with its own code, not hang on a lock or a thread.
TEST(RealTimeDeathTest, ProcessExitWithTheTimerRunningEndsTheProcessAsAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RealTimeHost host;
        if (!host.loaded()) ExitProcess(2);
        host.Start();
        host.RunFor(300);
        if (CardStats().statusRequests.packets == 0) ExitProcess(3);
        ExitProcess(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace qmx
