// What the host sees when a call returns, as a host reads it: call, then
// read the field at once, with the cycles idle and with one held inside a
// driver write. The calls that take the plug-in's state, StopPlug
// included, return while a cycle is held in a write.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "link/messages.h"
#include "mill.h"
#include "write_gate.h"

namespace qmx::e2e {
namespace {

namespace f = host::field;

// Generous, so that a plug-in that waits for the held cycle fails rather
// than hangs; a plug-in that does not wait returns in microseconds.
constexpr auto kReturnBound = std::chrono::seconds(20);

struct FieldCase {
  const char* name;
  std::function<void(const testhost::PluginApi&, const host::HostBlocks&)> call;
  std::function<void(const host::HostBlocks&)> expect;
};

const FieldCase kFieldCases[] = {
    {"DoDwell", [](auto& api, auto&) { api.DoDwell(0.3); },
     [](auto& h) { EXPECT_EQ(h.Get(f::dwellActive), 1); }},
    {"Home", [](auto& api, auto&) { api.Home(0); },
     [](auto& h) {
       EXPECT_EQ(h.Get(f::homingActive), 1);
       EXPECT_EQ(h.Get(f::axisHoming, 0), 1);
       EXPECT_EQ(h.Get(f::axisJogging, 0), 1);
       EXPECT_EQ(h.Get(f::softLimitsOn), 0);
     }},
    {"Reset during a homing",
     [](auto& api, auto& h) {
       h.Set(f::softLimitsOn, 1);
       api.Home(0);
       api.Reset();
     },
     [](auto& h) {
       EXPECT_EQ(h.Get(f::homingActive), 0);
       EXPECT_EQ(h.Get(f::axisHoming, 0), 0);
       EXPECT_EQ(h.Get(f::softLimitsOn), 1);
       EXPECT_EQ(h.Get(f::positionsChanged), 1);
     }},
    {"Probe",
     [](auto& api, auto& h) {
       h.Set(f::probeFeed, 100.0);
       h.SetAt(f::probeTarget, 2, h.Get(f::axisPosition, 2) - 20.0);
       h.Set(f::cardBusy, 0);
       api.Probe();
     },
     [](auto& h) {
       EXPECT_EQ(h.Get(f::cardBusy), 1);
       EXPECT_EQ(h.Get(f::axisJogging, 2), 1);
     }},
    {"Probe, its input not enabled",
     [](auto& api, auto& h) {
       h.Set(f::probeStatus, 1);
       h.Set(f::plannerProbeStatus, 1);
       h.SetAt(f::inputActive, f::kProbeSignal, uint8_t{0});
       api.Probe();
       h.SetAt(f::inputActive, f::kProbeSignal, uint8_t{1});
     },
     [](auto& h) {
       EXPECT_EQ(h.Get(f::probeStatus), 0);
       EXPECT_EQ(h.Get(f::plannerProbeStatus), 0);
     }},
    {"JogOn, the axis disabled",
     [](auto& api, auto& h) {
       h.SetAt(f::axisEnabled, 1, uint8_t{0});
       h.SetAt(f::axisJogging, 1, uint8_t{1});
       api.JogOn(1, 0, 0.0);
       h.SetAt(f::axisEnabled, 1, uint8_t{1});
     },
     [](auto& h) { EXPECT_EQ(h.Get(f::axisJogging, 1), 0); }},
};

class HostViewTest : public MillTest {
 protected:
  // Runs `call` on another thread (the host's) while a cycle is held inside
  // a motion write: true when it returned before the write was let go.
  bool ReturnsWhileACycleIsHeld(const std::function<void()>& call) {
    // A long A move keeps trajectory packets going, the sequence machine idle.
    const int32_t a = StepPosition(3);
    host().QueueMove({StepPosition(0), StepPosition(1), StepPosition(2), a + 40000}, 4000.0,
                     50000.0, 1);
    host().RunFor(300);
    WriteGate gate;
    gate.Arm();
    std::thread timerService([&] { host().RunFor(25); });
    gate.WaitUntilHolding();
    std::promise<void> returned;
    std::thread hostThread([&] {
      call();
      returned.set_value();
    });
    const bool inTime =
        returned.get_future().wait_for(kReturnBound) == std::future_status::ready && gate.Holding();
    gate.Open();
    hostThread.join();
    timerService.join();
    return inTime;
  }

