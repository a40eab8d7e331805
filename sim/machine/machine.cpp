// The machine's physics, such as it is: positions follow the slices the
// card plays, switches follow positions, the spindle encoder follows the
// spindle byte over virtual time, and the handwheel turns when told.
#include "machine/machine.h"

#include <algorithm>

namespace qmx::sim {

namespace {
// One encoder pulse in the units the spindle is integrated in: the pulse
// rate per microsecond is spindleByte * maxRpm * pulsesPerRev / kPulseUnit.
constexpr uint64_t kPulseUnit = 200ull * 60 * 1000000;
}  // namespace

MachineConfig DefaultMachine() {
  struct Row {
    double stepsPerUnit;
    int64_t start, home, minusLimit, plusLimit;
  };
  static constexpr Row kRows[4] = {
      {200.0, 30000, 60000, -2000, 62000},   // X 0..300 mm
      {200.0, 20000, 40000, -2000, 42000},   // Y 0..200 mm
      {200.0, -10000, 0, -22000, 2000},      // Z -100..0 mm, home at the top
      {100.0, 18000, 36000, -2000, 38000}};  // A 0..360 deg
  MachineConfig c;
  for (int a = 0; a < 4; ++a) {
    AxisSetup& s = c.axis[a];
    s.stepsPerUnit = kRows[a].stepsPerUnit;
    s.startSteps = kRows[a].start;
    s.homeSteps = kRows[a].home;
    s.homeNegative = false;
    s.minusLimitSteps = kRows[a].minusLimit;
    s.plusLimitSteps = kRows[a].plusLimit;
    s.home.pin = static_cast<uint8_t>(1 + a);
    s.plusLimit.pin = static_cast<uint8_t>(6 + 2 * a);
    s.minusLimit.pin = static_cast<uint8_t>(7 + 2 * a);
  }
  c.probe.pin.pin = 5;
  c.probe.surfaceZSteps = -12000;
  return c;
}

Machine::Machine(const VirtualClock& clock, CardSimulator& card, const MachineConfig& config)
    : clock_(clock), card_(card) {
  card_.Wire(this);
  Reset(config);
}

void Machine::Reset(const MachineConfig& config) {
  config_ = config;
  for (int a = 0; a < 4; ++a) {
    position_[a] = config_.axis[a].startSteps;
    homeEdge_[a] = limitEdge_[a] = SwitchEdge{};
    lastMoveUs_[a] = 0;
  }
  probeContact_ = ProbeContact{};
  handwheelPerFrame_ = 0;
  spinTotal_ = spinGiven_ = 0;
  spinStartUs_ = spinOverUs_ = 0;
  const uint64_t now = clock_.NowUs();
  const uint64_t w = std::max<uint64_t>(config_.spindle.windowMs, 1) * 1000;
  spindleUs_ = now;
  windowStartUs_ = now - now % w;
  windowPulses_ = subPulses_ = 0;
  RefreshInputs();
}

void Machine::MoveTo(int axis, int64_t steps) {
  position_[axis] = steps;
  RefreshInputs();
}

// ---------------------------------------------------------------- switches

bool Machine::HomeActive(int axis) const {
  const AxisSetup& s = config_.axis[axis];
  return s.homeNegative ? position_[axis] <= s.homeSteps : position_[axis] >= s.homeSteps;
}

bool Machine::PlusLimitActive(int axis) const {
  return position_[axis] >= config_.axis[axis].plusLimitSteps;
}

bool Machine::MinusLimitActive(int axis) const {
  return position_[axis] <= config_.axis[axis].minusLimitSteps;
}

bool Machine::ProbeTouching() const {
  const ProbeSetup& p = config_.probe;
  return position_[2] <= p.surfaceZSteps && position_[0] >= p.xMinSteps &&
         position_[0] <= p.xMaxSteps && position_[1] >= p.yMinSteps && position_[1] <= p.yMaxSteps;
}

void Machine::RefreshInputs() {
  uint32_t mask = 0;
  uint32_t levels = 0;
  auto wire = [&](const SwitchPin& s, bool active) {
    if (s.pin < 1 || s.pin > 32) return;
    const uint32_t bit = 1u << (s.pin - 1);
    mask |= bit;
    if (active != s.activeLow) levels |= bit;
  };
  for (int a = 0; a < 4; ++a) {
    wire(config_.axis[a].home, HomeActive(a));
    wire(config_.axis[a].plusLimit, PlusLimitActive(a));
    wire(config_.axis[a].minusLimit, MinusLimitActive(a));
  }
  wire(config_.probe.pin, ProbeTouching());
  card_.DriveInputs(mask, levels);
}

// ---------------------------------------------------------------- handwheel

void Machine::SpinHandwheel(int32_t total, uint64_t overUs) {
  spinTotal_ = total;
  spinGiven_ = 0;
  spinStartUs_ = clock_.NowUs();
  spinOverUs_ = std::max<uint64_t>(overUs, 1);
}

void Machine::AdvanceHandwheel(uint64_t nowUs) {
  if (spinGiven_ == spinTotal_ || nowUs < spinStartUs_) return;
  uint64_t elapsed = std::min(nowUs - spinStartUs_, spinOverUs_);
  uint64_t over = spinOverUs_;
  // total * elapsed / over in 64 bits (32-bit targets have no 128-bit type):
  // elapsed <= over, so once over fits 32 bits the product fits 63. Exact
  // for spins shorter than 71 minutes, and the last count is always exact.
  while (over > UINT32_MAX) elapsed >>= 1, over >>= 1;
  const int64_t due =
      int64_t{spinTotal_} * static_cast<int64_t>(elapsed) / static_cast<int64_t>(over);
  card_.AddHandwheelCounts(due - spinGiven_);
  spinGiven_ = due;
}

// ---------------------------------------------------------------- spindle

uint32_t Machine::SpindleRpm() const {
  const uint32_t byte = std::min<uint32_t>(card_.SpindleByte(), 200);
  return static_cast<uint32_t>(uint64_t{byte} * config_.spindle.maxRpm / 200);
}

void Machine::AdvanceSpindle(uint64_t nowUs) {
  const SpindleSetup& s = config_.spindle;
  const uint64_t w = std::max<uint64_t>(s.windowMs, 1) * 1000;
  const uint64_t rate =
      uint64_t{std::min<uint32_t>(card_.SpindleByte(), 200)} * s.maxRpm * s.pulsesPerRev;
  while (spindleUs_ < nowUs) {
    const uint64_t windowEnd = windowStartUs_ + w;
    if (nowUs >= windowEnd + w) {
      // The speed cannot have changed since the last call, so only the
      // last complete window before now decides the count.
      windowStartUs_ = (nowUs / w - 1) * w;
      spindleUs_ = windowStartUs_;
      windowPulses_ = 0;
      continue;
    }
    const uint64_t to = std::min(nowUs, windowEnd);
    subPulses_ += rate * (to - spindleUs_);
    windowPulses_ += subPulses_ / kPulseUnit;
    subPulses_ %= kPulseUnit;
    spindleUs_ = to;
    if (to == windowEnd) {
      card_.SetSpindleCount(static_cast<uint16_t>(std::min<uint64_t>(windowPulses_, 0xFFFF)));
      windowPulses_ = 0;
      windowStartUs_ = windowEnd;
    }
  }
}

// ---------------------------------------------------------------- wiring

void Machine::OnSlice(const int32_t steps[4]) {
  const bool touching = ProbeTouching();
  bool switched = false;
  for (int a = 0; a < 4; ++a) {
    if (steps[a] == 0) continue;
    const bool home = HomeActive(a), plus = PlusLimitActive(a), minus = MinusLimitActive(a);
    position_[a] += steps[a];
    lastMoveUs_[a] = card_.SliceEndUs();
    if (HomeActive(a) != home) homeEdge_[a] = {true, card_.SliceEndUs(), position_[a]};
    if (!plus && !minus && (PlusLimitActive(a) || MinusLimitActive(a)))
      limitEdge_[a] = {true, card_.SliceEndUs(), position_[a]};
    switched |= HomeActive(a) != home || PlusLimitActive(a) != plus || MinusLimitActive(a) != minus;
  }
  if (!touching && ProbeTouching()) {
    probeContact_.seen = true;
    probeContact_.us = card_.SliceEndUs();
    std::copy(position_, position_ + 4, probeContact_.position);
  }
  // The card may act on a switch in the very next slice. A slice that
  // changes none leaves the inputs as the last refresh drove them.
  if (switched || touching != ProbeTouching()) RefreshInputs();
}

// Time alone moves no switch: positions change only with slices and MoveTo,
// which refresh the inputs themselves.
void Machine::OnTime(uint64_t nowUs) {
  AdvanceSpindle(nowUs);
  AdvanceHandwheel(nowUs);
}

void Machine::BeforeFrame() {
  if (handwheelPerFrame_ != 0) card_.AddHandwheelCounts(handwheelPerFrame_);
  RefreshInputs();
}

}  // namespace qmx::sim
