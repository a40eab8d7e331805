// The fault matrix: every fault of the catalogue injected at many moments of
// every activity, each on a fresh plug-in, host and card. Every run must
// end at rest with the link up, the status stream in step and streaming
// exact again; a reconnect must have been announced; positions that no
// longer agree must have been announced too, unless the combination is one
// of the design's known silent cases listed below. A table of outcomes is
// printed at the end of the run.
//
// QMX_FAULT_POINTS sets the number of injection moments per combination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "link/messages.h"
#include "rig.h"

namespace qmx::reliability {
namespace {

int InjectionPoints() {
  const char* v = std::getenv("QMX_FAULT_POINTS");
  const int n = v ? std::atoi(v) : 8;
  return std::clamp(n, 1, 1000);
}

bool Contains(const std::vector<std::string>& messages, const char* text) {
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

struct Tally {
  int runs = 0, ok = 0, reconnected = 0, told = 0, agree = 0, silentDrift = 0, toldDrift = 0;
  int judged = 0;
};

std::mutex g_mutex;
std::map<std::pair<Activity, Fault>, Tally> g_tally;

// Prints the outcome counts of everything this process ran.
class Summary : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_tally.empty()) return;
    Tally all;
    std::printf("\n%-10s %-22s %5s %5s %5s %5s %6s %6s %6s\n", "activity", "fault", "runs", "ok",
                "recon", "told", "agree", "drift!", "drift?");
    for (const auto& [key, t] : g_tally) {
      std::printf("%-10s %-22s %5d %5d %5d %5d %6d %6d %6d\n", Name(key.first), Name(key.second),
                  t.runs, t.ok, t.reconnected, t.told, t.agree, t.toldDrift, t.silentDrift);
      all.runs += t.runs;
      all.ok += t.ok;
      all.reconnected += t.reconnected;
      all.told += t.told;
      all.agree += t.agree;
      all.judged += t.judged;
      all.toldDrift += t.toldDrift;
      all.silentDrift += t.silentDrift;
    }
    std::printf(
        "fault matrix: %d runs in %zu combinations; %d ended well; %d reconnected; "
        "positions judged in %d, agreeing in %d, drifting with a message in %d, "
        "drifting silently (known limits) in %d\n",
        all.runs, g_tally.size(), all.ok, all.reconnected, all.judged, all.agree, all.toldDrift,
        all.silentDrift);
  }
};
const auto* const g_summary = ::testing::AddGlobalTestEnvironment(new Summary);

using Combination = std::tuple<Activity, Fault>;

class FaultMatrixTest : public ::testing::TestWithParam<Combination> {
 protected:
  static void SetUpTestSuite() { CleanHomingOffset(); }
};

TEST_P(FaultMatrixTest, EndsWellAtEveryMoment) {
  const auto [activity, fault] = GetParam();
  const int points = InjectionPoints();
  std::mt19937 random(1000u * static_cast<uint32_t>(activity) + static_cast<uint32_t>(fault));
  for (int k = 0; k < points; ++k) {
    // Spread over the activity, off the 25 ms cycle grid by a random part.
    const double at =
        (k + 0.5) * ActivityMs(activity) / points + static_cast<double>(random() % 25);
    Outcome o;
    {
      Rig rig;
      o = rig.Run(activity, fault, at, random);
    }
    SCOPED_TRACE(std::string(Name(activity)) + " / " + Name(fault) + " at " + std::to_string(at) +
                 " ms: " + o.detail);
    EXPECT_TRUE(o.rest);
    EXPECT_TRUE(o.linkUp);
    EXPECT_TRUE(o.statusInStep);
    EXPECT_TRUE(o.motionWorks);
    // A reconnect always ends with the connected text; the disconnected
    // text stays up for as long as the card cannot be opened, so it is
    // only certain to be seen when the card was away for a retry or more.
    if (o.reconnected) {
      EXPECT_TRUE(Contains(o.messages, msg::kConnected));
    }
    if (fault == Fault::kUnplugReplug) {
      EXPECT_TRUE(Contains(o.messages, msg::kUsbDisconnected));
    }
    const bool drift = o.agreeJudged && !o.agree;
    if (drift && !o.told) {
      EXPECT_NE(SilentDriftReason(activity, fault), nullptr)
          << "positions drifted and the host was not told";
    }

    std::lock_guard<std::mutex> lock(g_mutex);
    Tally& t = g_tally[{activity, fault}];
    ++t.runs;
    t.ok += o.Ok();
    t.reconnected += o.reconnected;
    t.told += o.told;
    t.judged += o.agreeJudged;
    t.agree += o.agreeJudged && o.agree;
    t.toldDrift += drift && o.told;
    t.silentDrift += drift && !o.told;
  }
}

std::vector<Activity> Activities() {
  std::vector<Activity> v;
  for (int i = 0; i < static_cast<int>(Activity::kCount); ++i) v.push_back(Activity(i));
  return v;
}
std::vector<Fault> Faults() {
  std::vector<Fault> v;
  for (int i = 0; i < static_cast<int>(Fault::kCount); ++i) v.push_back(Fault(i));
  return v;
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, FaultMatrixTest,
                         ::testing::Combine(::testing::ValuesIn(Activities()),
                                            ::testing::ValuesIn(Faults())),
                         [](const ::testing::TestParamInfo<Combination>& param) {
                           return std::string(Name(std::get<0>(param.param))) + "_" +
                                  Name(std::get<1>(param.param));
                         });

}  // namespace
}  // namespace qmx::reliability
