// The one simulated world of a process: the virtual clock, the card and
// the machine around it. The driver library's functions and every test
// script reach them through TheWorld(), so the plug-in (which loads the
// library by name) and the code that links it share one instance.
//
// One mutex guards the whole world; it is held only inside the world's
// own code, never while anything outside is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "card/card_simulator.h"
#include "card/virtual_clock.h"
#include "machine/machine.h"

#if defined(__ELF__)
#define QMX_SIM_API __attribute__((visibility("default")))
#else
#define QMX_SIM_API
#endif

namespace qmx::sim {

struct WorldConfig {
  CardConfig card = {};
  MachineConfig machine = DefaultMachine();
  uint32_t tickStartMs = 0;  // tick count at time 0
  // The clock follows wall time from the reset on, for a plug-in that runs
  // on the system's own timer: every look at the world first moves it to
  // the wall time elapsed. Otherwise only Advance moves it.
  bool followWallClock = false;
};

class QMX_SIM_API World {
 public:
  // The world held locked for as long as this lives. Use it for one
  // statement or a short block, and call nothing outside the world with it:
  //   TheWorld().Lock().card().Unplug();
  class Access {
   public:
    CardSimulator& card() { return world_->card_; }
    Machine& machine() { return world_->machine_; }
    const VirtualClock& clock() const { return world_->clock_; }
    // Moves the clock and lets the card and machine catch up.
    void AdvanceUs(uint64_t us);
    void AdvanceToUs(uint64_t t);

   private:
    friend class World;
    explicit Access(World& w) : lock_(w.mutex_), world_(&w) { w.FollowWallClock(); }
    std::unique_lock<std::mutex> lock_;
    World* world_;
  };

  explicit World(const WorldConfig& config = {});
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // A fresh world at time 0: card at power-up and not open, machine at its
  // start positions. Handles from before stay invalid.
  void Reset(const WorldConfig& config = {});
  Access Lock() { return Access(*this); }

  uint64_t NowUs();
  uint32_t TickCountMs();

  // Called by the driver's write with its length before the card sees the
  // bytes, outside the world's lock, on the writer's thread: lets a test
  // hold a control cycle inside a write, as a card with a full FIFO does.
  using WriteGate = void (*)(uint32_t length, void* context);
  void SetWriteGate(WriteGate gate, void* context);
  void PassWriteGate(uint32_t length);
  void AdvanceUs(uint64_t us) { Lock().AdvanceUs(us); }
  void AdvanceToUs(uint64_t t) { Lock().AdvanceToUs(t); }
  // Following wall time: returns once wall time has caught up with a
  // clock that a write waiting for FIFO room moved ahead, as a real
  // card's write blocks. At once otherwise. Outside the lock.
  void WaitForWallClock();

 private:
  // With the mutex held.
  void FollowWallClock();

  std::mutex gateMutex_;  // protects the gate
  WriteGate gate_ = nullptr;
  void* gateContext_ = nullptr;
  // Without a gate or wall time to follow, a write takes no lock for them.
  std::atomic<bool> gated_{false};
  std::atomic<bool> following_{false};
  std::mutex mutex_;  // protects everything below
  VirtualClock clock_;
  CardSimulator card_;
  Machine machine_;
  bool followWallClock_ = false;
  std::chrono::steady_clock::time_point wallStart_;
};

// The process's world, created on first use and never destroyed, so a
// plug-in timer still running at exit finds it intact.
QMX_SIM_API World& TheWorld();
QMX_SIM_API void ResetWorld(const WorldConfig& config = {});

}  // namespace qmx::sim
