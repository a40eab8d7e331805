// The report a user reads after a run: what the job did and when, the
// probe results, per axis what the host commanded beside what the card
// played and where the machine physically stands, the card's traffic and
// every message the plug-in posted.
#pragma once

#include <cstdio>

#include "runner.h"

namespace qmx::tool {

void PrintReport(const RunResult& r, std::FILE* out);

}  // namespace qmx::tool
