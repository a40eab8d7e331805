// The reliability rig: activities, fault injection and the after-checks.
// Faults are injected through the test host's schedule, so they land on
// the host thread at the chosen simulated moment, even while a control
// cycle is in progress on the timer thread.
#include "rig.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "link/messages.h"
#include "link/protocol.h"
#include "mill.h"

namespace qmx::reliability {

namespace f = host::field;
using sim::DriverCall;
using sim::TheWorld;

namespace {
constexpr int kProbeAxis = 2;
constexpr int kHomeAxis = 2;
constexpr double kProbeSentinel = 123.0;
constexpr int64_t kHomeStartSteps = -600;     // Z, 600 steps below its home switch
constexpr int64_t kProbeStartSteps = -11000;  // Z, 1000 steps above the surface
// Homing resets the host's position where it sees the switch release; a
// back-off packet played twice or lost moves the machine by up to one
// packet of one-step slices.
constexpr int64_t kHomeTolerance = 25;
constexpr double kActivityLimitMs = 30000;
bool g_measuringHoming = false;

uint64_t Opens() {
  return TheWorld().Lock().card().Stats().opens;
}
uint64_t StatusRequests() {
  return TheWorld().Lock().card().Stats().statusRequests.packets;
}

std::vector<uint8_t> CurrentFrameBytes() {
  std::vector<uint8_t> bytes(link::kStatusFrameSize);
  const link::StatusFrame frame = TheWorld().Lock().card().CurrentFrame();
  link::EncodeStatusFrame(frame, bytes.data());
  return bytes;
}

void Inject(const std::vector<uint8_t>& bytes) {
  TheWorld().Lock().card().InjectReceive(bytes.data(), bytes.size());
}
}  // namespace

const char* Name(Activity a) {
  switch (a) {
    case Activity::kIdle:
      return "Idle";
    case Activity::kStreaming:
      return "Streaming";
    case Activity::kJog:
      return "Jog";
    case Activity::kHoming:
      return "Homing";
    case Activity::kProbe:
      return "Probe";
    case Activity::kDwell:
      return "Dwell";
    default:
      return "?";
  }
}

const char* Name(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "None";
    case Fault::kUnplugReplug:
      return "UnplugReplug";
    case Fault::kPowerLoss:
      return "PowerLoss";
    case Fault::kStatusFailsOnce:
      return "StatusFailsOnce";
    case Fault::kStatusFailsAWhile:
      return "StatusFailsAWhile";
    case Fault::kReadFailsOnce:
      return "ReadFailsOnce";
    case Fault::kReadFailsAWhile:
      return "ReadFailsAWhile";
    case Fault::kWriteFailsOnce:
      return "WriteFailsOnce";
    case Fault::kWriteFailsAWhile:
      return "WriteFailsAWhile";
    case Fault::kShortWriteOnce:
      return "ShortWriteOnce";
    case Fault::kShortWriteTwice:
      return "ShortWriteTwice";
    case Fault::kShortWritesAWhile:
      return "ShortWritesAWhile";
    case Fault::kReceiveOverflow:
      return "ReceiveOverflow";
    case Fault::kTruncatedFrame:
      return "TruncatedFrame";
    case Fault::kGarbledFrame:
      return "GarbledFrame";
    case Fault::kStrayByte:
      return "StrayByte";
    case Fault::kStopPlug:
      return "StopPlug";
    case Fault::kStopPlugInReconnect:
      return "StopPlugInReconnect";
    case Fault::kUpdateStops:
      return "UpdateStops";
    case Fault::kConcurrentEntryPoints:
      return "ConcurrentEntryPoints";
    case Fault::kConcurrentDuringReconnect:
      return "ConcurrentDuringReconnect";
    default:
      return "?";
  }
}

bool EndsThePlugin(Fault f) {
  return f == Fault::kStopPlug || f == Fault::kStopPlugInReconnect;
}

