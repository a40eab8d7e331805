// Errors that point into a file the user wrote (a job or a machine file):
// the place, and the one format every such message is printed in, so an
// editor can jump to it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qmx::tool {

// Line and column, both counted from 1; 0 means "the whole file".
struct SourceLoc {
  int line = 0;
  int column = 0;
};

// A fault in the input at `loc`; the file name is added by whoever knows it.
class SourceError : public std::runtime_error {
 public:
  SourceError(SourceLoc where, const std::string& message)
      : std::runtime_error(message), loc(where) {}
  SourceLoc loc;
};

// "file:line:column: message", or "file: message" without a place.
inline std::string FormatSourceError(std::string_view file, SourceLoc loc,
                                     std::string_view message) {
  std::string s(file);
  if (loc.line > 0) {
    s += ':' + std::to_string(loc.line);
    if (loc.column > 0) s += ':' + std::to_string(loc.column);
  }
  s += ": ";
  s += message;
  return s;
}

// A fault already formatted with its file, line and column.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An output (the trace, the plot) that could not be written, named with
// its file and the system's reason; the run itself happened.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qmx::tool
