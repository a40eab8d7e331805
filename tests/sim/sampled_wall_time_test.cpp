#include "testhost/sampled_wall_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qmx::testhost {
namespace {

using std::chrono::microseconds;

// Runs costing 1 us every `period`-th run and nothing otherwise: the
// estimate must come close to the true total whatever the period, which
// picking every fourth run would not (all or none of the costly ones).
TEST(SampledWallTimeTest, EstimatesTheTotalOfEveryRunWhateverItsPeriod) {
  constexpr long kRuns = 200000;
  for (long period : {1L, 2L, 4L, 8L, 12L}) {
    SampledWallTime t;
    long picked = 0;
    for (long i = 0; i < kRuns; ++i) {
      if (!t.Pick()) continue;
      ++picked;
      t.Add(i % period == 0 ? microseconds(1) : microseconds(0));
    }
    const double trueNs = 1000.0 * kRuns / static_cast<double>(period);
    EXPECT_NEAR(static_cast<double>(t.ns()), trueNs, 0.03 * trueNs) << "period " << period;
    EXPECT_NEAR(static_cast<double>(picked) / kRuns, 1.0 / SampledWallTime::kWeight, 0.01);
  }
}

}  // namespace
}  // namespace qmx::testhost
