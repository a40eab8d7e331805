// The soak: one plug-in, host and card through hours of simulated
// machining (jobs of streamed moves, jogs, homing, probes, dwells, idle
// spells) with a random fault in about half of the episodes, checking
// after every episode what the fault matrix checks after every run.
//
// CI runs a short form. QMX_SOAK_MINUTES sets the simulated minutes (the
// long form: QMX_SOAK_MINUTES=240), QMX_SOAK_SEED the random seed, and
// QMX_SOAK_TRACE=1 prints every episode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/messages.h"
#include "rig.h"

namespace qmx::reliability {
namespace {

using sim::TheWorld;

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

// Faults a soak episode may carry: all but those that stop the plug-in,
// which the soak needs running to go on.
Fault RandomFault(std::mt19937& random) {
  for (;;) {
    const auto f = static_cast<Fault>(1 + random() % (static_cast<int>(Fault::kCount) - 1));
    if (!EndsThePlugin(f)) return f;
  }
}

Activity RandomActivity(std::mt19937& random) {
  const int r = static_cast<int>(random() % 20);
  if (r < 8) return Activity::kStreaming;
  if (r < 11) return Activity::kJog;
  if (r < 13) return Activity::kHoming;
  if (r < 15) return Activity::kProbe;
  if (r < 17) return Activity::kDwell;
  return Activity::kIdle;
}

// Puts axes that wandered far back near their start by hand, which the
// card's counters and the host do not see, so drift never reaches a limit.
void KeepInsideTravel(const sim::MachineConfig& machine) {
  auto world = TheWorld().Lock();
  for (int j = 0; j < 4; ++j) {
    const int64_t start = machine.axis[j].startSteps;
    if (std::llabs(world.machine().PositionSteps(j) - start) > 3000)
      world.machine().MoveTo(j, start);
  }
}

TEST(SoakTest, HoursOfMachiningWithRandomFaultsKeepEveryInvariant) {
  const double minutes = EnvNumber("QMX_SOAK_MINUTES", 20);
  const auto seed = static_cast<uint32_t>(EnvNumber("QMX_SOAK_SEED", 7));
  CleanHomingOffset();
  std::mt19937 random(seed);
  const auto wallStart = std::chrono::steady_clock::now();

  Rig rig;
  rig.jobMoves = 12;
  testhost::TestHost& t = rig.host();
  const sim::MachineConfig machine = sim::DefaultMachine();
  const double startMs = t.NowMs();
  const double endMs = startMs + minutes * 60000.0;
  int episodes = 0, faulted = 0, failures = 0, reconnects = 0, silentDrift = 0, toldDrift = 0;
  while (t.NowMs() < endMs && failures < 10) {
    KeepInsideTravel(machine);
    const Activity activity = RandomActivity(random);
    const bool withFault = random() % 2 == 0;
    const Fault fault = withFault ? RandomFault(random) : Fault::kNone;
    rig.jobMoves = 4 + static_cast<int>(random() % 20);
    const double spanMs =
        activity == Activity::kStreaming ? rig.jobMoves * 600.0 : ActivityMs(activity);
    const double at = static_cast<double>(random() % static_cast<uint32_t>(spanMs));
    if (activity == Activity::kIdle) t.RunFor(static_cast<double>(random() % 20000));

    const Outcome o = rig.Run(activity, fault, at, random);
    if (std::getenv("QMX_SOAK_TRACE"))
      std::printf("episode %d %s / %s at %.0f: %s\n", episodes + 1, Name(activity), Name(fault), at,
                  o.detail.c_str());
    ++episodes;
    faulted += withFault;
    reconnects += o.reconnected;
    const bool drift = o.agreeJudged && !o.agree;
    toldDrift += drift && o.told;
    silentDrift += drift && !o.told;
    const bool silentAllowed = SilentDriftReason(activity, fault) != nullptr;
    const bool connectedTold =
        !o.reconnected || std::find(o.messages.begin(), o.messages.end(),
                                    std::string(msg::kConnected)) != o.messages.end();
    const bool ok =
        o.Ok() && connectedTold && (!drift || o.told || silentAllowed) && t.timers().live() <= 1;
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "episode " << episodes << " at " << t.NowMs() / 60000.0
                    << " min: " << Name(activity) << " / " << Name(fault) << " at " << at
                    << " ms: " << o.detail;
    }
  }
  const double wallMinutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count() / 60.0;
  const double simHours = (t.NowMs() - startMs) / 3600000.0;
  std::printf(
      "soak: %.2f simulated hours in %.2f wall minutes (%.1f simulated hours per wall minute); "
      "%d episodes, %d with a fault, %d reconnects, drift with a message %d, silent drift "
      "(known limits) %d, seed %u\n",
      simHours, wallMinutes, simHours / std::max(wallMinutes, 1e-9), episodes, faulted, reconnects,
      toldDrift, silentDrift, seed);
  EXPECT_EQ(failures, 0);
  EXPECT_GE(t.NowMs(), endMs);
}

}  // namespace
}  // namespace qmx::reliability
