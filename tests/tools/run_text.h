// A run's report and output files as text, for tests that compare runs
// byte for byte.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "report.h"
#include "runner.h"

namespace qmx::tool {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What PrintReport writes for `r`.
inline std::string ReportText(const RunResult& r) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* report = open_memstream(&text, &size);
  PrintReport(r, report);
  std::fclose(report);
  std::string out(text, size);
  std::free(text);
  return out;
}

}  // namespace qmx::tool
