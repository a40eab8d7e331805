// The default job, examples/demo.ngc, compiled into the program so that it
// runs without the source tree at hand.
#pragma once

namespace qmx::tool {

extern const char* const kDemoJob;

}  // namespace qmx::tool