// Where the design lets positions drift without a message: the plug-in
// cannot see a controller restart behind a live USB link, gives jog and
// sequence packets no send-recovery check, and corrects a probe's
// positions only once the probe has touched. (A short motion write says
// that positions may be lost.)
const char* SilentDriftReason(Activity a, Fault f) {
  switch (f) {
    case Fault::kPowerLoss:
      return "controller restart behind a live USB link";
    case Fault::kShortWriteTwice:
    case Fault::kShortWritesAWhile:
      return a == Activity::kStreaming ? nullptr : "jog and sequence packets are not recovered";
    case Fault::kStopPlug:
    case Fault::kStopPlugInReconnect:
      return a == Activity::kProbe ? "stopped before the probe's correction" : nullptr;
    default:
      return nullptr;
  }
}

bool SaysPositionsMayBeWrong(const std::string& text) {
  return text == msg::kUsbDisconnected || text == msg::kDataSendFailed || text == msg::kMotionShort;
}

double ActivityMs(Activity a) {
  switch (a) {
    case Activity::kStreaming:
      return 1500;
    case Activity::kJog:
      return 900;
    case Activity::kHoming:
      return 1300;
    case Activity::kProbe:
      return 700;
    case Activity::kDwell:
      return 1000;
    default:
      return 500;
  }
}

double FaultMs(Fault f) {
  switch (f) {
    case Fault::kUnplugReplug:
      return 300;
    case Fault::kStatusFailsAWhile:
    case Fault::kReadFailsAWhile:
    case Fault::kWriteFailsAWhile:
    case Fault::kShortWriteOnce:
    case Fault::kShortWriteTwice:
    case Fault::kShortWritesAWhile:
      return 200;
    case Fault::kStopPlugInReconnect:
      return 600;
    case Fault::kUpdateStops:
      return 800;
    case Fault::kConcurrentEntryPoints:
    case Fault::kConcurrentDuringReconnect:
      return 600;
    default:
      return 0;
  }
}

int64_t CleanHomingOffset() {
  static const int64_t offset = [] {
    if (testhost::TestHost::Current()) std::abort();  // one host at a time: call it first
    g_measuringHoming = true;
    Rig rig;
    std::mt19937 random(0);
    rig.Run(Activity::kHoming, Fault::kNone, 0, random);
    g_measuringHoming = false;
    return rig.lastHomeOffset_;
  }();
  return offset;
}

Rig::Rig(const sim::WorldConfig& config) : machine_(config.machine) {
  host_ = std::make_unique<testhost::TestHost>(config);
  e2e::ConfigureMillHost(*host_, machine_);
  host_->Start();
  host_->RunFor(500);
}

Rig::~Rig() = default;

int32_t Rig::StepPosition(int axis) {
  return h().Get(f::axisStepPosition, axis);
}

int64_t Rig::Counter(int axis) {
  return TheWorld().Lock().card().Counter(axis);
}

std::array<int64_t, 4> Rig::Offsets() {
  std::array<int64_t, 4> o{};
  for (int j = 0; j < 4; ++j) o[j] = StepPosition(j) - Counter(j);
  return o;
}

bool Rig::AtRest() {
  if (h().Get(f::homingActive) || h().Get(f::dwellActive) || h().Get(f::cardBusy)) return false;
  if (h().Get(f::trajReadIndex) != h().Get(f::trajWriteIndex) || !host_->planner().Done())
    return false;
  for (int i = 0; i < 6; ++i)
    if (h().Get(f::axisJogging, i)) return false;
  return true;
}

void Rig::Begin(Activity activity, std::mt19937& random) {
  testhost::TestHost& t = *host_;
  const testhost::PluginApi& api = t.api();
  switch (activity) {
    case Activity::kIdle:
      break;
    case Activity::kStreaming: {
      testhost::StepVector p;
      for (int j = 0; j < 4; ++j) p[j] = StepPosition(j);
      if (jobMoves > 0) {
        // A job: moves wandering around where it starts, ending there.
        for (int m = 0; m < jobMoves; ++m) {
          testhost::StepVector q = p;
          for (int j = 0; j < 4; ++j) q[j] += static_cast<int32_t>(random() % 6001) - 3000;
          t.QueueMove(q, 3000.0 + static_cast<double>(random() % 6000), 50000.0, m + 1);
        }
        t.QueueMove(p, 8000.0, 50000.0, jobMoves + 1);
        break;
      }
      const int32_t dx = 2000 + static_cast<int32_t>(random() % 2000);
      t.QueueMove({p[0] + dx, p[1] + 2000, p[2] - 800, p[3] + 600}, 6000.0, 50000.0, 1);
      t.QueueMove({p[0] + 500, p[1] + 100, p[2] - 100, p[3] + 50}, 8000.0, 50000.0, 2);
      break;
    }
    case Activity::kJog: {
      const int axis = static_cast<int>(random() % 4);
      const int32_t direction = static_cast<int32_t>(random() % 2);
      api.JogOn(axis, direction, 0.0);
      t.At(t.NowMs() + 700, [&api, axis] { api.JogOff(axis); });
      break;
    }
    case Activity::kHoming:
      api.Home(kHomeAxis);
      break;
    case Activity::kProbe:
      api.Probe();
      break;
    case Activity::kDwell:
      api.DoDwell(1.0);
      break;
    default:
      break;
  }
}

