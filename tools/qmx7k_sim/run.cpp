// The built-in job: home every axis, jog, a few streamed moves, a dwell
// and a probe, each step waited for in simulated time.
#include "run.h"

#include <iconv.h>

#include <cstdio>
#include <functional>

#include "host/host_blocks.h"

namespace qmx::tool {

namespace f = host::field;

namespace {

constexpr const char* kAxisNames = "XYZA";

void ConfigureMill(testhost::TestHost& host, const sim::MachineConfig& machine) {
  for (int i = 0; i < 4; ++i) {
    const sim::AxisSetup& a = machine.axis[i];
    testhost::AxisTuning t;
    t.stepsPerUnit = a.stepsPerUnit;
    t.maxVelocity = 25;
    t.acceleration = 250;
    t.homeSpeedPercent = 10;
    t.homeNegative = a.homeNegative;
    t.homeStepPosition = static_cast<int32_t>(a.homeSteps);
    t.softLimitMin = static_cast<int32_t>(a.minusLimitSteps + 200);
    t.softLimitMax = static_cast<int32_t>(a.plusLimitSteps - 200);
    host.ConfigureAxis(i, t);
    host.ConfigureInput(f::HomeSignal(i), a.home.pin);
    host.ConfigureInput(f::PlusLimitSignal(i), a.plusLimit.pin);
    host.ConfigureInput(f::MinusLimitSignal(i), a.minusLimit.pin);
  }
  host.ConfigureInput(f::kProbeSignal, machine.probe.pin.pin);
  host.ConfigureOutput(0, 1);  // spindle on
  host.ConfigureOutput(1, 2);  // coolant
}

class Job {
 public:
  Job(testhost::TestHost& host, RunResult& result) : host_(host), r_(result) {}
  void Note(const std::string& text) { r_.events.push_back({host_.NowMs(), text}); }
  bool WaitFor(const std::string& what, const std::function<bool()>& done, double limitMs) {
    if (host_.RunUntil(done, limitMs)) return true;
    Note(what + ": did not finish within " + std::to_string(limitMs / 1000) + " s");
    r_.ok = false;
    return false;
  }
  const host::HostBlocks& h() { return host_.blocks(); }
  bool Idle() {
    return h().Get(f::homingActive) == 0 &&
           h().Get(f::trajReadIndex) == h().Get(f::trajWriteIndex) && host_.planner().Done() &&
           h().Get(f::cardBusy) == 0;
  }

  void Demo() {
    for (int axis = 2; axis >= 0; --axis) {  // Z first, clear of the work
      Note(std::string("Home ") + kAxisNames[axis]);
      host_.api().Home(static_cast<int16_t>(axis));
      if (!WaitFor(
              "homing", [&] { return h().Get(f::homingActive) == 0; }, 120000))
        return;
      host_.RunFor(1000);
      char line[128];
      std::snprintf(line, sizeof line, "  %c homed at %d steps, referenced %d", kAxisNames[axis],
                    h().Get(f::axisStepPosition, axis), h().Get(f::axisReferenced, axis));
      Note(line);
    }
    Note("Jog X- for 0.5 s, then release");
    host_.api().JogOn(0, 1, 0.0);
    host_.RunFor(500);
    host_.api().JogOff(0);
    if (!WaitFor(
            "jog", [&] { return Idle(); }, 20000))
      return;
    Note("  X at rest at " + std::to_string(h().Get(f::axisStepPosition, 0)) + " steps");

    Note("Spindle on at half speed");
    host_.blocks().Set(f::spindleSpeedControl, 1);
    host_.blocks().Set(f::spindlePwmEnabled, 1);
    host_.blocks().Set(f::spindleSpeedRatio, 0.5);
    host_.blocks().SetAt(f::outputState, 0, 1);
    host_.api().Notify(3);

    Note("Streamed moves: a 40 x 30 mm rectangle at Z -5 mm");
    const int32_t x0 = h().Get(f::axisStepPosition, 0) - 20000;
    const int32_t y0 = h().Get(f::axisStepPosition, 1) - 15000;
    const testhost::StepVector corners[] = {{x0, y0, -1000, 0},
                                            {x0 + 8000, y0, -1000, 0},
                                            {x0 + 8000, y0 + 6000, -1000, 0},
                                            {x0, y0 + 6000, -1000, 0},
                                            {x0, y0, -1000, 0}};
    int32_t tag = 1;
    for (const auto& c : corners) host_.QueueMove(c, 8000.0, 100000.0, tag++);
    if (!WaitFor(
            "moves", [&] { return Idle(); }, 120000))
      return;
    Note("Dwell 0.5 s");
    host_.api().DoDwell(0.5);
    if (!WaitFor(
            "dwell", [&] { return h().Get(f::dwellActive) == 0; }, 5000))
      return;

    Note("Spindle off; probe Z down at 10 mm/s");
    host_.api().Notify(4);
    host_.blocks().SetAt(f::outputState, 0, 0);
    const double zUnits = h().Get(f::axisStepPosition, 2) / 200.0;
    host_.blocks().SetAt(f::axisPosition, 2, zUnits);
    host_.blocks().SetAt(f::probeTarget, 2, zUnits - 80.0);
    host_.blocks().Set(f::probeFeed, 10.0);
    host_.blocks().SetAt(f::probeResult, 2, 1e9);
    host_.api().Probe();
    if (!WaitFor(
            "probe", [&] { return h().Get(f::probeResult, 2) != 1e9; }, 60000))
      return;
    host_.RunFor(500);
    char line[128];
    std::snprintf(line, sizeof line, "  contact: Z step position %d (%.3f mm)",
                  h().Get(f::axisStepPosition, 2), h().Get(f::axisStepPosition, 2) / 200.0);
    Note(line);
    r_.probeZ = h().Get(f::axisStepPosition, 2) / 200.0;
  }

