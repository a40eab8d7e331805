// --check: the job read once through the reader without running it, and
// what a run would refuse or might not do as meant, found from its actions
// and the machine alone. On the caller's thread; the reader has its own.
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "ngc_front.h"
#include "run.h"
#include "runner.h"

namespace qmx::tool {

using run_detail::Fmt;

int CheckJob(const JobSource& job, const MachineSetup& machine, CheckFindings* findings,
             const volatile std::sig_atomic_t* interrupted) {
  std::unique_ptr<std::istream> in = job.Open();
  constexpr size_t kMaxFindings = 20;
  size_t feedsLeftOut = 0;
  auto note = [&](std::vector<std::string>& list, int line, const std::string& text) {
    if (list.size() < kMaxFindings) list.push_back(FormatSourceError(job.name, {line, 0}, text));
  };
  auto noteFeed = [&](int line, const std::string& text) {
    if (findings->warnings.size() < kMaxFindings)
      note(findings->warnings, line, text);
    else
      ++feedsLeftOut;
  };
  auto unit = [&](int i) { return i == 3 ? " deg" : machine.inches ? " in" : " mm"; };
  if (findings) {
    for (int i = 0; i < kAxes; ++i) {
      const AxisSpec& a = machine.axis[i];
      if (!a.enabled) continue;
      // The host's planner ramps at this rate; hours to full speed is a typo.
      const double seconds = a.maxVelocity / a.acceleration;
      if (seconds > 60)
        findings->warnings.push_back(
            std::string("machine file: warning: axis ") + kAxisLetters[i] + ": acceleration " +
            Fmt("%g", a.acceleration) + unit(i) + "/s² takes " +
            (seconds >= 3600 ? Fmt("%.1f h", seconds / 3600) : Fmt("%.0f s", seconds)) +
            " to reach max_velocity " + Fmt("%g", a.maxVelocity) + unit(i) + "/s");
    }
  }
  try {
    NgcOptions ngc;
    ngc.interrupted = interrupted;
    NgcReader reader(*in, LimitsFor(machine), ngc);
    std::span<const Action> actions;
    std::array<bool, kAxes> homed{};
    std::array<double, kAxes> at{};
    while (reader.Next(actions)) {
      if (!findings) continue;
      for (const Action& a : actions) {
        if (a.kind == ActionKind::kHome) {
          for (int k = 0; k < a.axisCount; ++k) {
            homed[a.axes[k]] = true;
            at[a.axes[k]] = machine.axis[a.axes[k]].home;
          }
          continue;
        }
        if (a.kind != ActionKind::kMove) continue;
        double longest = 0;
        int along = 0;
        std::array<double, kAxes> d{};
        for (int i = 0; i < kAxes; ++i) {
          const AxisSpec& s = machine.axis[i];
          d[i] = std::fabs(a.target[i] - at[i]);
          if (i < 3 && d[i] > longest) longest = d[i], along = i;
          const bool moves = d[i] * s.stepsPerUnit >= 0.5;
          if (moves && homed[i] && s.softMax > s.softMin &&
              (a.target[i] < s.softMin - 1e-9 || a.target[i] > s.softMax + 1e-9))
            note(findings->errors, a.loc.line,
                 std::string(1, kAxisLetters[i]) + " " + Fmt("%.3f", a.target[i]) + unit(i) +
                     " is beyond the soft limits, " + Fmt("%.3f", s.softMin) + " to " +
                     Fmt("%.3f", s.softMax) + unit(i) + " (the job homed it)");
          at[i] = a.target[i];
        }
        if (a.rapid) continue;
        // The path feed as the run plans it: the linear axes share it, A
        // alone has a feed of its own.
        const double path = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double length = path > 0 ? path : d[3];
        const double feed = path > 0 ? a.feed : a.rotaryFeed;
        if (length <= 0 || feed <= 0) continue;
        // No axis beyond its max_velocity: the slowest one sets the feed.
        double runs = feed;
        int slowest = -1;
        for (int i = 0; i < kAxes; ++i) {
          if (d[i] * machine.axis[i].stepsPerUnit < 0.5) continue;
          const double most = machine.axis[i].maxVelocity * length / d[i];
          if (most < runs * (1 - 1e-9)) runs = most, slowest = i;
        }
        const char* pathUnit = unit(path > 0 ? 0 : 3);
        if (slowest >= 0) {
          const int i = slowest;
          noteFeed(a.loc.line,
                   "warning: F" + Fmt("%g", feed * 60) + pathUnit + "/min asks more of " +
                       kAxisLetters[i] + " than its max_velocity, " +
                       Fmt("%g", machine.axis[i].maxVelocity) + unit(i) + "/s; the move runs at F" +
                       Fmt("%.4g", runs * 60) + pathUnit + "/min");
        }
        // Steps of the longest linear axis per 4 ms slice at the feed the
        // move runs at: below one, the axis moves a step at a time.
        const double perSlice =
            runs * longest / length * link::kSliceSeconds * machine.axis[along].stepsPerUnit;
        if (path > 0 && perSlice < 1)
          noteFeed(a.loc.line, "warning: F" + Fmt("%g", runs * 60) + pathUnit + "/min moves " +
                                   kAxisLetters[along] + " in single steps, one every " +
                                   Fmt("%.3g", 4 / perSlice) + " ms (" + Fmt("%g", runs * 60) +
                                   pathUnit + "/min on average), not smoothly; it takes F" +
                                   Fmt("%.4g", runs * 60 / perSlice) + pathUnit +
                                   "/min or more for a step in every 4 ms slice");
      }
    }
    if (findings && feedsLeftOut > 0)
      findings->warnings.push_back(job.name + ": warning: " + std::to_string(feedsLeftOut) +
                                   " more feed warnings like these");
    return reader.lines();
  } catch (const SourceError& e) {
    throw InputError(FormatSourceError(job.name, e.loc, e.what()));
  }
}

}  // namespace qmx::tool