  // Every case, each from rest, its call and check handed to `run`.
  void EachCase(const std::function<void(const std::function<void()>&)>& run) {
    StartConnected();
    for (const FieldCase& c : kFieldCases) {
      SCOPED_TRACE(c.name);
      host().api().Reset();
      host().RunFor(100);
      run([&] {
        c.call(host().api(), h());
        c.expect(h());
      });
    }
  }
};

TEST_F(HostViewTest, WhatAnEntryPointWritesIsThereWhenItReturns) {
  EachCase([](const std::function<void()>& call) { call(); });
  host().api().Reset();
  host().RunFor(100);
  host().api().JogOn(1, 0, 0.0);
  EXPECT_EQ(h().Get(f::axisJogging, 1), 1);
}

TEST_F(HostViewTest, WhatAnEntryPointWritesIsThereWhileACycleIsHeldInAWrite) {
  EachCase([&](const std::function<void()>& call) { EXPECT_TRUE(ReturnsWhileACycleIsHeld(call)); });
}

TEST_F(HostViewTest, ADwellFlagStaysUntilTheDwellIsOver) {
  StartConnected();
  host().api().DoDwell(0.3);
  host().RunFor(250);
  EXPECT_EQ(h().Get(f::dwellActive), 1);
  host().RunFor(200);
  EXPECT_EQ(h().Get(f::dwellActive), 0);
}

TEST_F(HostViewTest, StopPlugReturnsWhileACycleIsHeldAndThatCycleReleasesTheCard) {
  StartConnected();
  ASSERT_TRUE(ReturnsWhileACycleIsHeld([&] {
    host().api().StopPlug();
    // The cycle is still inside the write: nothing it uses has gone.
    EXPECT_TRUE(sim::TheWorld().Lock().card().HandleOpen());
  }));
  EXPECT_FALSE(sim::TheWorld().Lock().card().HandleOpen());
  EXPECT_EQ(sim::TheWorld().Lock().card().Stats().stopPackets.packets, 1u);
}

TEST_F(HostViewTest, SetProNameAndInitControlReturnWhileACycleIsHeld) {
  StartConnected();
  const host::HostBlocks& b = h();
  EXPECT_TRUE(ReturnsWhileACycleIsHeld([&] {
    host().api().SetProName(nullptr);
    host().api().InitControl(b.Base(host::Block::Motion), b.Base(host::Block::Settings),
                             b.Base(host::Block::Planner), b.Base(host::Block::View));
  }));
}

TEST_F(HostViewTest, InitialisedAgainThePlugInRunsOneTimer) {
  StartConnected();
  ASSERT_EQ(host().timers().live(), 1);
  const host::HostBlocks& b = h();
  host().api().InitControl(b.Base(host::Block::Motion), b.Base(host::Block::Settings),
                           b.Base(host::Block::Planner), b.Base(host::Block::View));
  host().RunFor(200);
  EXPECT_EQ(host().timers().live(), 1);
}

// Reset during a homing, then a jog onto the limit switch: the limit
// checks are back, so the switch stops the machine.
TEST_F(HostViewTest, AfterAResetDuringHomingALimitSwitchStopsAJog) {
  StartConnected();
  host().api().Home(0);
  host().RunFor(2000);
  ASSERT_EQ(h().Get(f::homingActive), 1);
  host().api().Reset();
  host().api().JogOn(0, 0, 0.0);  // towards +, where the + limit switch is
  ASSERT_TRUE(host().RunUntil([&] { return h().Get(f::emergency) != 0; }, 60000));
  host().RunFor(100);
  EXPECT_EQ(host().LastMessage(), msg::kPlusLimit[0]);
}

TEST_F(HostViewTest, AShortMotionWriteTellsTheUserPositionsMayBeLost) {
  StartConnected();
  sim::TheWorld().Lock().card().CutWrites({.writes = 1, .fewerBy = 5, .minLength = 100});
  host().QueueMove({StepPosition(0) + 4000, StepPosition(1), StepPosition(2), StepPosition(3)},
                   4000.0, 50000.0, 1);
  host().RunFor(500);
  bool told = false;
  for (const testhost::HostMessage& m : host().Messages())
    told = told || m.text == msg::kMotionShort;
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace qmx::e2e
