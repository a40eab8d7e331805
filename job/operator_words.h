// Our operator words, for what an operator does with buttons and keys,
// read one line at a time:
//
//   HOME [axes | ALL]                    home axes, in the order given
//   JOG <axis>+|- T<seconds> [F<feed>]   hold the jog key for a time
//   JOG <axis>+|- D<distance> [F<feed>]  jog about a distance
//   WHEEL <axis><counts> [T<s>] [P<step>] turn the handwheel
//   RESET                                the host's Reset button
//   WAIT T<seconds>                      let the machine idle
//
// ParseLine splits a line into words; OperatorWords turns an operator
// word into an action in machine units. Both throw SourceError with the
// line and column of the offending word. The G-code between them is
// rs274's (ngc_front.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "job_actions.h"

namespace qmx::tool {

struct Word {
  char letter = 0;   // upper case
  double value = 0;  // the number, when hasNumber
  bool hasNumber = false;
  char sign = 0;  // '+' or '-' written alone after the letter (JOG X+)
  int column = 0;
  std::string name;  // a whole word of letters in a job-word line (ALL)
};

struct Block {
  int line = 0;
  std::string keyword;  // HOME, JOG, ...; empty for a line without one
  int keywordColumn = 0;
  std::vector<Word> words;  // in the order written, N excluded
};

// Parses one line (without its end of line) into `out`, reusing its storage.
void ParseLine(std::string_view text, int line, Block& out);

class OperatorWords {
 public:
  explicit OperatorWords(const JobLimits& limits);

  // Appends the action of `b`'s operator word to `out`; a block without
  // one gives nothing.
  void Execute(const Block& b, std::vector<Action>& out);

  // The program's units, for the numbers of a job word.
  void SetInches(bool inches) { inches_ = inches; }

 private:
  double LinearFactor() const;  // program linear unit to machine unit

  JobLimits limits_;
  bool inches_ = false;
};

}  // namespace qmx::tool
