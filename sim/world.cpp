// The world's clock movements and the process-wide instance.
#include "world.h"

#include <thread>

namespace qmx::sim {

void World::Access::AdvanceUs(uint64_t us) {
  world_->clock_.AdvanceUs(us);
  world_->card_.CatchUp();
}

void World::Access::AdvanceToUs(uint64_t t) {
  world_->clock_.AdvanceToUs(t);
  world_->card_.CatchUp();
}

World::World(const WorldConfig& config)
    : clock_(config.tickStartMs),
      card_(clock_, config.card),
      machine_(clock_, card_, config.machine),
      followWallClock_(config.followWallClock),
      wallStart_(std::chrono::steady_clock::now()) {
  following_.store(followWallClock_, std::memory_order_release);
}

void World::Reset(const WorldConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_.Reset(config.tickStartMs);
  card_.Reset(config.card);
  machine_.Reset(config.machine);
  followWallClock_ = config.followWallClock;
  following_.store(followWallClock_, std::memory_order_release);
  wallStart_ = std::chrono::steady_clock::now();
}

namespace {
uint64_t WallUsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}
}  // namespace

void World::FollowWallClock() {
  if (!followWallClock_) return;
  clock_.AdvanceToUs(WallUsSince(wallStart_));
  card_.CatchUp();
}

void World::WaitForWallClock() {
  if (!following_.load(std::memory_order_acquire)) return;
  uint64_t aheadUs = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!followWallClock_) return;
    const uint64_t wall = WallUsSince(wallStart_);
    if (clock_.NowUs() > wall) aheadUs = clock_.NowUs() - wall;
  }
  if (aheadUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(aheadUs));
}

// Only the world moves its clock, under its lock; a reader that does not
// follow wall time needs no lock to see where it stands.
uint64_t World::NowUs() {
  if (!following_.load(std::memory_order_acquire)) return clock_.NowUs();
  std::lock_guard<std::mutex> lock(mutex_);
  FollowWallClock();
  return clock_.NowUs();
}

uint32_t World::TickCountMs() {
  if (!following_.load(std::memory_order_acquire)) return clock_.TickCountMs();
  std::lock_guard<std::mutex> lock(mutex_);
  FollowWallClock();
  return clock_.TickCountMs();
}

void World::SetWriteGate(WriteGate gate, void* context) {
  std::lock_guard<std::mutex> lock(gateMutex_);
  gate_ = gate;
  gateContext_ = context;
  gated_.store(gate != nullptr, std::memory_order_release);
}

void World::PassWriteGate(uint32_t length) {
  if (!gated_.load(std::memory_order_acquire)) return;
  WriteGate gate = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(gateMutex_);
    gate = gate_;
    context = gateContext_;
  }
  if (gate) gate(length, context);
}

World& TheWorld() {
  static World* const world = new World();
  return *world;
}

void ResetWorld(const WorldConfig& config) {
  TheWorld().Reset(config);
}

}  // namespace qmx::sim