void Rig::Schedule(Fault fault, double atMs, double startMs, std::mt19937& random) {
  testhost::TestHost& t = *host_;
  const double at = startMs + atMs;
  const double end = at + FaultMs(fault);
  auto card = [] { return TheWorld().Lock(); };
  const uint32_t cut = 1 + static_cast<uint32_t>(random() % (link::kMotionPacketSize - 1));
  const sim::ShortWritePlan plan{.writes = 1, .fewerBy = cut, .minLength = 275};
  switch (fault) {
    case Fault::kNone:
    case Fault::kConcurrentEntryPoints:
      break;
    case Fault::kUnplugReplug:
      t.At(at, [card] { card().card().Unplug(); });
      t.At(end, [card] { card().card().Plug(); });
      break;
    case Fault::kConcurrentDuringReconnect:
      t.At(at, [card] { card().card().Unplug(); });
      t.At(at + 300, [card] { card().card().Plug(); });
      break;
    case Fault::kPowerLoss:
      t.At(at, [card] { card().card().PowerLoss(); });
      break;
    case Fault::kStatusFailsOnce:
      t.At(at, [card] { card().card().FailCalls(DriverCall::kGetStatus, 1); });
      break;
    case Fault::kReadFailsOnce:
      t.At(at, [card] { card().card().FailCalls(DriverCall::kRead, 1); });
      break;
    case Fault::kWriteFailsOnce:
      t.At(at, [card] { card().card().FailCalls(DriverCall::kWrite, 1); });
      break;
    case Fault::kStatusFailsAWhile:
    case Fault::kReadFailsAWhile:
    case Fault::kWriteFailsAWhile: {
      const DriverCall call = fault == Fault::kStatusFailsAWhile ? DriverCall::kGetStatus
                              : fault == Fault::kReadFailsAWhile ? DriverCall::kRead
                                                                 : DriverCall::kWrite;
      t.At(at, [card, call] { card().card().FailCalls(call); });
      t.At(end, [card] { card().card().ClearFailures(); });
      break;
    }
    case Fault::kShortWriteOnce:
    case Fault::kShortWriteTwice:
    case Fault::kShortWritesAWhile: {
      // Motion packets written in the window are cut; a window without
      // one cuts nothing.
      sim::ShortWritePlan cutting = plan;
      cutting.writes = fault == Fault::kShortWriteOnce    ? 1
                       : fault == Fault::kShortWriteTwice ? 2
                                                          : UINT32_MAX;
      t.At(at, [card, cutting] { card().card().CutWrites(cutting); });
      t.At(end, [card] { card().card().CutWrites({.writes = 0}); });
      break;
    }
    case Fault::kReceiveOverflow:
      t.At(at, [card] {
        // Whole frames until the queue cannot take the last one.
        const std::vector<uint8_t> frame = CurrentFrameBytes();
        size_t room = 0;
        {
          auto w = card();
          room = 64 * 1024 - w.card().ReceiveWaiting();
        }
        std::vector<uint8_t> flood;
        while (flood.size() <= room) flood.insert(flood.end(), frame.begin(), frame.end());
        Inject(flood);
      });
      break;
    case Fault::kTruncatedFrame: {
      const size_t keep = 1 + random() % (link::kStatusFrameSize - 1);
      t.At(at, [keep] {
        std::vector<uint8_t> frame = CurrentFrameBytes();
        frame.resize(keep);
        Inject(frame);
      });
      break;
    }
    case Fault::kGarbledFrame: {
      std::vector<uint8_t> bytes(link::kStatusFrameSize);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      t.At(at, [bytes] { Inject(bytes); });
      break;
    }
    case Fault::kStrayByte: {
      const std::vector<uint8_t> bytes{static_cast<uint8_t>(random())};
      t.At(at, [bytes] { Inject(bytes); });
      break;
    }
    case Fault::kStopPlug:
      t.At(at, [&t] { t.Stop(); });
      break;
    case Fault::kStopPlugInReconnect:
      t.At(at, [card] { card().card().Unplug(); });
      t.At(at + 250, [&t] { t.Stop(); });
      t.At(end, [card] { card().card().Plug(); });
      break;
    case Fault::kUpdateStops:
      t.At(at, [&t] { t.autoUpdate = false; });
      t.At(end, [&t] { t.autoUpdate = true; });
      break;
    default:
      break;
  }
}

