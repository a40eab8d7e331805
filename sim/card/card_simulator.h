// The simulated motion card as the driver library sees it: open handles,
// the bytes it receives and the status frames it answers with, its motion
// FIFO played at 250 records per second of virtual time, its position,
// handwheel and spindle counters, and the faults a test can order.
//
// Not thread-safe: the World owns the one card of a process and locks
// around every call. The card never reads the real time and never
// allocates after Reset, so the driver calls cost nothing on the heap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card/stream_parser.h"
#include "card/virtual_clock.h"
#include "link/protocol.h"

namespace qmx::sim {

// Driver statuses of the simulated card; 0 is success.
namespace ft_status {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidHandle = 1;
inline constexpr uint32_t kDeviceNotFound = 2;
inline constexpr uint32_t kDeviceBusy = 3;
inline constexpr uint32_t kIoError = 4;
inline constexpr uint32_t kInvalidArgument = 6;
}  // namespace ft_status

// The driver functions, for per-function fault injection and call counts.
enum class DriverCall : uint8_t {
  kOpenEx,
  kCyclePort,
  kResetPort,
  kSetLatencyTimer,
  kWrite,
  kRead,
  kGetStatus,
  kPurge,
  kClose,
  kCount
};

struct CardConfig {
  // Motion records, the one being played included: 256 ms of motion. The
  // plug-in sends faster than real time and relies on the card holding
  // writes back, so this depth is also how far its own moves run on after
  // it decides to stop.
  size_t fifoDepth = 64;
  bool rateBit = true;  // flag bit 5: the card offers the higher pulse rate
  // Only one handle at a time, as with the real chip: an open while one is
  // open fails until that handle is closed or its port cycled.
  bool exclusiveOpen = true;
  size_t receiveCapacity = 64 * 1024;  // bytes beyond it are lost
  // The card's own probe stop: while the direction byte carries the probe
  // mode (low bits 3), the probe input going active drops the motion still
  // queued, so the axes stop on contact and the counters say where. This
  // is our model of the card's behaviour that the plug-in's probe relies
  // on (it corrects its positions from the counters afterwards). 0: off.
  uint8_t probeStopPin = 5;
  // Records the card still plays after the probe input went active before
  // it drops the rest, as a card that polls its input between records or
  // decelerates would: the counters count them, so they read where the
  // axes stopped, this far past the contact. 0: it stops with the slice in
  // which the probe touched.
  uint32_t probeRunOnSlices = 0;
};

struct PacketTally {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// What the card has received since the last Reset. A stop packet's first
// ten bytes are an output run and count as an output packet as well.
struct CardStats {
  PacketTally statusRequests;
  PacketTally outputPackets;
  PacketTally directionPackets;
  PacketTally motionRecords;
  PacketTally probePackets;
  PacketTally stopPackets;
  uint64_t framingErrors = 0;  // losses of step, not bytes skipped
  uint64_t bytesReceived = 0;  // every byte the card accepted from a write
  uint64_t framesSent = 0;
  uint64_t receiveOverflowBytes = 0;
  uint64_t calls[static_cast<size_t>(DriverCall::kCount)] = {};  // every call, failed or not
  uint64_t failedCalls = 0;  // calls failed on order (FailCalls)
  uint64_t portCycles = 0;   // successful ones
  uint64_t portResets = 0;
  uint64_t opens = 0;  // successful ones
  uint64_t closes = 0;
  uint64_t recordsPlayed = 0;
  uint64_t recordsDroppedByProbe = 0;
  uint64_t writeWaitUs = 0;  // virtual time writes spent waiting for FIFO room
};

// How the next writes are cut short: each accepts `fewerBy` bytes fewer
// than asked, and at most `acceptAtMost`. Only writes of at least
// `minLength` bytes are cut and counted.
struct ShortWritePlan {
  uint32_t writes = 1;
  uint32_t fewerBy = 0;
  uint32_t acceptAtMost = UINT32_MAX;
  uint32_t minLength = 0;
};

// What the card is wired to: told when the motors move and time passes,
// asked to refresh the inputs before a frame goes out. Called with the
// card mid-operation, so it may only use the card's plain setters.
class CardWiring {
 public:
  virtual ~CardWiring() = default;
  virtual void OnSlice(const int32_t steps[4]) = 0;
  virtual void OnTime(uint64_t nowUs) = 0;
  virtual void BeforeFrame() = 0;
};

class CardSimulator : private PacketSink {
 public:
  static constexpr uint64_t kSliceUs = 4000;
  static constexpr uint32_t kUntilCleared = UINT32_MAX;

