// Faults the reliability work found, each pinned by the smallest run that
// showed it.
#include <gtest/gtest.h>

#include "link/messages.h"
#include "rig.h"
#include "settings/ini_file.h"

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

// The settings file's edit took a CR at the very end of the file for a
// line break it had already seen, so a key added to the last section
// joined that section's header line (or the CR joined the header) and the
// value written could never be read back. Found by fuzzing the INI file.
struct IniCase {
  const char* text;
  const char* section;
};
class IniLoneCarriageReturnTest : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniLoneCarriageReturnTest, AKeyAddedAfterItReadsBack) {
  namespace ini = settings::ini;
  const IniCase c = GetParam();
  const std::string edited = ini::SetValue(c.text, c.section, "MpgModel", "1");
  EXPECT_EQ(ini::FindValue(edited, c.section, "MpgModel"), "1") << edited;
  EXPECT_EQ(ini::ReadInt(edited, c.section, "MpgModel", 7), 1);
  // The lines that were there keep their meaning.
  EXPECT_EQ(edited.substr(0, std::string(c.text).size()), c.text);
}

INSTANTIATE_TEST_SUITE_P(FuzzFindings, IniLoneCarriageReturnTest,
                         ::testing::Values(IniCase{"[QMX-7K]\r", "QMX-7K"},  // header, then CR
                                           IniCase{"[a]\r\nx=1\r\n \t[ QMX-7K \r",
                                                   "QMX-7K"},  // the fuzzer's case
                                           IniCase{"[a]\r\nx=1\r", "QMX-7K"}));  // section appended

}  // namespace
}  // namespace qmx::reliability
