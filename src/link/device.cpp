// The card link: opening the card (with retries and port cycling), the
// start-up exchange, motion packets with short-write re-sending, closing,
// host messages and the per-cycle status poll.
#include "link/device.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "common/numeric.h"
#include "host/host_string.h"
#include "link/messages.h"
#include "link/protocol.h"

namespace qmx {

namespace f = host::field;
using Released = crossing::CycleState::Released;

namespace {
constexpr uint32_t kRetryMs = 100;
constexpr uint32_t kStartUpPauseMs = 500;
constexpr uint8_t kLatencyMs = 100;
constexpr double kFastPulseRate = 400000.0;
constexpr double kSlowPulseRate = 200000.0;
constexpr int32_t kBufferTarget = 350;
}  // namespace

CTevraK720Win::CTevraK720Win(CardLink& link) : link_(link) {
  link_.cardConnected = false;
}

bool CTevraK720Win::Connect(uint32_t maxWaitMs) {
  const link::DriverApi& ft = link_.driver;
  // Each open is closed once. A link lost on an error has its port
  // cycled first, while its handle is still the card's: the card then
  // enumerates afresh and a later open by description finds it again.
  // The start-up's own handle is only closed.
  if (ftHandle) {
    const bool cycle = !std::exchange(startUpHandle, false);
    Released released(link_.env.cycle);
    if (cycle && ft.cyclePort)
      ft.cyclePort(ftHandle);
    else if (cycle && ft.resetPort)
      ft.resetPort(ftHandle);
    ft.close(ftHandle);
    ftHandle = nullptr;
  }
  void* description = const_cast<char*>(link::kCardDescription);
  uint32_t waited = 0;
  for (;;) {
    link::FtHandle opened = nullptr;
    link::FtStatus status;
    {
      Released released(link_.env.cycle);
      status = ft.openEx(description, link::kOpenByDescription, &opened);
    }
    if (status == link::kFtOk) {
      ftHandle = opened;
      break;
    }
    if (link_.env.lifecycle.stopRequested.load() || waited >= maxWaitMs) return false;
    link_.env.cycle.Pause(link_.env.clock, kRetryMs);
    waited += kRetryMs;
    if (link_.env.lifecycle.stopRequested.load()) return false;
    PostHostMessage(msg::kUsbDisconnected);
  }
  link_.cardConnected = true;
  PostHostMessage(msg::kConnected);
  return true;
}

bool CTevraK720Win::StartUp(uint32_t connectWaitMs) {
  if (!Connect(connectWaitMs)) return false;
  const link::DriverApi& ft = link_.driver;
  startUpHandle = true;
  {
    Released released(link_.env.cycle);
    ft.setLatencyTimer(ftHandle, kLatencyMs);
  }
  auto direction = link::EncodeDirectionPacket(link_.env.settings.directionMask);
  WriteRaw(direction.data(), direction.size());
  auto request = link::EncodeStatusRequest();
  WriteRaw(request.data(), request.size());
  link_.env.cycle.Pause(link_.env.clock, kStartUpPauseMs);

  uint8_t frame[link::kStatusFrameSize];
  uint32_t got = 0;
  link::FtStatus status;
  {
    Released released(link_.env.cycle);
    status = ft.read(ftHandle, frame, sizeof frame, &got);
  }
  // A failed or short read is no frame: the fields keep their start values.
  if (status == link::kFtOk && got == sizeof frame) TakeFrame(frame, false);

  const host::HostBlocks& h = link_.env.host;
  const double rate = (cardFlags & link::flag::kRateBit) ? kFastPulseRate : kSlowPulseRate;
  for (size_t i = 0; i < f::axisPulseRate.count; ++i) h.SetAt(f::axisPulseRate, i, rate);
  h.Set(f::slicePeriod, link::kSliceSeconds);
  h.Set(f::startupDone, 1);
  h.Set(f::bufferTarget, kBufferTarget);
  PostHostMessage(msg::kConnected);
  return true;
}

void CTevraK720Win::SendMotion(int32_t length) {
  if (length < 0 || static_cast<size_t>(length) > sizeof txBuffer) return;
  uint32_t written = 0;
  link::FtStatus status;
  {
    // txBuffer is the link's own: no host call touches it meanwhile.
    Released released(link_.env.cycle);
    status = link_.driver.write(ftHandle, txBuffer, static_cast<uint32_t>(length), &written);
  }
  if (status != link::kFtOk) {
    // The packet is lost with the link, and the host's positions already
    // count it; the reconnect that follows may succeed at once and only
    // say "Connected".
    PostHostMessage(msg::kDataSendFailed);
    link_.cardConnected = false;
    return;
  }
  if (written >= static_cast<uint32_t>(length)) {
    sendFailures = 0;
    resendPending = false;
    std::fill(std::begin(txBuffer), std::end(txBuffer), 0);
    pendingLength = 0;
  } else {
    pendingLength = length;
    if (sendFailures < INT32_MAX) ++sendFailures;
    resendPending = true;
    // Streamed, the whole packet goes again and the card may play what it
    // already took twice; at the second failure in a row, or as a jog
    // packet, it is not sent again at all. Either way the user has to know
    // that positions may be off.
    PostHostMessage(msg::kMotionShort);
  }
}

bool CTevraK720Win::RecoverSend() {
  // Equality on purpose: jog packets can carry the count past 2, and then
  // the stream re-sends instead of giving up.
  if (sendFailures == 2) {
    PostHostMessage(msg::kDataSendFailed);
    sendFailures = 0;
    resendPending = false;
    link_.cardConnected = false;
    return false;
  }
  if (resendPending) {
    SendMotion(pendingLength);
    return false;
  }
  return true;
}

void CTevraK720Win::CloseLink() {
  auto stop = link::EncodeStopPacket();
  WriteRaw(stop.data(), stop.size());
  {
    Released released(link_.env.cycle);
    link_.driver.close(ftHandle);
  }
  ftHandle = nullptr;
  link_.cardConnected = false;
}

void CTevraK720Win::PostHostMessage(std::string_view text) {
  qmx::PostHostMessage(link_, text);
}

void PostHostMessage(CardLink& link, std::string_view text) {
  // The host's string belongs to the host's thread: a cycle's text waits
  // there for Update.
  if (link.env.cycle.holder() == crossing::Holder::kCycle) {
    link.env.messages.Queue(text);
    return;
  }
  host::AssignHostString(link.env.host.Address(f::hostMessage), text);
  link.env.messages.HostPosted();
}

bool CTevraK720Win::WriteRaw(const uint8_t* bytes, uint32_t length) {
  uint32_t written = 0;
  Released released(link_.env.cycle);
  return link_.driver.write(ftHandle, const_cast<uint8_t*>(bytes), length, &written) ==
             link::kFtOk &&
         written == length;
}

void CTevraK720Win::TakeFrame(const uint8_t* bytes, bool withCounters) {
  const link::StatusFrame frame = link::DecodeStatusFrame(bytes);
  for (int j = 0; j < 4; ++j) cardPosition[j] = frame.position[j];
  if (withCounters) {
    const host::HostBlocks& h = link_.env.host;
    double spindle = 0.0;
    if (h.Get(f::spindleSpeedControl)) {
      // A 32-bit product, wrapping as the card's host arithmetic does.
      spindle = static_cast<int32_t>(static_cast<uint32_t>(frame.spindleCount) *
                                     static_cast<uint32_t>(link_.env.settings.spindleIndex));
    }
    h.Set(f::spindleMeasuredSpeed, spindle);
    cardMpgCount = frame.mpgCount;
    FollowHandwheel();
    h.Set(f::mpgCount, cardMpgCount);
  }
  for (int j = 0; j < 4; ++j) inputBytes[j] = frame.inputBytes[j];
  selectorBits = frame.selectorBits;
  cardFlags = frame.flags;
  if (withCounters) link_.env.host.Set(f::cardBusy, (frame.flags & link::flag::kIdleBit) ? 0 : 1);
}

void CTevraK720Win::FollowHandwheel() {
  if (link_.env.settings.mpgOperationMode == 0) return;
  if (!link_.env.callbacks.GetLED(host::code::kLedHandwheelMode)) return;
  const int32_t previous = link_.env.host.Get(f::mpgCount);
  // Both counts come from 24-bit fields, so the magnitudes cannot overflow.
  const int32_t d = std::abs(std::abs(cardMpgCount) - std::abs(previous));
  if (d <= 2) return;
  if (!link_.env.callbacks.GetLED(host::code::kLedHandwheelTurned))
    link_.env.callbacks.DoButton(host::code::kButtonHandwheelTurned);
  link_.mpgRawSpeed = d;
  const int32_t s = link_.mpgSpeed;
  if (d - s < 5) {
    link_.mpgSpeed = d;
    return;
  }
  const int32_t n = ((d + s) / 2 + s) / 2;
  if (n - s < 20) link_.mpgSpeed = n;
}

void CTevraK720Win::PollStatus() {
  if (!link_.cardConnected) return;
  const link::DriverApi& ft = link_.driver;
  uint32_t rx = 0, tx = 0, events = 0;
  link::FtStatus status;
  {
    Released released(link_.env.cycle);
    status = ft.getStatus(ftHandle, &rx, &tx, &events);
  }
  if (status != link::kFtOk) {
    link_.cardConnected = false;
    return;
  }
  if (rx > 2 * link::kStatusFrameSize) {
    Released released(link_.env.cycle);
    ft.purge(ftHandle, link::kPurgeReceive);
    return;
  }
  if (rx > link::kStatusFrameSize) {
    uint8_t frame[link::kStatusFrameSize];
    uint32_t got = 0;
    {
      Released released(link_.env.cycle);
      status = ft.read(ftHandle, frame, sizeof frame, &got);
    }
    // Only a complete frame is taken; a failed or short read would mix
    // stale bytes into positions and inputs.
    if (status == link::kFtOk && got == sizeof frame) TakeFrame(frame, true);
  }
  auto request = link::EncodeStatusRequest();
  WriteRaw(request.data(), request.size());
}

void UpdateAxisRates(CardLink& link) {
  const host::HostBlocks& h = link.env.host;
  for (int i = 0; i < host::kHostAxes; ++i) {
    const int32_t position = h.Get(f::axisStepPosition, i);
    h.SetAt(f::axisStepRate, i, WrapAbsDiff(position, link.previousStepPosition[i]));
    link.previousStepPosition[i] = position;
  }
}

}  // namespace qmx
