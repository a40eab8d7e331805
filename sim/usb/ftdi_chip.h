// An FT232R-class USB serial chip as the host's USB stack sees it, with the
// simulated card on its serial side: its descriptors, the standard and
// vendor control requests libftdi sends, the bytes of bulk OUT fed to the
// card, and the card's answers packed into 64-byte bulk-IN packets behind
// the two modem-status bytes.
//
// When a packet goes out is the chip's latency question. The real chip
// sends a full packet at once and holds a partial one until its latency
// timer runs out (then it sends what it has, or the status bytes alone);
// kFlushAtOnce sends as soon as the card has answered. At the plug-in's
// 100 ms latency timer, a chip that holds its status frames lets two or
// three of them pile up between the plug-in's 25 ms polls, and the plug-in
// purges a queue of more than two frames: a prototype kept 11 of 80 frames
// that way, and 78 of 80 at 16 ms. The USB tests report what each does.
//
// No thread, clock or lock of its own: the USB testbed calls it under its
// lock and says what time it is (microseconds since the testbed began).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "card/card_simulator.h"
#include "card/virtual_clock.h"

namespace qmx::sim::usb {

enum class InPolicy : uint8_t {
  kHoldForLatency,  // as the real chip: a partial packet waits for the latency timer
  kFlushAtOnce,     // every answer goes out in the next bulk-IN transfer
};

struct ChipConfig {
  InPolicy policy = InPolicy::kHoldForLatency;
  CardConfig card = {};
};

struct ChipStats {
  uint64_t bulkOutBytes = 0;
  uint64_t inPackets = 0;
  uint64_t statusOnlyPackets = 0;
  uint64_t bytesToHost = 0;
  uint64_t purgesToHost = 0;    // reset request, value 2: the FIFO towards the host
  uint64_t purgesFromHost = 0;  // reset request, value 1: the FIFO towards the serial line
  uint64_t sioResets = 0;       // reset request, value 0
  uint64_t latencySets = 0;
  uint64_t busResets = 0;  // a USB port reset or cycle
  uint64_t droppedBytes = 0;
  uint64_t stalledRequests = 0;
};

struct ControlSetup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

class FtdiChip {
 public:
  static constexpr uint16_t kVendorId = 0x0403;
  static constexpr uint16_t kProductId = 0x6001;
  static constexpr char kProduct[] = "VORTA CNC";
  static constexpr size_t kPacketSize = 64;
  static constexpr size_t kStatusBytes = 2;
  static constexpr uint8_t kInEndpoint = 0x81;
  static constexpr uint8_t kOutEndpoint = 0x02;
  static constexpr uint8_t kDefaultLatencyMs = 16;

  explicit FtdiChip(const ChipConfig& config = {});

  // The device descriptor and the configuration with its interface and
  // endpoints, as sysfs's "descriptors" holds them.
  static std::vector<uint8_t> Descriptors();

  // A control transfer: IN data into `data` (room for setup.length bytes).
  // Returns the bytes transferred, or -1 for a stall.
  int Control(const ControlSetup& setup, uint8_t* data, uint64_t nowUs);
  void BulkOut(const uint8_t* bytes, size_t length, uint64_t nowUs);
  // Fills one bulk-IN transfer of `room` bytes with the packets due now;
  // 0 when none is.
  size_t BulkIn(uint8_t* out, size_t room, uint64_t nowUs);
  // When a waiting bulk-IN transfer is next due: at once, or when the
  // latency timer runs out.
  uint64_t NextInDueUs() const;
  // A USB port reset or re-enumeration: buffers empty, latency as at power-up.
  void BusReset();

  CardSimulator& card() { return card_; }
  InPolicy policy() const { return config_.policy; }
  void SetPolicy(InPolicy policy) { config_.policy = policy; }
  uint8_t LatencyMs() const { return latencyMs_; }
  size_t ToHostWaiting() const { return toHost_.size(); }
  const ChipStats& Stats() const { return stats_; }

 private:
  static constexpr size_t kToHostCapacity = 4096;

  void CatchUp(uint64_t nowUs);  // the card to now, its answers into the FIFO
  int Standard(const ControlSetup& setup, uint8_t* data);
  int Vendor(const ControlSetup& setup, uint8_t* data);
  static int String(uint8_t index, uint8_t* data, uint16_t room);

  ChipConfig config_;
  VirtualClock clock_;
  CardSimulator card_;
  void* cardHandle_ = nullptr;
  uint8_t latencyMs_ = kDefaultLatencyMs;
  uint64_t lastSentUs_ = 0;
  std::deque<uint8_t> toHost_;
  ChipStats stats_;
};

}  // namespace qmx::sim::usb