// A second thread calls entry points at random while the host thread runs
// cycles. It touches nothing of the test host's but the plug-in's entry
// points: the host's own reads and writes of its blocks stay on its thread.
void Rig::RunConcurrent(Activity activity, Fault fault, double atMs, double startMs,
                        std::mt19937& random) {
  testhost::TestHost& t = *host_;
  t.RunFor(std::max(0.0, startMs + atMs - t.NowMs()));
  const testhost::PluginApi& api = t.api();
  // JogOn reads the ring indices, which the host's planner writes on the
  // host's thread; while the host streams, only the host thread may jog.
  const bool mayJog = activity != Activity::kStreaming;
  // Reset without a card posts a message, which the host reads on its own
  // thread; during a reconnect only the host thread may reset.
  const bool mayReset = fault != Fault::kConcurrentDuringReconnect;
  const int32_t menuId = testhost::TestHost::kMenuRangeStart;
  std::atomic<bool> done{false};
  const uint32_t seed = static_cast<uint32_t>(random());
  std::thread caller([&api, &done, seed, mayJog, mayReset, menuId] {
    std::mt19937 r(seed);
    for (int i = 0; i < 400 && !done.load(); ++i) {
      const int axis = static_cast<int>(r() % 4);
      switch (r() % 10) {
        case 0:
          if (mayJog) api.JogOn(axis, static_cast<int32_t>(r() % 2), 0.0);
          break;
        case 1:
          api.JogOff(axis);
          break;
        case 2:
          api.Home(static_cast<int16_t>(axis));
          break;
        case 3:
          api.Probe();
          break;
        case 4:
          api.DoDwell(0.02);
          break;
        case 5:
          if (mayReset) api.Reset();
          break;
        case 6:
          api.Notify(static_cast<int32_t>(3 + r() % 3));
          break;
        case 7:
          api.Notify(menuId);
          break;
        default:
          api.JogOff(axis);
          break;
      }
      std::this_thread::yield();
    }
  });
  for (double ms = 0; ms < FaultMs(fault); ms += 25) t.RunFor(25);
  done = true;
  caller.join();
  t.RunUntil([] { return TheWorld().Lock().card().HandleOpen(); }, 2000);
  t.RunFor(100);  // the link is up again: the reset below reaches the plug-in's state
  // The operator's reset brings whatever that left to rest, a dwell's flag
  // included.
  api.Reset();
}

bool Rig::RunToRest(Activity activity, bool probeMayBeCancelled, uint64_t probePacketsBefore,
                    double notBeforeMs, double limitMs) {
  testhost::TestHost& t = *host_;
  const double until = t.NowMs() + limitMs;
  auto finished = [&] {
    if (t.NowMs() < notBeforeMs) return false;
    if (h().Get(f::emergency)) return true;
    // A probe whose packet never reached the card is refused, with no
    // result; any other probe ends with one.
    if (activity == Activity::kProbe && !probeMayBeCancelled &&
        h().Get(f::probeResult, kProbeAxis) == kProbeSentinel &&
        TheWorld().Lock().card().Stats().probePackets.packets > probePacketsBefore)
      return false;
    return AtRest();
  };
  return t.RunUntil(finished, until - t.NowMs());
}

