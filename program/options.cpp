// The options, and the checks of their values a person's typing needs:
// numbers as written, outputs that would overwrite an input.
#include "options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "machine_setup.h"
#include "qmx_version.h"
#include "testhost/plugin_api.h"

namespace qmx::tool {

namespace {

// A number within [lo, hi], as a person writes one: the whole argument a
// decimal number, NaN and infinities refused, the range shown as
// "4 to 3 600 000" in --help and in the message.
std::string Grouped(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.15g", v);
  std::string s = b;
  if (s.find_first_of(".e") != std::string::npos || s.size() < 5) return s;
  for (size_t i = s.size(); i > (s[0] == '-' ? 4u : 3u); i -= 3) s.insert(i - 3, " ");
  return s;
}

CLI::Validator NumberIn(double lo, double hi) {
  const std::string range = Grouped(lo) + " to " + Grouped(hi);
  return CLI::Validator(
      [lo, hi, range](std::string& text) -> std::string {
        const char* begin = text.c_str();
        char* end = nullptr;
        const double v = std::strtod(begin, &end);
        const bool decimal = end != begin && *end == '\0' &&
                             text.find_first_not_of("0123456789.eE+-") == std::string::npos;
        if (!decimal || std::isnan(v)) return "'" + text + "' is not a number";
        if (!(v >= lo && v <= hi)) return text + " is not in " + range;
        return {};
      },
      range);
}

// Whether two paths name one file: by identity where both exist (a link,
// another spelling, a hard link), else by their resolved spelling.
bool SameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ea, eb;
  if (fs::exists(a, ea) && fs::exists(b, eb)) return fs::equivalent(a, b, ea);
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ea), ea);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, eb), eb);
  return !ea && !eb && ca == cb;
}

// An output the run would write over one of its inputs or over the other
// output: what to say, or nothing. Checked before anything is written.
std::string OutputClash(const std::string& trace, const std::string& plot,
                        const std::vector<std::pair<std::string, std::string>>& inputs) {
  const std::pair<const char*, const std::string*> outputs[] = {{"--trace", &trace},
                                                                {"--plot", &plot}};
  for (const auto& [option, path] : outputs) {
    if (path->empty()) continue;
    for (const auto& [what, input] : inputs)
      if (!input.empty() && SameFile(*path, input))
        return std::string(option) + " " + *path + " is " + what + ": it would be overwritten";
  }
  if (!trace.empty() && !plot.empty() && SameFile(trace, plot))
    return "--trace and --plot name the same file, " + trace + ": give each its own";
  return {};
}

}  // namespace

void AddOptions(CLI::App& app, Command& c) {
  app.add_option("job", c.jobPath, "the G-code job to run");
  app.add_option("-m,--machine", c.machinePath, "machine file (TOML); default: the default mill");
  app.add_option("--seconds", c.options.idleSeconds, "simulated seconds to idle after the job")
      ->check(NumberIn(0.0, 86400.0));
  app.add_flag("--idle", c.idle, "run no job: start up, idle, report");
  app.add_flag("--check", c.check, "check the job and the machine file, run nothing");
  CLI::Option* traceOption =
      app.add_option("--trace", c.tracePath,
                     "write a CSV row per 4 ms slice to this file: about 130 MB per simulated hour "
                     "(see --trace-every)");
  app.add_option("--trace-every", c.traceEveryMs,
                 "thin the trace to a row per this many ms of simulated time, and one at every "
                 "change of line or sequence (default: every slice)")
      ->check(NumberIn(4.0, 3600000.0))
      ->needs(traceOption);
  app.add_option("--plot", c.plotPath, "draw the toolpath and each axis over time into this SVG");
  app.add_option("--plot-frame", c.plotFrame,
                 "the plot's coordinates: work (where the program puts things, G54..G59, G92 and "
                 "tool length offsets taken off; the default) or machine")
      ->check(CLI::IsMember({"work", "machine"}));
  app.add_flag("--no-progress", c.noProgress, "no progress bar, even on a terminal");
  app.add_flag("--unplugged", c.options.unplugged, "start with the card unplugged");
  app.add_option("--fifo", c.options.fifoDepth,
                 "the card's motion FIFO depth in 4 ms records, " + std::to_string(kMinFifoDepth) +
                     " to " + std::to_string(kMaxFifoDepth))
      ->check(NumberIn(kMinFifoDepth, kMaxFifoDepth));
  app.add_option("--run-dir", c.options.runDirectory,
                 "the plug-in's current directory, for its MpgSet.ini and debug file "
                 "(default: a temporary one, removed)");
  app.add_option("--plugin", c.options.pluginPath,
                 "path of QMX7K.so (default: beside this program)");
  app.set_version_flag("--version", "qmx7k-sim " QMX_VERSION_STRING, "print the version and exit");
  app.footer(
      "Exit status: 0 the job ran to its end, a card was connected and it played every step\n"
      "the host commanded; 1 a fault was found while running, the card's positions differ\n"
      "or no card was connected (the report says which); 2 bad input: the command line, the\n"
      "job or the machine file, with nothing run; 3 the run was as for 0, but the trace or the\n"
      "plot could not be written in full (the report names it); 130 interrupted (Ctrl-C or\n"
      "SIGTERM), after the report once the run has begun.");
}

// What the options cannot say by themselves: why they do not go together.
std::string Conflict(const Command& c) {
  if (c.idle && !c.jobPath.empty()) return "--idle runs no job, so it takes none: " + c.jobPath;
  const std::string plugin =
      c.options.pluginPath.empty() ? qmx::testhost::DefaultPluginPath() : c.options.pluginPath;
  if (std::string clash = OutputClash(
          c.tracePath, c.plotPath,
          {{"the job", c.jobPath}, {"the machine file", c.machinePath}, {"the plug-in", plugin}});
      !clash.empty())
    return clash;
  return {};
}

}  // namespace qmx::tool
