// Fuzz target of the job reader's scan of the job, before any rs274 runs:
// the input is a job file, read line by line as NgcReader reads it
// (ScanJobLine), every operator word then run through the word
// interpreter in both program units on two machines. A line the reader
// refuses must be refused with a SourceError pointing into that line;
// every other must come out as one line of RS274/NGC named by its line
// number, and every action of a word must carry finite numbers, the
// word's place and axes the machine has.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "ngc_front.h"
#include "operator_words.h"

namespace qmx::fuzz {

namespace {

tool::JobLimits InchMachine() {
  tool::JobLimits l;
  l.machineInches = true;
  l.enabled[3] = false;
  l.hasHomeSwitch[0] = false;
  l.dwellInMilliseconds = true;
  return l;
}

void CheckActions(const std::vector<tool::Action>& actions, int line, size_t length) {
  for (const tool::Action& a : actions) {
    QMX_FUZZ_CHECK(a.loc.line == line);
    QMX_FUZZ_CHECK(a.loc.column >= 1 && static_cast<size_t>(a.loc.column) <= length);
    QMX_FUZZ_CHECK(std::isfinite(a.feed) && a.feed >= 0);
    QMX_FUZZ_CHECK(std::isfinite(a.seconds) && a.seconds >= 0);
    QMX_FUZZ_CHECK(std::isfinite(a.distance) && a.distance >= 0 && std::isfinite(a.step));
    QMX_FUZZ_CHECK(a.axis >= 0 && a.axis < tool::kAxes);
    QMX_FUZZ_CHECK(a.direction == 1 || a.direction == -1);
    QMX_FUZZ_CHECK(a.axisCount >= 0 && a.axisCount <= tool::kAxes);
    for (size_t k = 0; k < static_cast<size_t>(a.axisCount); ++k)
      QMX_FUZZ_CHECK(a.axes[k] >= 0 && a.axes[k] < tool::kAxes);
  }
}

}  // namespace

int NgcJob(const uint8_t* data, size_t size) {
  std::string_view job(reinterpret_cast<const char*>(data), size);
  const tool::JobLimits machines[] = {tool::JobLimits{}, InchMachine()};
  std::vector<tool::Action> actions;
  // Lines as std::getline gives them: a last line without its end counts.
  for (int line = 1; !job.empty(); ++line) {
    const size_t nl = job.find('\n');
    const std::string_view text = job.substr(0, nl);
    job.remove_prefix(nl == std::string_view::npos ? job.size() : nl + 1);
    for (const tool::JobLimits& limits : machines) {
      tool::ScannedLine l;
      try {
        l = tool::ScanJobLine(text, line, limits.dwellInMilliseconds);
      } catch (const tool::SourceError& e) {
        QMX_FUZZ_CHECK(e.loc.line == line);
        QMX_FUZZ_CHECK(e.loc.column >= 0 && static_cast<size_t>(e.loc.column) <= text.size() + 1);
        continue;
      }
      const tool::TranslatedLine& t = l.translated;
      QMX_FUZZ_CHECK(t.text.find('\n') == std::string::npos);
      for (int tool : t.tools) QMX_FUZZ_CHECK(tool >= 0 && tool <= 99999);
      for (const std::string& g : l.globals) QMX_FUZZ_CHECK(g.size() >= 2 && g[0] == '_');
      if (!t.operatorWord) {
        const std::string n = "N" + std::to_string(line) + " ";
        QMX_FUZZ_CHECK(t.text.starts_with(n) || t.text.starts_with("/" + n));
        continue;
      }
      // An operator word names one of ours, or the reader refused the line.
      const std::string& k = l.word.keyword;
      QMX_FUZZ_CHECK(k == "HOME" || k == "JOG" || k == "WHEEL" || k == "RESET" || k == "WAIT");
      QMX_FUZZ_CHECK(l.word.line == line && l.word.keywordColumn >= 1);
      for (bool inches : {false, true}) {
        tool::OperatorWords words(limits);
        words.SetInches(inches);
        actions.clear();
        try {
          words.Execute(l.word, actions);
        } catch (const tool::SourceError& e) {
          QMX_FUZZ_CHECK(e.loc.line == line);
          QMX_FUZZ_CHECK(e.loc.column >= 1 && static_cast<size_t>(e.loc.column) <= t.text.size());
          continue;
        }
        QMX_FUZZ_CHECK(actions.size() == 1);
        CheckActions(actions, line, t.text.size());
      }
    }
  }
  return 0;
}

}  // namespace qmx::fuzz