Outcome Rig::Run(Activity activity, Fault fault, double atMs, std::mt19937& random) {
  Outcome out;
  testhost::TestHost& t = *host_;
  if (activity == Activity::kHoming) {
    // Moved behind the host's back: the axis is no longer referenced, and
    // is again only if this homing finishes (a link lost ends it early).
    TheWorld().Lock().machine().MoveTo(kHomeAxis, kHomeStartSteps);
    h().SetAt(f::axisReferenced, kHomeAxis, 0);
  } else if (activity == Activity::kProbe) {
    TheWorld().Lock().machine().MoveTo(kProbeAxis, kProbeStartSteps);
    h().SetAt(f::axisPosition, kProbeAxis, -50.0);
    h().SetAt(f::probeTarget, kProbeAxis, -80.0);
    h().Set(f::probeFeed, 10.0);
    h().SetAt(f::probeResult, kProbeAxis, kProbeSentinel);
  }
  t.RunFor(200);  // the plug-in sees the switches where the machine now is
  Baseline base;
  base.offsets = Offsets();
  for (int j = 0; j < 3; ++j) base.probeStart[j] = StepPosition(j);
  base.probePackets = TheWorld().Lock().card().Stats().probePackets.packets;
  if (activity == Activity::kHoming && !g_measuringHoming) base.homeReference = CleanHomingOffset();
  const size_t messagesBefore = MessageCount();
  const uint64_t opensBefore = Opens();

  const double start = t.NowMs();
  Begin(activity, random);
  Schedule(fault, atMs, start, random);
  if (fault == Fault::kConcurrentEntryPoints || fault == Fault::kConcurrentDuringReconnect) {
    out.agreeJudged = false;
    RunConcurrent(activity, fault, atMs, start, random);
  }
  const double faultOver = start + atMs + FaultMs(fault);

  if (EndsThePlugin(fault)) {
    t.RunFor(std::max(0.0, faultOver - t.NowMs()) + 1500);
    out.rest = t.stopped();
    const uint64_t opens = Opens();
    TheWorld().Lock().card().Plug();
    t.RunFor(500);
    const bool open = TheWorld().Lock().card().HandleOpen();
    out.linkUp = t.stopped() && t.timers().live() == 0 && !open && Opens() == opens;
    out.statusInStep = out.motionWorks = true;  // nothing left to talk to
  } else {
    out.rest = RunToRest(
        activity,
        fault == Fault::kConcurrentEntryPoints || fault == Fault::kConcurrentDuringReconnect,
        base.probePackets, faultOver + 100, kActivityLimitMs);
    if (!out.rest) out.detail += "activity did not come to rest; ";
  }
  // Whatever the card still holds plays out before the positions are read.
  t.RunFor(600);
  const std::vector<testhost::HostMessage> all = t.Messages();
  for (size_t i = messagesBefore; i < all.size(); ++i) out.messages.push_back(all[i].text);
  out.told = std::any_of(out.messages.begin(), out.messages.end(), SaysPositionsMayBeWrong);
  out.reconnected = Opens() > opensBefore;
  out.emergency = h().Get(f::emergency) != 0;
  CheckAgreement(activity, base, out);
  if (!EndsThePlugin(fault)) CheckAfterwards(out);
  return out;
}

void Rig::CheckAgreement(Activity activity, const Baseline& base, Outcome& out) {
  const std::array<int64_t, 4>& before = base.offsets;
  const std::array<int32_t, 3>& probeStart = base.probeStart;
  const bool probePacketSent =
      TheWorld().Lock().card().Stats().probePackets.packets > base.probePackets;
  const int64_t homeReference = base.homeReference;
  if (!out.agreeJudged) {
    out.agree = true;
    return;
  }
  std::array<int64_t, 4> expected = before;
  const std::array<int64_t, 4> now = Offsets();
  bool agree = true;
  std::ostringstream why;
  if (activity == Activity::kProbe && probePacketSent) {
    // The probe packet restarts the X, Y and Z counters; once the probe has
    // touched, the plug-in sets the host's positions from them (Z three
    // steps short).
    const bool corrected = h().Get(f::probeResult, kProbeAxis) != kProbeSentinel;
    for (int j = 0; j < 3; ++j) expected[j] = probeStart[j] - (j == 2 && corrected ? 3 : 0);
  }
  const bool homed = activity == Activity::kHoming && h().Get(f::axisReferenced, kHomeAxis);
  for (int j = 0; j < 4; ++j) {
    if (homed && j == kHomeAxis) {
      // Homing sets the host's position where it saw the switch release;
      // judged against where a homing without faults leaves the machine.
      const int64_t d = TheWorld().Lock().machine().PositionSteps(j) - StepPosition(j);
      lastHomeOffset_ = d;
      if (std::llabs(d - homeReference) > kHomeTolerance) {
        agree = false;
        why << "homed axis " << (d - homeReference) << " steps from a clean homing; ";
      }
      continue;
    }
    if (now[j] != expected[j]) {
      agree = false;
      why << "axis " << j << " off by " << (now[j] - expected[j]) << "; ";
    }
  }
  out.agree = agree;
  out.detail += why.str();
}

