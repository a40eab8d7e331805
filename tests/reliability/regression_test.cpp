// Faults the reliability work found, each pinned by the smallest run that
// showed it.
#include <gtest/gtest.h>

#include "link/messages.h"
#include "rig.h"

namespace qmx::reliability {
namespace {

using sim::TheWorld;

// A reconnect loop used to run virtual time ahead by minutes while the host
// thread was being woken to plug the card back in, so a replug landed at a
// random, load-dependent moment.
TEST(RegressionTest, ReplugDuringAReconnectLandsAtItsScheduledTime) {
  Rig rig;
  testhost::TestHost& t = rig.host();
  const double start = t.NowMs();
  double plugged = 0;
  t.At(start + 60, [] { TheWorld().Lock().card().Unplug(); });
  t.At(start + 360, [&] {
    plugged = t.NowMs();
    TheWorld().Lock().card().Plug();
  });
  t.RunFor(1000);
  EXPECT_GE(plugged, start + 360);
  EXPECT_LE(plugged, start + 360 + 100);  // within one retry of the reconnect loop
  EXPECT_EQ(t.LastMessage(), msg::kConnected);
  EXPECT_LT(t.Messages().size(), 20u);
}

}  // namespace
}  // namespace qmx::reliability
