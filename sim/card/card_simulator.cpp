// The simulated card: USB handles and faults in front, the controller with
// its FIFO, counters and status frames behind. Every driver call first
// plays the records due by the clock's time, so the card is always as far
// as the clock says, without a thread of its own.
#include "card/card_simulator.h"

#include <algorithm>
#include <cstring>

#include "link/driver.h"

namespace qmx::sim {

namespace {
constexpr int64_t kCounterSpan = 0xFFFFFF;  // values a 24-bit field can stand for
constexpr uintptr_t kHandleBase = 0x7C000000;
}  // namespace

// Maps a count onto the symmetric range of the field, so -8388608 never comes out. One step past
// the top, 8388608, gives 8388608 - 16777215 = -8388607, and one step past the bottom gives
// 8388607.
int32_t WrapCounter24(int64_t v) {
  int64_t r = v % kCounterSpan;
  if (r > 0x7FFFFF) r -= kCounterSpan;
  if (r < -0x7FFFFF) r += kCounterSpan;
  return static_cast<int32_t>(r);
}

CardSimulator::CardSimulator(VirtualClock& clock, const CardConfig& config) : clock_(clock) {
  Reset(config);
}

// Wiring and tag source survive a reset. handleSerial_ is left alone too: an old token is refused
// while open_ is false, and the next OpenEx moves the serial past it.
void CardSimulator::Reset(const CardConfig& config) {
  config_ = config;
  // A ring of no records would make the index arithmetic divide by zero and leave OnRecord waiting
  // for room that never comes.
  config_.fifoDepth = std::max<size_t>(config_.fifoDepth, 1);
  parser_.Reset();
  present_ = true;
  open_ = false;
  latencyTimerMs_ = 0;
  ClearFailures();
  shortWrites_ = ShortWritePlan{.writes = 0};
  lastWriteUs_ = 0;
  rx_.assign(config_.receiveCapacity, 0);
  ClearReceive();
  fifo_.assign(config_.fifoDepth, Record{});
  fifoHead_ = fifoSize_ = 0;
  headStartUs_ = sliceEndUs_ = 0;
  playedTag_ = 0;
  probeRunOnLeft_ = 0;
  probeStopped_ = false;
  std::fill(std::begin(counter_), std::end(counter_), 0);
  std::fill(std::begin(stepsReceived_), std::end(stepsReceived_), 0);
  handwheel_ = 0;
  spindleCount_ = 0;
  inputWord_ = drivenMask_ = drivenLevels_ = 0;
  selectorBits_ = 0xFF;
  outputs_ = {};
  direction_ = spindle_ = 0;
  stats_ = CardStats{};
}

// ---------------------------------------------------------------- time

void CardSimulator::Play() {
  const uint64_t now = clock_.NowUs();
  // A record takes effect when its slice is over, not when it starts: one begun at 8000 us is
  // played once the clock reads 12000. A late call plays all the slices that are due, one after
  // the other.
  while (fifoSize_ > 0 && headStartUs_ + kSliceUs <= now) {
    const Record& r = fifo_[fifoHead_];
    for (int j = 0; j < 4; ++j) counter_[j] += r[j];
    // Counters, slice end and tag are set before OnSlice because the wiring may read them from
    // there, as SliceTap does. The record leaves the FIFO only afterwards, so FifoLevel still
    // counts it during the call.
    sliceEndUs_ = headStartUs_ + kSliceUs;
    playedTag_ = r[4];
    if (wiring_) wiring_->OnSlice(r.data());
    fifoHead_ = (fifoHead_ + 1) % fifo_.size();
    --fifoSize_;
    headStartUs_ += kSliceUs;
    ++stats_.recordsPlayed;
    // Tested after every slice, since OnSlice may just have changed the inputs. Without contact
    // the latch is released, so the next contact starts a new run-on.
    if (!ProbeStopNow()) {
      probeStopped_ = false;
      continue;
    }
    // The run-on is loaded once per contact. With probeRunOnSlices 2, the slice that touched loads
    // 2 and leaves 1, the next record leaves 0, the one after it still plays, and then the rest is
    // dropped.
    if (!probeStopped_) {
      probeStopped_ = true;
      probeRunOnLeft_ = config_.probeRunOnSlices;
    }
    if (probeRunOnLeft_ > 0 && fifoSize_ > 0) {
      --probeRunOnLeft_;
      continue;
    }
    // A FIFO that runs empty ends the run-on early; clearing the remainder makes ProbeDropsRecords
    // refuse what is sent afterwards.
    probeRunOnLeft_ = 0;
    stats_.recordsDroppedByProbe += fifoSize_;
    fifoSize_ = 0;
  }
  if (wiring_) wiring_->OnTime(now);
}

// Pins count from 1, so pin 5 is bit 4 of InputWord. A pin outside 1..32 turns the stop off and
// also keeps the shift within the word.
bool CardSimulator::ProbeStopNow() const {
  const uint8_t pin = config_.probeStopPin;
  if (pin < 1 || pin > 32 || (direction_ & 0x07) != 3) return false;
  return (InputWord() >> (pin - 1)) & 1u;
}

// During the run-on new records are still queued, as they may be among those it plays. Once none
// is left, or with no run-on configured, they are refused on arrival.
bool CardSimulator::ProbeDropsRecords() const {
  return ProbeStopNow() && (probeRunOnLeft_ == 0 || config_.probeRunOnSlices == 0);
}

void CardSimulator::CatchUp() {
  Play();
  // A header that is still waiting for axis data when time has moved on
  // was the end of a stop packet.
  if (parser_.HeaderPending() && clock_.NowUs() > lastWriteUs_) parser_.Flush(*this);
}

// ---------------------------------------------------------------- USB side

bool CardSimulator::Enter(DriverCall call) {
  // Time catches up before the failure check, so a call that is ordered to fail still lets due
  // records play.
  CatchUp();
  const auto i = static_cast<size_t>(call);
  ++stats_.calls[i];
  if (failuresLeft_[i] == 0) return true;
  // After FailCalls with a count of 2, two calls fail and the third goes through; kUntilCleared is
  // not counted down.
  if (failuresLeft_[i] != kUntilCleared) --failuresLeft_[i];
  ++stats_.failedCalls;
  return false;
}

void* CardSimulator::HandleToken() const {
  // Never dereferenced; only compared.
  return reinterpret_cast<void*>(kHandleBase + static_cast<uintptr_t>(handleSerial_));
}

bool CardSimulator::Valid(void* handle) const {
  return open_ && handle != nullptr && handle == HandleToken();
}

// Raising the serial changes what HandleToken returns, so a token given out earlier no longer
// compares equal, even after the card is opened again.
void CardSimulator::CloseHandles() {
  open_ = false;
  ++handleSerial_;
}

uint32_t CardSimulator::OpenEx(const void* arg, uint32_t flags, void** handle) {
  if (!Enter(DriverCall::kOpenEx)) return ft_status::kIoError;
  if (handle == nullptr) return ft_status::kInvalidArgument;
  // A failed open leaves the caller's handle as it was.
  const char* description = static_cast<const char*>(arg);
  if (flags != link::kOpenByDescription || description == nullptr ||
      std::strncmp(description, link::kCardDescription, sizeof link::kCardDescription) != 0 ||
      !present_) {
    return ft_status::kDeviceNotFound;
  }
  if (open_ && config_.exclusiveOpen) return ft_status::kDeviceBusy;
  // Comes after the busy check, so a refused open leaves the current handle working. Without
  // exclusiveOpen, the handle opened before dies here.
  CloseHandles();
  open_ = true;
  ++stats_.opens;
  *handle = HandleToken();
  return ft_status::kOk;
}

uint32_t CardSimulator::CyclePort(void* handle) {
  if (!Enter(DriverCall::kCyclePort)) return ft_status::kIoError;
  if (!Valid(handle)) return ft_status::kInvalidHandle;
  // The device re-enumerates: every handle dies and the chip's buffers
  // empty, so the next open succeeds.
  CloseHandles();
  // Records in the FIFO and the counters are not touched, so queued motion plays on through a port
  // cycle.
  ClearReceive();
  ++stats_.portCycles;
  return ft_status::kOk;
}

uint32_t CardSimulator::ResetPort(void* handle) {
  if (!Enter(DriverCall::kResetPort)) return ft_status::kIoError;
  if (!Valid(handle)) return ft_status::kInvalidHandle;
  ++stats_.portResets;
  return ft_status::kOk;
}

uint32_t CardSimulator::SetLatencyTimer(void* handle, uint8_t ms) {
  if (!Enter(DriverCall::kSetLatencyTimer)) return ft_status::kIoError;
  if (!Valid(handle)) return ft_status::kInvalidHandle;
  latencyTimerMs_ = ms;
  return ft_status::kOk;
}

// Cuts a write by the plan: of 100 bytes with fewerBy 10 and acceptAtMost 50, 50 are taken. The
// inner min keeps the unsigned subtraction from wrapping when fewerBy exceeds the length. Writes
// below minLength pass whole and do not use up the plan.
uint32_t CardSimulator::Accepted(uint32_t length) {
  ShortWritePlan& p = shortWrites_;
  if (p.writes == 0 || length < p.minLength) return length;
  --p.writes;
  return std::min(length - std::min(p.fewerBy, length), p.acceptAtMost);
}

uint32_t CardSimulator::Write(void* handle, const void* bytes, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (!Enter(DriverCall::kWrite)) return ft_status::kIoError;
  if (written == nullptr || (bytes == nullptr && length > 0)) return ft_status::kInvalidArgument;
  if (!Valid(handle)) return ft_status::kInvalidHandle;
  // A short write still returns kOk; the caller learns from *written how much was taken.
  const uint32_t n = Accepted(length);
  stats_.bytesReceived += n;
  // Each packet completed here calls back into the On... methods before Write returns, and
  // OnRecord may move the clock while it waits for room.
  parser_.Feed(static_cast<const uint8_t*>(bytes), n, *this);
  // Read after Feed because of that wait; an earlier time would make CatchUp take a header just
  // written for an old one.
  lastWriteUs_ = clock_.NowUs();
  *written = n;
  return ft_status::kOk;
}

uint32_t CardSimulator::Read(void* handle, void* bytes, uint32_t length, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (!Enter(DriverCall::kRead)) return ft_status::kIoError;
  if (read == nullptr || (bytes == nullptr && length > 0)) return ft_status::kInvalidArgument;
  if (!Valid(handle)) return ft_status::kInvalidHandle;
  // Hands out what is waiting, possibly nothing, and does not wait for more.
  const size_t n = std::min<size_t>(length, rxSize_);
  auto* out = static_cast<uint8_t*>(bytes);
  // The ring in at most two pieces: up to its end, then from its start.
  const size_t first = std::min(n, rx_.size() - rxHead_);
  // With 65536 bytes of ring, the head at 65530 and 14 bytes to read, 6 come from the end and 8
  // from the start.
  std::memcpy(out, rx_.data() + rxHead_, first);
  std::memcpy(out + first, rx_.data(), n - first);
  rxHead_ = (rxHead_ + n) % rx_.size();
  rxSize_ -= n;
  *read = static_cast<uint32_t>(n);
  return ft_status::kOk;
}

uint32_t CardSimulator::GetStatus(void* handle, uint32_t* rxWaiting, uint32_t* txWaiting,
                                  uint32_t* events) {
  if (!Enter(DriverCall::kGetStatus)) return ft_status::kIoError;
  if (rxWaiting == nullptr || txWaiting == nullptr || events == nullptr) {
    return ft_status::kInvalidArgument;
  }
  if (!Valid(handle)) return ft_status::kInvalidHandle;
  *rxWaiting = static_cast<uint32_t>(rxSize_);
  *txWaiting = 0;  // the card takes every byte as it is written
  *events = 0;
  return ft_status::kOk;
}

uint32_t CardSimulator::Purge(void* handle, uint32_t mask) {
  if (!Enter(DriverCall::kPurge)) return ft_status::kIoError;
  if (!Valid(handle)) return ft_status::kInvalidHandle;
  if (mask & link::kPurgeReceive) ClearReceive();
  return ft_status::kOk;
}

uint32_t CardSimulator::Close(void* handle) {
  if (!Enter(DriverCall::kClose)) return ft_status::kIoError;
  if (!Valid(handle)) return ft_status::kInvalidHandle;
  CloseHandles();
  ++stats_.closes;
  // Nothing more will follow a stop packet's record header.
  parser_.Flush(*this);
  return ft_status::kOk;
}

// Appends to the receive ring. When it is nearly full the older bytes stay and the tail of the new
// ones is lost: with room for 6, a push of 10 keeps 6 and counts 4 as overflow. A status frame can
// be cut this way.
void CardSimulator::PushReceive(const uint8_t* bytes, size_t length) {
  const size_t room = rx_.size() - rxSize_;
  const size_t n = std::min(length, room);
  if (n > 0) {
    const size_t tail = (rxHead_ + rxSize_) % rx_.size();
    const size_t first = std::min(n, rx_.size() - tail);
    std::memcpy(rx_.data() + tail, bytes, first);
    std::memcpy(rx_.data(), bytes + first, n - first);
  }
  rxSize_ += n;
  stats_.receiveOverflowBytes += length - n;
}

// ---------------------------------------------------------------- faults

void CardSimulator::Unplug() {
  // Cuts the USB side alone: the FIFO is kept and goes on playing as the clock moves.
  present_ = false;
  CloseHandles();
  ClearReceive();
  parser_.Reset();  // a packet cut off by the unplug never completes
}

// Replaces what is left of an earlier order for the same call; a count of 0 cancels it.
void CardSimulator::FailCalls(DriverCall call, uint32_t count) {
  failuresLeft_[static_cast<size_t>(call)] = count;
}

void CardSimulator::ClearFailures() {
  std::fill(std::begin(failuresLeft_), std::end(failuresLeft_), 0);
}

void CardSimulator::InjectReceive(const uint8_t* bytes, size_t length) {
  PushReceive(bytes, length);
}

// Inputs, statistics and stepsReceived_ are kept, so the received steps no longer match the
// counters afterwards. headStartUs_ needs no reset, because OnRecord sets it when it finds the
// FIFO empty.
void CardSimulator::PowerLoss() {
  parser_.Reset();
  ClearReceive();
  fifoHead_ = fifoSize_ = 0;
  std::fill(std::begin(counter_), std::end(counter_), 0);
  handwheel_ = 0;
  spindleCount_ = 0;
  outputs_ = {};
  direction_ = spindle_ = 0;
}

// ---------------------------------------------------------------- inputs

void CardSimulator::SetInputPin(int pin, bool high) {
  if (pin < 1 || pin > 32) return;
  const uint32_t bit = 1u << (pin - 1);
  inputWord_ = high ? (inputWord_ | bit) : (inputWord_ & ~bit);
}

// Replaces the whole mask, so a pin no longer in it falls back to its level in inputWord_. With
// inputWord_ 0x03, mask 0x01 and levels 0, InputWord gives 0x02.
void CardSimulator::DriveInputs(uint32_t mask, uint32_t levels) {
  drivenMask_ = mask;
  drivenLevels_ = levels;
}

// ---------------------------------------------------------------- controller

link::StatusFrame CardSimulator::CurrentFrame() const {
  link::StatusFrame f;
  // The counters themselves stay 64 bits wide and are wrapped only for the frame, so Counter keeps
  // the full distance.
  for (int j = 0; j < 4; ++j) f.position[j] = WrapCounter24(counter_[j]);
  f.spindleCount = spindleCount_;
  f.mpgCount = WrapCounter24(handwheel_);
  const uint32_t w = InputWord();
  // Lowest byte first: pins 1 to 8 are in inputBytes[0], where pin 5 shows as 0x10.
  for (int j = 0; j < 4; ++j) f.inputBytes[j] = static_cast<uint8_t>(w >> (8 * j));
  f.selectorBits = selectorBits_;
  f.flags = static_cast<uint8_t>((Idle() ? link::flag::kIdleBit : 0) |
                                 (config_.rateBit ? link::flag::kRateBit : 0));
  return f;
}

void CardSimulator::OnStatusRequest() {
  stats_.statusRequests.packets++;
  stats_.statusRequests.bytes += 2;
  // Must come before CurrentFrame, which reads the inputs the wiring sets here.
  if (wiring_) wiring_->BeforeFrame();
  uint8_t frame[link::kStatusFrameSize];
  link::EncodeStatusFrame(CurrentFrame(), frame);
  PushReceive(frame, sizeof frame);
  // Counted even when the receive ring had no room for all of the frame.
  ++stats_.framesSent;
}

void CardSimulator::OnDirection(uint8_t direction) {
  stats_.directionPackets.packets++;
  stats_.directionPackets.bytes += 2;
  direction_ = direction;
}

void CardSimulator::OnOutput(const uint8_t outputs[3], uint8_t direction, uint8_t spindle) {
  stats_.outputPackets.packets++;
  stats_.outputPackets.bytes += link::kOutputPacketSize;
  std::copy(outputs, outputs + 3, outputs_.begin());
  // Low bits of 3 arm ProbeStopNow, here as in OnDirection; any other value disarms it.
  direction_ = direction;
  spindle_ = spindle;
}

void CardSimulator::OnRecord(const int32_t counts[4]) {
  // Asked before any drop, so the source is called once per record and the tags of later records
  // do not shift.
  const int32_t tag = tagSource_ ? tagSource_(tagContext_) : 0;
  if (ProbeDropsRecords()) {
    ++stats_.recordsDroppedByProbe;
    return;
  }
  // Flow control: the write goes on only when the FIFO has room, which it
  // gets as the card plays its head record.
  const uint64_t waitFrom = clock_.NowUs();
  // With the head begun at 20000 us the clock moves to 24000 and Play frees its slot. Play is used
  // rather than CatchUp because the parser is in the middle of Feed here.
  while (fifoSize_ == fifo_.size()) {
    clock_.AdvanceToUs(headStartUs_ + kSliceUs);
    Play();
  }
  stats_.writeWaitUs += clock_.NowUs() - waitFrom;
  if (ProbeDropsRecords()) {  // contact came while the write waited
    ++stats_.recordsDroppedByProbe;
    return;
  }
  // The card's slice timer runs on whether it plays or not: a record that
  // finds the FIFO empty starts at the next tick.
  if (fifoSize_ == 0) headStartUs_ = (clock_.NowUs() + kSliceUs - 1) / kSliceUs * kSliceUs;
  Record& r = fifo_[(fifoHead_ + fifoSize_) % fifo_.size()];
  std::copy(counts, counts + 4, r.begin());
  r[4] = tag;
  ++fifoSize_;
  // Dropped records have returned above, so they count neither here nor in motionRecords.
  for (int j = 0; j < 4; ++j) stepsReceived_[j] += counts[j];
  stats_.motionRecords.packets++;
  stats_.motionRecords.bytes += link::kRecordSize;
}

void CardSimulator::OnProbe() {
  stats_.probePackets.packets++;
  stats_.probePackets.bytes += link::kProbePacketSize;
  // X, Y and Z count from here; A keeps its count.
  for (int j = 0; j < 3; ++j) counter_[j] = 0;
}

// Only tallies: records already queued play on after a stop. The outputs, direction and spindle
// byte ahead of its header have come through OnOutput.
void CardSimulator::OnStop() {
  stats_.stopPackets.packets++;
  stats_.stopPackets.bytes += link::kStopPacketSize;
}

}  // namespace qmx::sim
