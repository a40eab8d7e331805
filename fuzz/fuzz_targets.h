// The fuzz targets, one function per input path, shared by the libFuzzer
// programs (fuzz_main.cpp) and the corpus replay test of the normal build.
// Each takes one input, returns 0, and throws InvariantBroken when the code
// under test broke one of its promises.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx::fuzz {

// PollStatus and the input mapping after it, through a driver whose
// status, byte counts and frame bytes come from the input, cycle by cycle.
int StatusFrame(const uint8_t* data, size_t size);
// The simulator's input parser, fed in arbitrary pieces, and the simulated
// card behind it.
int StreamParser(const uint8_t* data, size_t size);
// The host profile's XML reads and the save after them.
int HostProfile(const uint8_t* data, size_t size);
// The settings INI file's reads and edits.
int IniFile(const uint8_t* data, size_t size);
// The simulator's scan of a job, line by line, and its operator words.
int NgcJob(const uint8_t* data, size_t size);
// The simulator's reading of rs274's canonical output into actions.
int NgcCanon(const uint8_t* data, size_t size);
// The simulator's TOML machine files.
int MachineFile(const uint8_t* data, size_t size);

}  // namespace qmx::fuzz
