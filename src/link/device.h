// The device object: the one link to the card, the motion packet buffer
// with its re-send bookkeeping, the card's last reported status and the
// state of the plug-in's own motion sequences.
//
// Every operation runs as the owner of the cycle state (plugin/core.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "link/driver.h"
#include "link/protocol.h"

namespace qmx {

struct Core;

class CTevraK720Win {
 public:
  explicit CTevraK720Win(Core& core);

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
  // Sends the stop packet and closes the card.
  void CloseLink();
  void PostHostMessage(std::string_view text);
  // Reads a waiting status frame into the device and the host, asks for
  // the next one.
  void PollStatus();

  // One driver write outside SendMotion's bookkeeping: whether it went out
  // whole. Most callers ignore it.
  bool WriteRaw(const uint8_t* bytes, uint32_t length);

  // Fields, in the order the card link defines them.
  link::FtHandle ftHandle = nullptr;
  int32_t motionState = 0;
  int32_t dwellStartTick = 0;
  int32_t dwellMs = 0;
  bool resendPending = false;
  int32_t sendFailures = 0;
  int32_t pendingLength = 0;
  uint8_t txBuffer[link::kMotionPacketSize] = {};
  double cardPosition[4] = {};
  double probeStartPosition[3] = {};
  uint8_t outputBytes[3] = {};
  int32_t cardMpgCount = 0;
  uint8_t inputBytes[4] = {255, 255, 255, 255};
  uint8_t selectorBits = 255;
  uint8_t cardFlags = 0;
  bool limitsSuppressed = false;
  int16_t homingAxis = 0;
  int32_t homeSpeed = 0;
  bool probePacketPending = false;  // a probe started; its packet not yet sent
  bool startUpHandle = false;       // ftHandle is the start-up's, not a lost link's
  uint8_t softLimitsBeforeHoming = 1;

  Core& core() { return core_; }

 private:
  void TakeFrame(const uint8_t* frame, bool withCounters);
  void FollowHandwheel();
  Core& core_;
};

// Replaces the host's message text; nothing while the host has no blocks.
void PostHostMessage(Core& core, std::string_view text);

// Axis-rate feedback: steps commanded per axis since the last computation.
void UpdateAxisRates(Core& core);

}  // namespace qmx
