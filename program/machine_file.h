// The machine file: a MachineSetup written in TOML by the user, read over
// the defaults of the small mill.
#pragma once

#include <string>
#include <string_view>

#include "machine_setup.h"

namespace qmx::tool {

// Reads a machine file over the defaults; throws InputError naming the
// file, line and column of the first fault.
MachineSetup LoadMachineFile(const std::string& path);
MachineSetup ParseMachineFile(std::string_view text, const std::string& fileName);

}  // namespace qmx::tool
