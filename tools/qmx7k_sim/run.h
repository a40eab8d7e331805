// One run of the plug-in on the simulated mill: the job's steps, the time
// line of what happened, and the figures the report prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testhost/test_host.h"

namespace qmx::tool {

struct Options {
  double seconds = 0;      // extra idle time after the job
  bool demo = true;        // run the built-in job
  bool unplugged = false;  // start without a card
  size_t fifoDepth = 0;    // 0: the simulator's default
  std::string pluginPath;
};

struct Event {
  double timeMs;
  std::string text;
};

struct RunResult {
  bool connected = false;
  std::string displayName;
  std::vector<Event> events;
  std::vector<testhost::HostMessage> messages;
  double simulatedMs = 0;
  int cycles = 0;
  sim::CardStats card{};
  int32_t hostSteps[4] = {};
  int64_t cardCounters[4] = {};
  int64_t machineSteps[4] = {};
  uint32_t inputWord = 0;
  std::array<uint8_t, 3> outputs{};
  uint8_t direction = 0, spindle = 0;
  double probeZ = 0;
  bool ok = true;  // every step of the job finished
};

RunResult Run(const Options& options);
void PrintReport(const RunResult& r, std::FILE* out);

}  // namespace qmx::tool
