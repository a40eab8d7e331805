// The chip's USB side (descriptors, control requests, packets) and its
// serial side, the simulated card, which follows the testbed's time.
#include "usb/ftdi_chip.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "link/driver.h"

namespace qmx::sim::usb {

namespace {

// Modem status and line status as an idle FT232R reports them.
constexpr uint8_t kModemStatus = 0x01;
constexpr uint8_t kLineStatus = 0x60;
constexpr size_t kPayload = FtdiChip::kPacketSize - FtdiChip::kStatusBytes;

// Standard requests.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kSetInterface = 0x0B;
// Vendor requests, as libftdi names them.
constexpr uint8_t kSioReset = 0x00;
constexpr uint8_t kSioModemCtrl = 0x01;
constexpr uint8_t kSioFlowCtrl = 0x02;
constexpr uint8_t kSioSetBaudRate = 0x03;
constexpr uint8_t kSioSetData = 0x04;
constexpr uint8_t kSioPollModemStatus = 0x05;
constexpr uint8_t kSioSetEventChar = 0x06;
constexpr uint8_t kSioSetErrorChar = 0x07;
constexpr uint8_t kSioSetLatencyTimer = 0x09;
constexpr uint8_t kSioGetLatencyTimer = 0x0A;
constexpr uint8_t kSioSetBitmode = 0x0B;
constexpr uint8_t kSioReadPins = 0x0C;

constexpr uint8_t kDeviceDescriptor[] = {
    18,   1,    0x00, 0x02,  // USB 2.0
    0,    0,    0,    8,     // class per interface, control packets of 8
    0x03, 0x04, 0x01, 0x60,  // 0403:6001
    0x00, 0x06,              // bcdDevice 6.00: the R series
    1,    2,    3,    1,     // manufacturer, product, serial; one configuration
};
constexpr uint8_t kConfiguration[] = {
    9,    2,    32,
    0,    1,    1,
    0,    0xA0, 45,  // one interface, bus powered, 90 mA
    9,    4,    0,
    0,    2,    0xFF,
    0xFF, 0xFF, 2,  // vendor-specific, two endpoints
    7,    5,    FtdiChip::kInEndpoint,
    2,    64,   0,
    0,  // bulk IN, 64 bytes
    7,    5,    FtdiChip::kOutEndpoint,
    2,    64,   0,
    0,  // bulk OUT, 64 bytes
};
constexpr std::string_view kStrings[] = {"", "QMX", FtdiChip::kProduct, "QMX7K0001"};

int Reply(uint8_t* data, uint16_t room, const uint8_t* bytes, size_t length) {
  const size_t n = std::min<size_t>(room, length);
  std::memcpy(data, bytes, n);
  return static_cast<int>(n);
}

}  // namespace

FtdiChip::FtdiChip(const ChipConfig& config) : config_(config), card_(clock_, config.card) {
  card_.OpenEx(const_cast<char*>(link::kCardDescription), link::kOpenByDescription, &cardHandle_);
}

std::vector<uint8_t> FtdiChip::Descriptors() {
  std::vector<uint8_t> d(sizeof kDeviceDescriptor + sizeof kConfiguration);
  std::memcpy(d.data(), kDeviceDescriptor, sizeof kDeviceDescriptor);
  std::memcpy(d.data() + sizeof kDeviceDescriptor, kConfiguration, sizeof kConfiguration);
  return d;
}

void FtdiChip::CatchUp(uint64_t nowUs) {
  clock_.AdvanceToUs(nowUs);
  card_.CatchUp();
  uint8_t answer[256];
  uint32_t got = 0;
  do {
    card_.Read(cardHandle_, answer, sizeof answer, &got);
    for (uint32_t i = 0; i < got; ++i) {
      if (toHost_.size() < kToHostCapacity)
        toHost_.push_back(answer[i]);
      else
        ++stats_.droppedBytes;
    }
  } while (got == sizeof answer);
}

// ---------------------------------------------------------------- control

int FtdiChip::Control(const ControlSetup& setup, uint8_t* data, uint64_t nowUs) {
  CatchUp(nowUs);
  const int n = (setup.requestType & 0x60) == 0x40 ? Vendor(setup, data) : Standard(setup, data);
  if (n < 0) ++stats_.stalledRequests;
  return n;
}

int FtdiChip::Standard(const ControlSetup& setup, uint8_t* data) {
  switch (setup.request) {
    case kGetStatus: {
      const uint8_t status[2] = {0, 0};
      return Reply(data, setup.length, status, sizeof status);
    }
    case kGetDescriptor:
      switch (setup.value >> 8) {
        case 1:
          return Reply(data, setup.length, kDeviceDescriptor, sizeof kDeviceDescriptor);
        case 2:
          return Reply(data, setup.length, kConfiguration, sizeof kConfiguration);
        case 3:
          return String(static_cast<uint8_t>(setup.value & 0xFF), data, setup.length);
        default:
          return -1;
      }
    case kGetConfiguration: {
      const uint8_t one = 1;
      return Reply(data, setup.length, &one, 1);
    }
    case kSetConfiguration:
    case kSetInterface:
      return 0;
    default:
      return -1;
  }
}

int FtdiChip::String(uint8_t index, uint8_t* data, uint16_t room) {
  uint8_t d[2 + 2 * 32] = {};
  if (index == 0) {
    const uint8_t languages[] = {4, 3, 0x09, 0x04};  // US English
    return Reply(data, room, languages, sizeof languages);
  }
  if (index >= std::size(kStrings)) return -1;
  const std::string_view s = kStrings[index];
  d[0] = static_cast<uint8_t>(2 + 2 * s.size());
  d[1] = 3;
  for (size_t i = 0; i < s.size(); ++i) d[2 + 2 * i] = static_cast<uint8_t>(s[i]);  // UTF-16LE
  return Reply(data, room, d, d[0]);
}

int FtdiChip::Vendor(const ControlSetup& setup, uint8_t* data) {
  switch (setup.request) {
    case kSioReset:
      // The values name the chip's FIFOs from its own side.
      if (setup.value == 0) {
        toHost_.clear();
        ++stats_.sioResets;
      } else if (setup.value == 1) {
        ++stats_.purgesFromHost;  // the card takes every byte as it comes
      } else if (setup.value == 2) {
        toHost_.clear();
        ++stats_.purgesToHost;
      } else {
        return -1;
      }
      return 0;
    case kSioSetLatencyTimer:
      latencyMs_ = static_cast<uint8_t>(std::max<uint16_t>(setup.value & 0xFF, 1));
      ++stats_.latencySets;
      return 0;
    case kSioGetLatencyTimer:
      return Reply(data, setup.length, &latencyMs_, 1);
    case kSioPollModemStatus: {
      const uint8_t status[2] = {kModemStatus, kLineStatus};
      return Reply(data, setup.length, status, sizeof status);
    }
    case kSioReadPins: {
      const uint8_t pins = 0xFF;
      return Reply(data, setup.length, &pins, 1);
    }
    case kSioModemCtrl:
    case kSioFlowCtrl:
    case kSioSetBaudRate:
    case kSioSetData:
    case kSioSetEventChar:
    case kSioSetErrorChar:
    case kSioSetBitmode:
      return 0;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------- bulk

void FtdiChip::BulkOut(const uint8_t* bytes, size_t length, uint64_t nowUs) {
  CatchUp(nowUs);
  uint32_t written = 0;
  card_.Write(cardHandle_, const_cast<uint8_t*>(bytes), static_cast<uint32_t>(length), &written);
  stats_.bulkOutBytes += length;
  CatchUp(nowUs);
}

uint64_t FtdiChip::NextInDueUs() const {
  const bool atOnce =
      config_.policy == InPolicy::kFlushAtOnce ? !toHost_.empty() : toHost_.size() >= kPayload;
  return atOnce ? 0 : lastSentUs_ + uint64_t{latencyMs_} * 1000;
}

size_t FtdiChip::BulkIn(uint8_t* out, size_t room, uint64_t nowUs) {
  CatchUp(nowUs);
  const size_t packets = room / kPacketSize;
  if (packets == 0 || NextInDueUs() > nowUs) return 0;
  // Held back for the latency timer, only whole packets go before it runs
  // out; when it has, the rest too, or the status bytes alone.
  const bool timerRanOut = nowUs >= lastSentUs_ + uint64_t{latencyMs_} * 1000;
  size_t bytes = toHost_.size();
  if (config_.policy == InPolicy::kHoldForLatency && !timerRanOut)
    bytes = bytes / kPayload * kPayload;
  bytes = std::min(bytes, packets * kPayload);
  size_t at = 0;
  do {
    const size_t n = std::min(bytes, kPayload);
    out[at++] = kModemStatus;
    out[at++] = kLineStatus;
    std::copy(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(n), out + at);
    toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(n));
    at += n;
    bytes -= n;
    ++stats_.inPackets;
    stats_.bytesToHost += n;
    if (n == 0) ++stats_.statusOnlyPackets;
  } while (bytes > 0);
  lastSentUs_ = nowUs;
  return at;
}

void FtdiChip::BusReset() {
  toHost_.clear();
  latencyMs_ = kDefaultLatencyMs;
  ++stats_.busResets;
}

}  // namespace qmx::sim::usb