 private:
  testhost::TestHost& host_;
  RunResult& r_;
};

std::string FromGbk(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
  std::string out(gbk.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(gbk.data());
  size_t inLeft = gbk.size(), outLeft = out.size();
  char* o = out.data();
  const size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return gbk;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

RunResult Run(const Options& options) {
  sim::WorldConfig config;
  if (options.fifoDepth) config.card.fifoDepth = options.fifoDepth;
  RunResult r;
  testhost::TestHost host(
      config, options.pluginPath.empty() ? testhost::DefaultPluginPath() : options.pluginPath);
  ConfigureMill(host, config.machine);
  if (options.unplugged) sim::TheWorld().Lock().card().Unplug();
  host.Start();
  r.displayName = host.displayName();
  host.RunFor(200);
  Job job(host, r);
  if (options.demo && !options.unplugged) job.Demo();
  if (options.seconds > 0) host.RunFor(options.seconds * 1000);
  host.RunFor(100);
  r.simulatedMs = host.NowMs();
  r.cycles = host.timers().ticksRun();
  for (const auto& m : host.Messages()) r.messages.push_back({m.timeMs, FromGbk(m.text)});
  for (int i = 0; i < 4; ++i) r.hostSteps[i] = host.blocks().Get(f::axisStepPosition, i);
  {
    auto world = sim::TheWorld().Lock();
    r.connected = world.card().HandleOpen();
    r.card = world.card().Stats();
    for (int i = 0; i < 4; ++i) {
      r.cardCounters[i] = world.card().Counter(i);
      r.machineSteps[i] = world.machine().PositionSteps(i);
    }
    r.inputWord = world.card().InputWord();
    r.outputs = world.card().OutputBytes();
    r.direction = world.card().DirectionByte();
    r.spindle = world.card().SpindleByte();
  }
  host.Stop();
  return r;
}

void PrintReport(const RunResult& r, std::FILE* out) {
  std::fprintf(out, "QMX-7K plug-in on the simulated mill\n");
  std::fprintf(out, "  display name    %s\n", r.displayName.c_str());
  std::fprintf(out, "  link            %s\n", r.connected ? "connected" : "no card");
  std::fprintf(out, "  simulated time  %.3f s, %d control cycles\n", r.simulatedMs / 1000,
               r.cycles);
  if (!r.events.empty()) {
    std::fprintf(out, "\nJob\n");
    for (const Event& e : r.events)
      std::fprintf(out, "  %9.3f s  %s\n", e.timeMs / 1000, e.text.c_str());
  }
  std::fprintf(out, "\nCard traffic          packets        bytes\n");
  auto row = [&](const char* name, const sim::PacketTally& t) {
    std::fprintf(out, "  %-18s %10llu %12llu\n", name, static_cast<unsigned long long>(t.packets),
                 static_cast<unsigned long long>(t.bytes));
  };
  row("status requests", r.card.statusRequests);
  row("output packets", r.card.outputPackets);
  row("direction packets", r.card.directionPackets);
  row("motion records", r.card.motionRecords);
  row("probe packets", r.card.probePackets);
  row("stop packets", r.card.stopPackets);
  std::fprintf(out, "  status frames sent %10llu, framing errors %llu\n",
               static_cast<unsigned long long>(r.card.framesSent),
               static_cast<unsigned long long>(r.card.framingErrors));

  std::fprintf(out, "\nAxes         host steps   card counter   machine steps\n");
  for (int i = 0; i < 4; ++i)
    std::fprintf(out, "  %c        %12d   %12lld   %13lld\n", kAxisNames[i], r.hostSteps[i],
                 static_cast<long long>(r.cardCounters[i]),
                 static_cast<long long>(r.machineSteps[i]));

  std::fprintf(out, "\nInputs (pins 1-32)  ");
  for (int p = 0; p < 32; ++p) std::fputc((r.inputWord >> p) & 1 ? '1' : '0', out);
  std::fprintf(out, "\nOutputs             bytes %02X %02X %02X, direction %02X, spindle %u\n",
               r.outputs[0], r.outputs[1], r.outputs[2], r.direction, r.spindle);

  std::fprintf(out, "\nHost messages\n");
  std::string last;
  int repeats = 0;
  auto flush = [&] {
    if (repeats > 1) std::fprintf(out, "             (the message above %d times)\n", repeats);
  };
  for (const auto& m : r.messages) {
    if (m.text == last) {
      ++repeats;
      continue;
    }
    flush();
    repeats = 1;
    last = m.text;
    std::fprintf(out, "  %9.3f s  %s\n", m.timeMs / 1000, m.text.c_str());
  }
  flush();
  std::fprintf(out, "\nResult: %s\n", r.ok ? "every step finished" : "a step did not finish");
}

}  // namespace qmx::tool
