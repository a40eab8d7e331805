// The card link: the device object (the one link to the card, the motion
// packet buffer with its re-send bookkeeping, the card's last reported
// status) and what lives beside it for the plug-in's lifetime (the driver,
// the connected flag, the handwheel's speed, the axis-rate feedback).
//
// Every operation runs as the holder of the cycle state
// (crossing/crossing.h); the only waits are the reconnect retries and the
// start-up pause, with the state let go.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "crossing/crossing.h"
#include "host/host_blocks.h"
#include "host/host_callbacks.h"
#include "link/driver.h"
#include "link/protocol.h"
#include "settings/stored_settings.h"

namespace qmx {

struct CardLink;

class CTevraK720Win {
 public:
  explicit CTevraK720Win(CardLink& link);

  // Opens the card by description, retrying every 100 ms. Gives up (false)
  // after `maxWaitMs` of retrying, or at once when StopPlug has begun;
  // kForever retries until the card is there.
  static constexpr uint32_t kForever = UINT32_MAX;
  bool Connect(uint32_t maxWaitMs = kForever);
  // Connect, then the start-up exchange. False when no card opened in time.
  bool StartUp(uint32_t connectWaitMs);
  // Writes the first `length` bytes of txBuffer with short-write bookkeeping.
  void SendMotion(int32_t length);
  // The send-recovery check; true when the caller may send a new packet.
  bool RecoverSend();
  // Sends the stop packet and closes the card; the caller has stopped the
  // timer, so that no cycle comes after.
  void CloseLink();
  void PostHostMessage(std::string_view text);
  // Reads a waiting status frame into the device and the host, asks for
  // the next one.
  void PollStatus();

  // One driver write outside SendMotion's bookkeeping: whether it went out
  // whole. Most callers ignore it.
  bool WriteRaw(const uint8_t* bytes, uint32_t length);

  link::FtHandle ftHandle = nullptr;
  bool resendPending = false;
  int32_t sendFailures = 0;
  int32_t pendingLength = 0;
  uint8_t txBuffer[link::kMotionPacketSize] = {};
  double cardPosition[4] = {};
  uint8_t outputBytes[3] = {};
  int32_t cardMpgCount = 0;
  uint8_t inputBytes[4] = {255, 255, 255, 255};
  uint8_t selectorBits = 255;
  uint8_t cardFlags = 0;
  bool startUpHandle = false;  // ftHandle is the start-up's, not a lost link's

 private:
  void TakeFrame(const uint8_t* frame, bool withCounters);
  void FollowHandwheel();
  CardLink& link_;
};

// What the frame gives the link.
struct LinkEnvironment {
  const host::HostBlocks& host;
  const host::HostCallbacks& callbacks;
  crossing::CycleState& cycle;
  crossing::MessageQueue& messages;
  crossing::Lifecycle& lifecycle;
  Clock& clock;
  const StoredSettings& settings;
};

// The link's state for the plug-in's lifetime.
struct CardLink {
  explicit CardLink(const LinkEnvironment& environment) : env(environment) {}
  CardLink(const CardLink&) = delete;
  CardLink& operator=(const CardLink&) = delete;

  const LinkEnvironment env;
  link::DriverApi driver;
  bool driverLoaded = false;
  std::unique_ptr<CTevraK720Win> device;  // null: no card at start-up
  bool cardConnected = false;
  // The handwheel's speed, from the card's count while the host's
  // handwheel mode is on; the jog state clears it.
  int32_t mpgRawSpeed = 0;
  int32_t mpgSpeed = 0;
  int32_t previousStepPosition[host::kHostAxes] = {};
};

// Replaces the host's message text; nothing while the host has no blocks.
void PostHostMessage(CardLink& link, std::string_view text);

// Axis-rate feedback: steps commanded per axis since the last computation.
void UpdateAxisRates(CardLink& link);

}  // namespace qmx
