// The world's clock movements and the process-wide instance.
#include "world.h"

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
      machine_(clock_, card_, config.machine) {}

void World::Reset(const WorldConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_.Reset(config.tickStartMs);
  card_.Reset(config.card);
  machine_.Reset(config.machine);
}

uint64_t World::NowUs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_.NowUs();
}

uint32_t World::TickCountMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_.TickCountMs();
}

void World::SetWriteGate(WriteGate gate, void* context) {
  std::lock_guard<std::mutex> lock(gateMutex_);
  gate_ = gate;
  gateContext_ = context;
}

void World::PassWriteGate(uint32_t length) {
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