void Rig::CheckAfterwards(Outcome& out) {
  testhost::TestHost& t = *host_;
  if (out.emergency) {
    // The operator jogs any axis that ran onto a limit switch back off it
    // (with the limits overridden), clears the alarm, and the host drops
    // the rest of its job. Entry points at random moments can do that:
    // a jog at full speed just after homing ends near the plus limit.
    {
      auto world = TheWorld().Lock();
      sim::Machine& m = world.machine();
      for (int j = 0; j < 4; ++j)
        if (m.PlusLimitActive(j) || m.MinusLimitActive(j))
          m.MoveTo(j, m.Config().axis[j].startSteps);
    }
    t.RunFor(100);  // the plug-in sees the switches released
    h().Set(f::emergency, 0);
    h().Set(f::trajWriteIndex, h().Get(f::trajReadIndex));
    t.planner() = testhost::Planner();
  }
  // The link: the card answers status requests again.
  t.RunUntil([] { return TheWorld().Lock().card().HandleOpen(); }, 5000);
  const uint64_t requests = StatusRequests();
  t.RunFor(500);
  const bool open = TheWorld().Lock().card().HandleOpen();
  out.linkUp = open && StatusRequests() >= requests + 15;
  if (!out.linkUp) out.detail += "link not back; ";

  // The status stream: the host sees a handwheel count the card now has.
  TheWorld().Lock().card().AddHandwheelCounts(333);
  t.RunFor(300);
  const int32_t wheel = sim::WrapCounter24(TheWorld().Lock().card().HandwheelCount());
  out.statusInStep = h().Get(f::mpgCount) == wheel;
  if (!out.statusInStep)
    out.detail += "handwheel " + std::to_string(h().Get(f::mpgCount)) + " vs card " +
                  std::to_string(wheel) + "; ";

  // Motion: a streamed move reaches the card step for step.
  const std::array<int64_t, 4> before = Offsets();
  testhost::StepVector target;
  for (int j = 0; j < 4; ++j) target[j] = StepPosition(j) + 400;
  t.QueueMove(target, 4000.0, 50000.0, 77);
  const bool done = t.RunUntil([this] { return AtRest(); }, 10000);
  t.RunFor(400);
  const std::array<int64_t, 4> after = Offsets();
  out.motionWorks = done && after == before;
  for (int j = 0; j < 4; ++j) out.motionWorks = out.motionWorks && StepPosition(j) == target[j];
  if (!out.motionWorks) {
    std::ostringstream why;
    why << "the move after the fault did not arrive exactly (" << (done ? "ended" : "never ended")
        << ", ring " << h().Get(f::trajReadIndex) << ".." << h().Get(f::trajWriteIndex) << " busy "
        << int(h().Get(f::cardBusy)) << " jogging " << int(h().Get(f::axisJogging, 0))
        << int(h().Get(f::axisJogging, 1)) << int(h().Get(f::axisJogging, 2))
        << int(h().Get(f::axisJogging, 3)) << " homing " << int(h().Get(f::homingActive))
        << " dwell " << h().Get(f::dwellActive) << " emergency " << int(h().Get(f::emergency));
    for (int j = 0; j < 4; ++j)
      why << ", axis " << j << " at " << StepPosition(j) - target[j] << " off "
          << after[j] - before[j];
    out.detail += why.str() + "); ";
  }
}

}  // namespace qmx::reliability