  explicit CardSimulator(VirtualClock& clock, const CardConfig& config = {});
  // A fresh card at power-up: counters, FIFO, faults and statistics clear,
  // no handle open. Handles from before stay invalid.
  void Reset(const CardConfig& config);
  void Wire(CardWiring* wiring) { wiring_ = wiring; }
  // Asked once for every motion record received, in order, for a tag the
  // record keeps (the job line it came from, say); 0 without a source.
  using TagSource = int32_t (*)(void* context);
  void SetTagSource(TagSource source, void* context) {
    tagSource_ = source;
    tagContext_ = context;
  }
  // The tag of the record played last.
  int32_t PlayedTag() const { return playedTag_; }

  // ---- Driver side, one method per driver function. Each first plays
  // what is due by the clock's time.
  uint32_t OpenEx(const void* arg, uint32_t flags, void** handle);
  uint32_t CyclePort(void* handle);
  uint32_t ResetPort(void* handle);
  uint32_t SetLatencyTimer(void* handle, uint8_t ms);
  // Waits, advancing the clock, while the FIFO is full.
  uint32_t Write(void* handle, const void* bytes, uint32_t length, uint32_t* written);
  uint32_t Read(void* handle, void* bytes, uint32_t length, uint32_t* read);
  uint32_t GetStatus(void* handle, uint32_t* rxWaiting, uint32_t* txWaiting, uint32_t* events);
  uint32_t Purge(void* handle, uint32_t mask);
  uint32_t Close(void* handle);

  // ---- Time. The owner of the clock calls this after moving it: plays
  // the records due, and settles a record header that nothing followed.
  void CatchUp();

  // ---- Faults on demand.
  void Unplug();  // open handles die, opens fail until Plug
  void Plug() { present_ = true; }
  bool Present() const { return present_; }
  // The next `count` calls of `call` fail with kIoError and do nothing.
  void FailCalls(DriverCall call, uint32_t count = kUntilCleared);
  void ClearFailures();
  void CutWrites(const ShortWritePlan& plan) { shortWrites_ = plan; }
  // Bytes the card sends unasked, queued behind what already waits.
  void InjectReceive(const uint8_t* bytes, size_t length);
  // The card's controller restarts: counters, FIFO, outputs and any
  // partial packet are lost; the USB side and its handles stay.
  void PowerLoss();

  // ---- Inputs the card reports. Pins driven by the wiring override the
  // levels set here.
  void SetInputPin(int pin, bool high);  // pin 1..32
  void SetInputWord(uint32_t word) { inputWord_ = word; }
  void DriveInputs(uint32_t mask, uint32_t levels);
  uint32_t InputWord() const { return (inputWord_ & ~drivenMask_) | (drivenLevels_ & drivenMask_); }
  void SetSelectorBits(uint8_t bits) { selectorBits_ = bits; }
  void AddHandwheelCounts(int64_t counts) { handwheel_ += counts; }
  void SetSpindleCount(uint16_t count) { spindleCount_ = count; }
  void SetRateBit(bool set) { config_.rateBit = set; }

