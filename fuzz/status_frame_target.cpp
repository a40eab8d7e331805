// Fuzz target of the status-frame path: PollStatus, then the input mapping,
// limit checks and handwheel selector of UpdateInputs, cycle after cycle,
// against a driver whose status results, byte counts, read counts and frame
// bytes all come from the input. Checks that a frame is taken exactly when
// a whole one was read, that nothing else changes the device's view of the
// card, and that an overfull queue is purged.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "host/host_blocks.h"
#include "link/device.h"
#include "link/protocol.h"
#include "null_platform.h"
#include "platform/platform.h"
#include "plugin/core.h"
#include "signals/signals.h"
#include "testhost/host_string_manager.h"

namespace qmx::fuzz {
namespace {

namespace f = host::field;

// What the driver answers in the cycle being run.
struct Cycle {
  bool statusFails = false;
  bool readFails = false;
  uint32_t rxWaiting = 0;
  uint32_t readCount = 0;  // what the read reports, whatever it copied
  uint8_t frame[link::kStatusFrameSize] = {};
  int reads = 0, purges = 0, writes = 0;
};
Cycle g_cycle;
uint8_t g_leds = 0;  // bit i: LED 57 (handwheel mode), 59..62, 117

link::FtStatus QMX_DRIVER_CALL Open(void*, uint32_t, link::FtHandle* h) {
  *h = reinterpret_cast<link::FtHandle>(0x10);
  return link::kFtOk;
}
link::FtStatus QMX_DRIVER_CALL Plain(link::FtHandle) {
  return link::kFtOk;
}
link::FtStatus QMX_DRIVER_CALL Latency(link::FtHandle, uint8_t) {
  return link::kFtOk;
}
link::FtStatus QMX_DRIVER_CALL Write(link::FtHandle, void*, uint32_t length, uint32_t* written) {
  ++g_cycle.writes;
  *written = length;
  return link::kFtOk;
}
link::FtStatus QMX_DRIVER_CALL Read(link::FtHandle, void* bytes, uint32_t length, uint32_t* got) {
  ++g_cycle.reads;
  auto* out = static_cast<uint8_t*>(bytes);
  for (uint32_t i = 0; i < length; ++i) out[i] = i < sizeof g_cycle.frame ? g_cycle.frame[i] : 0;
  *got = g_cycle.readCount;
  return g_cycle.readFails ? 4 : link::kFtOk;
}
link::FtStatus QMX_DRIVER_CALL Status(link::FtHandle, uint32_t* rx, uint32_t* tx, uint32_t* ev) {
  *rx = g_cycle.rxWaiting;
  *tx = *ev = 0;
  return g_cycle.statusFails ? 4 : link::kFtOk;
}
link::FtStatus QMX_DRIVER_CALL Purge(link::FtHandle, uint32_t) {
  ++g_cycle.purges;
  return link::kFtOk;
}

bool GetLed(int32_t code) {
  switch (code) {
    case host::code::kLedHandwheelMode:
      return g_leds & 1;
    case host::code::kLedHandwheelTurned:
      return g_leds & 2;
    default:
      return code >= 59 && code <= 62 && ((g_leds >> (code - 57)) & 1);
  }
}
double GetDro(int32_t) {
  return 0.01;
}
void DoButton(int32_t) {}

using FuzzPlatform = NullPlatform;

struct Blocks {
  std::vector<uint8_t> motion = std::vector<uint8_t>(host::kMotionBlockSize);
  std::vector<uint8_t> settings = std::vector<uint8_t>(host::kSettingsBlockSize);
  std::vector<uint8_t> planner = std::vector<uint8_t>(host::kPlannerBlockSize);
  std::vector<uint8_t> view = std::vector<uint8_t>(host::kViewBlockSize);
  void Clear() {
    for (auto* b : {&motion, &settings, &planner, &view}) std::memset(b->data(), 0, b->size());
  }
};

struct DeviceView {
  std::array<double, 4> position;
  std::array<uint8_t, 4> inputs;
  uint8_t selector, flags;
  int32_t mpg;
};

DeviceView ViewOf(const CTevraK720Win& d) {
  DeviceView v{};
  for (int j = 0; j < 4; ++j) v.position[j] = d.cardPosition[j];
  for (int j = 0; j < 4; ++j) v.inputs[j] = d.inputBytes[j];
  v.selector = d.selectorBits;
  v.flags = d.cardFlags;
  v.mpg = d.cardMpgCount;
  return v;
}

bool Same(const DeviceView& a, const DeviceView& b) {
  return a.position == b.position && a.inputs == b.inputs && a.selector == b.selector &&
         a.flags == b.flags && a.mpg == b.mpg;
}

}  // namespace

int StatusFrame(const uint8_t* data, size_t size) {
  static Blocks blocks;  // 3 MB: allocated once, cleared per input
  blocks.Clear();
  FuzzInput in(data, size);
  testhost::HostStringManager strings;
  FuzzPlatform platform;
  auto core = std::make_unique<Core>(platform);
  core->host.Attach(blocks.motion.data(), blocks.settings.data(), blocks.planner.data(),
                    blocks.view.data());
  const host::HostBlocks& h = core->host;
  h.Set(f::hostMessage, strings.Make(""));
  core->callbacks.getLed = GetLed;
  core->callbacks.getDro = GetDro;
  core->callbacks.doButton = DoButton;
  link::DriverApi& d = core->link.driver;
  d.openEx = Open;
  d.cyclePort = Plain;
  d.setLatencyTimer = Latency;
  d.write = Write;
  d.read = Read;
  d.getStatus = Status;
  d.purge = Purge;
  d.close = Plain;
  core->link.driverLoaded = true;

  // The host's and the plug-in's settings for this input.
  g_leds = in.Byte();
  core->settings.mpgOperationMode = in.Byte() & 1;
  core->settings.spindleIndex = static_cast<int32_t>(in.U32());
  h.Set(f::spindleSpeedControl, in.Byte() & 1);
  h.Set(f::limitOverride, in.Byte() & 1);
  for (int k = 0; k < 6; ++k) {
    const size_t signal = in.Byte() % f::kInputSignals;
    h.SetAt(f::inputActive, signal, 1);
    h.SetAt(f::inputPin, signal, in.Byte());
    h.SetAt(f::inputPort, signal, static_cast<uint8_t>(1 + (in.Byte() & 1)));
    h.SetAt(f::inputNegated, signal, in.Byte() & 1);
  }

  core->TakeDevice(std::make_unique<CTevraK720Win>(core->link));
  CTevraK720Win& dev = *core->link.device;
  core->link.cardConnected = true;
  while (in.Remaining() > 0) {
    const uint8_t flags = in.Byte();
    g_cycle = Cycle{};
    g_cycle.statusFails = flags & 1;
    g_cycle.readFails = flags & 2;
    // Mostly the counts around one and two frames, sometimes anything.
    g_cycle.rxWaiting = (flags & 4) ? in.U32() : in.Byte() % 80;
    g_cycle.readCount = (flags & 8) ? in.U32() : (flags & 16) ? in.Byte() % 30 : 23;
    const std::string frame = in.Bytes(sizeof g_cycle.frame);
    std::memcpy(g_cycle.frame, frame.data(), frame.size());

    const DeviceView before = ViewOf(dev);
    dev.PollStatus();
    const bool taken = !g_cycle.statusFails && g_cycle.rxWaiting > 23 && g_cycle.rxWaiting <= 46 &&
                       !g_cycle.readFails && g_cycle.readCount == 23;
    if (g_cycle.statusFails) {
      QMX_FUZZ_CHECK(!core->link.cardConnected);
      QMX_FUZZ_CHECK(g_cycle.reads == 0 && g_cycle.writes == 0);
    } else if (g_cycle.rxWaiting > 46) {
      QMX_FUZZ_CHECK(g_cycle.purges == 1 && g_cycle.reads == 0 && g_cycle.writes == 0);
    } else {
      QMX_FUZZ_CHECK(g_cycle.writes == 1);  // the next status request
    }
    if (taken) {
      const link::StatusFrame expected = link::DecodeStatusFrame(g_cycle.frame);
      for (int j = 0; j < 4; ++j) QMX_FUZZ_CHECK(dev.cardPosition[j] == expected.position[j]);
      QMX_FUZZ_CHECK(dev.cardMpgCount == expected.mpgCount);
      QMX_FUZZ_CHECK(h.Get(f::mpgCount) == expected.mpgCount);
      QMX_FUZZ_CHECK(dev.cardFlags == expected.flags);
      QMX_FUZZ_CHECK(h.Get(f::cardBusy) == ((expected.flags & 0x80) ? 0 : 1));
      QMX_FUZZ_CHECK(expected.position[0] >= -0x7FFFFF && expected.position[0] <= 0x7FFFFF);
    } else {
      QMX_FUZZ_CHECK(Same(before, ViewOf(dev)));
    }
    UpdateInputs(core->signals, core->motion.state.limitsSuppressed);
    UpdateAxisRates(core->link);
    core->link.cardConnected = true;  // the next cycle's Connect, in short
  }
  // The plug-in may have replaced the message string; release the last one.
  host::ReleaseHostString(h.Get(f::hostMessage));
  core->link.device.reset();
  return 0;
}

}  // namespace qmx::fuzz
