// qmx7k-sim's command line: what it asks for, the options that say it,
// and what the options cannot check by themselves.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "runner.h"

namespace qmx::tool {

// What the command line asks for.
struct Command {
  std::string jobPath, machinePath, tracePath, plotPath, plotFrame = "work";
  double traceEveryMs = 0;
  bool idle = false, check = false, noProgress = false;
  RunOptions options;
};

// The options, each writing into `c`, with --help's footer.
void AddOptions(CLI::App& app, Command& c);
// Why the options given do not go together, or nothing: an output over an
// input or over the other output, a job with --idle.
std::string Conflict(const Command& c);

}  // namespace qmx::tool