  // ---- Observations.
  int64_t Counter(int axis) const { return counter_[axis]; }
  // Steps per slice of the record being played, 0 when idle.
  int32_t VelocitySteps(int axis) const { return fifoSize_ ? fifo_[fifoHead_][axis] : 0; }
  // The tag of the record playing or next to play, 0 when idle.
  int32_t HeadTag() const { return fifoSize_ ? fifo_[fifoHead_][4] : 0; }
  size_t FifoLevel() const { return fifoSize_; }
  size_t FifoDepth() const { return config_.fifoDepth; }
  bool Idle() const { return fifoSize_ == 0; }
  // When the record played last (or being handed to the wiring) ends; 0
  // before the first. How long motion ran on after a stop is measured by it.
  uint64_t SliceEndUs() const { return sliceEndUs_; }
  // Sum of the counts of every record received, per axis.
  int64_t StepsReceived(int axis) const { return stepsReceived_[axis]; }
  int64_t HandwheelCount() const { return handwheel_; }
  const std::array<uint8_t, 3>& OutputBytes() const { return outputs_; }
  uint8_t DirectionByte() const { return direction_; }
  uint8_t SpindleByte() const { return spindle_; }
  uint8_t LatencyTimerMs() const { return latencyTimerMs_; }  // 0 until set
  bool HandleOpen() const { return open_; }
  size_t ReceiveWaiting() const { return rxSize_; }
  const CardStats& Stats() const { return stats_; }
  // The frame a status request would be answered with now, from the
  // inputs as the wiring last drove them.
  link::StatusFrame CurrentFrame() const;

 private:
  using Record = std::array<int32_t, 5>;  // steps per axis, then the tag

  // PacketSink
  void OnStatusRequest() override;
  void OnDirection(uint8_t direction) override;
  void OnOutput(const uint8_t outputs[3], uint8_t direction, uint8_t spindle) override;
  void OnRecord(const int32_t counts[4]) override;
  void OnProbe() override;
  void OnStop() override;
  void OnFramingError() override { ++stats_.framingErrors; }

  void Play();  // records due by now, without touching the parser
  bool ProbeStopNow() const;
  bool ProbeDropsRecords() const;
  bool Enter(DriverCall call);
  bool Valid(void* handle) const;
  void* HandleToken() const;
  void CloseHandles();
  void PushReceive(const uint8_t* bytes, size_t length);
  void ClearReceive() { rxHead_ = rxSize_ = 0; }
  uint32_t Accepted(uint32_t length);

  VirtualClock& clock_;
  CardWiring* wiring_ = nullptr;
  TagSource tagSource_ = nullptr;
  void* tagContext_ = nullptr;
  int32_t playedTag_ = 0;
  CardConfig config_;
  StreamParser parser_;

  // USB side.
  bool present_ = true;
  bool open_ = false;
  uint64_t handleSerial_ = 0;  // never reset, so stale handles stay stale
  uint8_t latencyTimerMs_ = 0;
  uint32_t failuresLeft_[static_cast<size_t>(DriverCall::kCount)] = {};
  ShortWritePlan shortWrites_{.writes = 0};
  uint64_t lastWriteUs_ = 0;
  std::vector<uint8_t> rx_;  // ring of config_.receiveCapacity bytes
  size_t rxHead_ = 0;
  size_t rxSize_ = 0;

  // Controller side.
  std::vector<Record> fifo_;  // ring of config_.fifoDepth records
  size_t fifoHead_ = 0;
  size_t fifoSize_ = 0;
  uint64_t headStartUs_ = 0;  // when the record at the head began to play
  uint64_t sliceEndUs_ = 0;
  uint32_t probeRunOnLeft_ = 0;  // records still to play after contact
  bool probeStopped_ = false;    // the probe touched; records now dropped
  int64_t counter_[4] = {};
  int64_t stepsReceived_[4] = {};
  int64_t handwheel_ = 0;
  uint16_t spindleCount_ = 0;
  uint32_t inputWord_ = 0;
  uint32_t drivenMask_ = 0;
  uint32_t drivenLevels_ = 0;
  uint8_t selectorBits_ = 0xFF;
  std::array<uint8_t, 3> outputs_ = {};
  uint8_t direction_ = 0;
  uint8_t spindle_ = 0;

  CardStats stats_;
};

// A counter as the card's 24-bit field carries it: wrapped into
// -8388607..8388607, the range DecodeSigned24 reads back.
int32_t WrapCounter24(int64_t v);

}  // namespace qmx::sim
