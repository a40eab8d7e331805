// Fuzz target of the simulator's job reader: the input is a job file. A
// job the reader refuses must be refused with a SourceError pointing at a
// line it read; every action of a job it accepts must carry finite numbers
// and point at a place inside the job.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "gcode.h"

namespace qmx::fuzz {

int Gcode(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  tool::JobReader reader(in, tool::JobLimits{});
  std::vector<tool::Action> actions;
  try {
    while (reader.Next(actions)) {
      for (const tool::Action& a : actions) {
        for (double v : a.target) QMX_FUZZ_CHECK(std::isfinite(v));
        QMX_FUZZ_CHECK(std::isfinite(a.feed) && a.feed >= 0);
        QMX_FUZZ_CHECK(std::isfinite(a.rotaryFeed) && std::isfinite(a.seconds));
        QMX_FUZZ_CHECK(std::isfinite(a.distance) && std::isfinite(a.rpm) && std::isfinite(a.step));
        QMX_FUZZ_CHECK(a.axis >= 0 && a.axis < tool::kAxes);
        QMX_FUZZ_CHECK(a.axisCount >= 0 && a.axisCount <= tool::kAxes);
        QMX_FUZZ_CHECK(a.loc.line >= 1 && a.loc.line <= reader.line());
      }
      actions.clear();
    }
  } catch (const tool::SourceError& e) {
    QMX_FUZZ_CHECK(e.loc.line >= 1 && e.loc.line <= reader.line());
  }
  return 0;
}

}  // namespace qmx::fuzz
