// Fuzz target of the simulator's machine files: the input is a TOML
// machine file. One the reader refuses must be refused with an InputError;
// one it accepts must turn into a world and host limits with finite steps
// per unit, so the run that follows starts from numbers.
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "machine_file.h"
#include "source_error.h"

namespace qmx::fuzz {

int MachineFile(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tool::MachineSetup m;
  try {
    m = tool::ParseMachineFile(text, "fuzz.toml");
  } catch (const tool::InputError&) {
    return 0;
  }
  const sim::WorldConfig world = tool::WorldFor(m);
  const tool::JobLimits limits = tool::LimitsFor(m);
  for (int j = 0; j < tool::kAxes; ++j) {
    QMX_FUZZ_CHECK(std::isfinite(limits.stepsPerUnit[j]) && limits.stepsPerUnit[j] > 0);
    QMX_FUZZ_CHECK(std::isfinite(world.machine.axis[j].stepsPerUnit));
  }
  return 0;
}

}  // namespace qmx::fuzz
