// The report's layout: plain text, fixed columns, one section per concern.
#include "report.h"

#include <algorithm>
#include <string>

namespace qmx::tool {

namespace {

// The axis is tested before the inch setting, so index 3 reads "deg" in an inch job as well; the
// other axes follow r.inches.
const char* Unit(const RunResult& r, int axis) {
  return axis == 3 ? "deg" : r.inches ? "in" : "mm";
}

// "1 motion packet was sent again ...: the card may have played its first
// part twice".
std::string Resent(int n) {
  // Written without a capital or a final period because callers set it inside their own sentences.
  // With n = 3 it reads "3 motion packets were sent again whole ... the first part of each twice".
  return std::to_string(n) + (n == 1 ? " motion packet was" : " motion packets were") +
         " sent again whole after a short write: the card may have played " +
         (n == 1 ? "its first part" : "the first part of each") + " twice";
}

// The run at a glance: job, machine, link, times.
void PrintHeader(const RunResult& r, std::FILE* out) {
  std::fprintf(out, "QMX-7K plug-in on the simulated machine\n");
  // The job's length, and where a run that ended early stopped reading it.
  const int lines = std::max(r.jobLines, r.linesRead);
  std::string read = std::to_string(lines) + (lines == 1 ? " line" : " lines");
  // A run that failed before reading a line has no stopping place to name, so zero adds nothing.
  if (!r.finished() && r.linesRead > 0) read += ", stopped at line " + std::to_string(r.linesRead);
  std::fprintf(out, "  job             %s (%s, %lld %s)\n", r.jobName.c_str(), read.c_str(),
               static_cast<long long>(r.moves), r.moves == 1 ? "move" : "moves");
  std::fprintf(out, "  machine         %s\n", r.machineName.c_str());
  std::fprintf(
      out, "  plug-in name    %s (the host lists it so: its file name, then the card's title)\n",
      r.displayName.c_str());
  std::fprintf(out, "  link            %s\n", r.connected ? "connected" : "no card");
  if (r.motionResends > 0)
    std::fprintf(out, "  resent          %s; positions may be lost, home again\n",
                 Resent(r.motionResends).c_str());
  if (!r.runDirectory.empty())
    std::fprintf(out, "  run directory   %s (the plug-in's MpgSet.ini and debug file)\n",
                 r.runDirectory.c_str());
  // Times are held in milliseconds and printed in seconds: a job from 1500 to 4250 shows 2.750 s
  // (1.500 s to 4.250 s).
  std::fprintf(out, "  job time        %.3f s simulated (%.3f s to %.3f s)\n",
               (r.jobEndMs - r.jobStartMs) / 1000, r.jobStartMs / 1000, r.jobEndMs / 1000);
  std::fprintf(out, "  run time        %.3f s simulated, %d control cycles\n", r.simulatedMs / 1000,
               r.cycles);
}

// What the job did and when.
void PrintEvents(const RunResult& r, std::FILE* out) {
  // Without events the heading goes too, and so does the count of those left out, which is printed
  // inside this block.
  if (!r.events.empty()) {
    std::fprintf(out, "\nJob\n");
    std::fprintf(out, "  %10s %10s\n", "start s", "end s");
    for (const Event& e : r.events) {
      // An end earlier than the start prints as ten blanks, which keeps the text column in line.
      // Equal times count as an end, so an event at 2000 ms that ends at 2000 ms shows 2.000
      // twice.
      if (e.endMs >= e.timeMs)
        std::fprintf(out, "  %10.3f %10.3f  %s\n", e.timeMs / 1000, e.endMs / 1000, e.text.c_str());
      else
        std::fprintf(out, "  %10.3f %10s  %s\n", e.timeMs / 1000, "", e.text.c_str());
    }
    if (r.eventsLeftOut) std::fprintf(out, "  (%zu more events left out)\n", r.eventsLeftOut);
  }
}

// Each probe's target, result and where it really touched.
void PrintProbes(const RunResult& r, std::FILE* out) {
  if (!r.probes.empty()) {
    // One unit serves the whole table, taken from axis 0, since its columns hold only X, Y and Z
    // figures.
    std::fprintf(out, "\nProbe results (%s)\n", Unit(r, 0));
    std::fprintf(out, "  %6s  %-26s  %-7s  %-26s  %-20s  %9s  %7s\n", "line", "target X Y Z",
                 "contact", "result X Y Z", "touched Z: host mach", "stopped Z", "frame Z");
    for (const ProbeOutcome& p : r.probes) {
      // Three numbers are joined in a buffer first so they can be padded as a single column. Three
      // of 20 characters, two spaces and the terminator take 63 of the 64 bytes; snprintf cuts off
      // anything longer.
      char target[64], result[64], touched[48];
      std::snprintf(target, sizeof target, "%.3f %.3f %.3f", p.target[0], p.target[1], p.target[2]);
      std::snprintf(result, sizeof result, "%.3f %.3f %.3f", p.result[0], p.result[1], p.result[2]);
      std::snprintf(touched, sizeof touched, "%.3f %.3f", p.touchedAt[2], p.touchedMachineZ);
      // Contact and touched are separate flags: the first decides whether the result is shown, the
      // second whether the touch heights are, with "-" in place of either. The frame shift carries
      // its sign even when positive, as in +0.012.
      std::fprintf(out, "  %6d  %-26s  %-7s  %-26s  %-20s  %9.3f  %+7.3f\n", p.loc.line, target,
                   p.contact ? "yes" : "NO", p.contact ? result : "-", p.touched ? touched : "-",
                   p.machineZ, p.frameShift[2]);
    }
    if (r.probesLeftOut) std::fprintf(out, "  (%zu more probes left out)\n", r.probesLeftOut);
    std::fprintf(out,
                 "  touched: where the probe really touched, in the host's coordinates before the\n"
                 "  probe and the machine's. stopped: where the machine's Z came to rest. frame:\n"
                 "  how far the probe moved the host's Z against the machine, which every later\n"
                 "  position carries (the plug-in's result is the card's counters less three\n"
                 "  steps in Z; slices the card plays on after contact count too).\n");
  }
}

// How far the card ran on after each stop.
void PrintStops(const RunResult& r, std::FILE* out) {
  if (!r.stops.empty()) {
    std::fprintf(out, "\nRun-on after stops (what the card still held when the stop came)\n");
    std::fprintf(out, "  %6s  %-4s  %-13s  %-27s  %14s  %8s\n", "line", "axis", "stop",
                 "measured from", "ran on", "for");
    for (const StopOutcome& s : r.stops) {
      // The unit is chosen per row because a stop may be on the rotary axis. Ten characters of
      // distance, a space and three of unit fill the heading's 14, and five digits with " ms" fill
      // its 8.
      std::fprintf(out, "  %6d  %-4c  %-13s  %-27s  %10.3f %-3s  %5.0f ms\n", s.loc.line,
                   kAxisLetters[s.axis], s.what.c_str(), s.from.c_str(), s.distance,
                   Unit(r, s.axis), s.ms);
    }
    if (r.stopsLeftOut) std::fprintf(out, "  (%zu more stops left out)\n", r.stopsLeftOut);
  }
}

// Per axis: commanded, reached, where the machine stands.
void PrintAxes(const RunResult& r, std::FILE* out) {
  std::fprintf(out, "\nAxes       commanded       reached    agree        machine   homed\n");
  for (int i = 0; i < kAxes; ++i) {
    const AxisOutcome& a = r.axes[i];
    // Disabled axes leave the loop here, before their steps per unit is used as a divisor.
    if (!a.enabled) {
      std::fprintf(out, "  %c        disabled\n", kAxisLetters[i]);
      continue;
    }
    const double spu = a.stepsPerUnit;
    // Steps become units by division: 12700 steps at 200 per unit print as 63.500. The agreement
    // comes from the stored flag, not from these rounded figures, so NO can stand beside two equal
    // numbers: at 10000 steps per unit, one step is 0.0001 and vanishes in three decimals.
    std::fprintf(out, "  %c  %14.3f %13.3f    %-5s %14.3f   %-3s  %s\n", kAxisLetters[i],
                 static_cast<double>(a.commandedSteps) / spu,
                 static_cast<double>(a.reachedSteps) / spu, a.agree ? "yes" : "NO",
                 static_cast<double>(a.machineSteps) / spu, a.referenced ? "yes" : "no",
                 Unit(r, i));
  }
  std::fprintf(out,
               "  commanded: the host's step position. reached: the card's step counter, in the\n"
               "  host's coordinates since homing, probing or Reset last set the host's position;\n"
               "  they agree when the card played every step the host commanded. machine: where\n"
               "  the simulated axis physically stands; after homing it differs from commanded\n"
               "  by how far the axis ran on past the home switch.\n");
}

// What went over the link, by packet kind.
void PrintTraffic(const RunResult& r, std::FILE* out) {
  std::fprintf(out, "\nCard traffic          packets        bytes\n");
  // The casts make the arguments match %llu whatever integer type the tally uses.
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
  // These counters have no byte totals, so they bypass the row helper; the label is 18 characters
  // long, which puts the first number under the packets column.
  std::fprintf(out, "  status frames sent %10llu, framing errors %llu, failed driver calls %llu\n",
               static_cast<unsigned long long>(r.card.framesSent),
               static_cast<unsigned long long>(r.card.framingErrors),
               static_cast<unsigned long long>(r.card.failedCalls));
}

// The card's pins and spindle as the run left them.
void PrintPins(const RunResult& r, std::FILE* out) {
  std::fprintf(out, "\nInputs (pins 1-32)  ");
  // The lowest bit is printed first, so pin 1 stands at the left: an input word of 5 gives 101 and
  // then 29 zeros.
  for (int p = 0; p < 32; ++p) std::fputc((r.inputWord >> p) & 1 ? '1' : '0', out);
  std::fprintf(out, "\nOutputs             bytes %02X %02X %02X, direction %02X\n", r.outputs[0],
               r.outputs[1], r.outputs[2], r.direction);
  std::fprintf(out, "Spindle             PWM byte %u, %u rpm\n", r.spindleByte, r.spindleRpm);
  // This line appears only when the state is set; its absence means it was not.
  if (r.emergency) std::fprintf(out, "Emergency state     SET\n");
}

// Every message the plug-in posted.
void PrintMessages(const RunResult& r, std::FILE* out) {
  // Unlike events, probes and stops, this heading is printed even when the list under it is empty.
  std::fprintf(out, "\nHost messages\n");
  for (const MessageLine& m : r.messages) {
    std::fprintf(out, "  %10.3f s  %s\n", m.firstMs / 1000, m.text.c_str());
    // Repeats in a row share one entry, so the line above carries the first time and this one adds
    // the count and the last time.
    if (m.count > 1)
      std::fprintf(out, "               (%d times in a row, the last at %.3f s)\n", m.count,
                   m.lastMs / 1000);
  }
  if (r.messagesLeftOut) std::fprintf(out, "  (%zu more messages left out)\n", r.messagesLeftOut);
}

// The result line: what succeeded, or what failed and why.
void PrintVerdict(const RunResult& r, std::FILE* out) {
  std::string differ;
  // Gathers the letters of enabled axes that disagree, such as "X, Z". The std::string around the
  // separator is needed: adding a char to a plain literal would move the pointer instead of
  // joining text.
  for (int i = 0; i < kAxes; ++i)
    if (r.axes[i].enabled && !r.axes[i].agree)
      differ += std::string(differ.empty() ? "" : ", ") + kAxisLetters[i];
  // With every step finished and the counters agreeing, a resend is all
  // that is wrong: the counters are compared from the last homing, probe or
  // Reset, and a part played twice may lie before it.
  const bool onlyResent = r.finished() && r.connected && r.positionsAgree() && !r.ok();
  // The first match wins, so order matters. A missing card is tested before differing positions,
  // because the axis list would mislead when nothing reached a machine. The last branch takes runs
  // that did not finish, and only it prints the stored failure text.
  if (r.ok())
    std::fprintf(out, "\nResult: every step finished, and the card played every commanded step\n");
  else if (onlyResent)
    std::fprintf(out,
                 "\nResult: FAILED: every step finished and the card's counters agree with the "
                 "commanded since the last homing, probe or Reset, but %s, so positions may be "
                 "lost: home again\n",
                 Resent(r.motionResends).c_str());
  else if (r.finished() && !r.connected)
    std::fprintf(out,
                 "\nResult: FAILED: no card was connected at the end of the run, so nothing "
                 "reached a machine\n");
  else if (r.finished())
    std::fprintf(out,
                 "\nResult: FAILED: every step finished, but the card's position differs "
                 "from the commanded on %s\n",
                 differ.c_str());
  else
    std::fprintf(out, "\nResult: FAILED\n  %s\n", r.failure.c_str());
  // The resend-only verdict already contains this sentence; any other result gets it as an extra
  // line.
  if (!onlyResent && r.motionResends > 0)
    std::fprintf(out, "  Also: %s.\n", Resent(r.motionResends).c_str());
}

}  // namespace

// Sections after the header open with their own blank line, so one that prints nothing leaves no
// gap. The result is only read, and the stream is neither flushed nor closed here.
void PrintReport(const RunResult& r, std::FILE* out) {
  PrintHeader(r, out);
  PrintEvents(r, out);
  PrintProbes(r, out);
  PrintStops(r, out);
  PrintAxes(r, out);
  PrintTraffic(r, out);
  PrintPins(r, out);
  PrintMessages(r, out);
  // Kept last so the outcome is what the reader sees at the end of a long report.
  PrintVerdict(r, out);
}

}  // namespace qmx::tool
