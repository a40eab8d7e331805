// The libFuzzer entry of one fuzz program; QMX_FUZZ_ENTRY names the target.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qmx::fuzz::QMX_FUZZ_ENTRY(data, size);
}
