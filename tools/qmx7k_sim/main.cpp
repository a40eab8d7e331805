// qmx7k-sim: runs the plug-in, loaded by its real path, on the simulated
// card and mill, and reports what the machine did.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "run.h"

int main(int argc, char** argv) {
  qmx::tool::Options options;
  CLI::App app{"Runs the QMX-7K plug-in on a simulated card and machine."};
  app.add_option("--seconds", options.seconds, "simulated seconds to idle after the job")
      ->check(CLI::Range(0.0, 86400.0));
  bool idle = false;
  app.add_flag("--idle", idle, "skip the built-in job (home, jog, moves, dwell, probe)");
  app.add_flag("--unplugged", options.unplugged, "start with the card unplugged");
  app.add_option("--fifo", options.fifoDepth, "the card's motion FIFO depth in records")
      ->check(CLI::Range(1, 100000));
  app.add_option("--plugin", options.pluginPath, "path of QMX7K.so (default: beside this program)");
  CLI11_PARSE(app, argc, argv);
  options.demo = !idle;
  try {
    const qmx::tool::RunResult r = qmx::tool::Run(options);
    qmx::tool::PrintReport(r, stdout);
    return r.ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmx7k-sim: %s\n", e.what());
    return 2;
  }
}
