// Fuzz target of the job reader's side of rs274: the input is rs274's
// canonical output for one stretch, turned into actions as NgcReader
// does (NgcReader::CanonActions), on a millimetre and an inch machine.
// The seeds are rs274's output for the example jobs and the test jobs,
// and a stretch's preamble with the reader's own messages. Output the
// reader refuses must be refused with a SourceError; every action of
// output it takes must carry finite numbers, and every move a target
// within the card's counters.
#include <cmath>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "ngc_front.h"

namespace qmx::fuzz {

int NgcCanon(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  tool::JobLimits inch;
  inch.machineInches = true;
  inch.dwellInMilliseconds = true;
  inch.hasProbe = false;
  for (const tool::JobLimits& limits : {tool::JobLimits{}, inch}) {
    std::vector<tool::Action> actions;
    try {
      tool::NgcReader::CanonActions(output, limits, actions);
    } catch (const tool::SourceError&) {
      // Refused where Next refuses it; the actions before stand.
    }
    for (const tool::Action& a : actions) {
      QMX_FUZZ_CHECK(a.loc.line >= 0);
      for (size_t j = 0; j < a.target.size(); ++j) {
        QMX_FUZZ_CHECK(std::fabs(a.target[j] * limits.stepsPerUnit[j]) <= 8000000);
        QMX_FUZZ_CHECK(std::isfinite(a.workOffset[j]));
      }
      QMX_FUZZ_CHECK(std::isfinite(a.feed) && std::isfinite(a.rotaryFeed));
      QMX_FUZZ_CHECK(std::isfinite(a.seconds) && std::isfinite(a.rpm));
    }
  }
  return 0;
}

}  // namespace qmx::fuzz
