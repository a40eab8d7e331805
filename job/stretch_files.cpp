// The job cut into stretches, and each stretch's program for rs274: the
// preamble that carries the modes, the position and the global named
// parameters over from the stretch before, the subroutines defined so far,
// the stretch's own lines, and the report of its state at its end. Files
// in the reader's scratch directory, written on the caller's thread while
// no stretch runs.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ngc_front.h"
#include "stretch_text.h"

namespace qmx::tool {

using namespace ngc_detail;

void NgcReader::ReadJob(std::istream& in, std::set<int>& tools) {
  std::string text;
  std::ofstream body;
  // Subroutine definitions go to every later stretch too.
  std::ofstream subs(scratch_.path() / "subs.ngc", std::ios::binary);
  std::streamoff subsSize = 0;
  bool inSub = false;
  std::set<std::string> globals;
  auto open = [&](int firstLine) {
    Stretch s;
    s.body = scratch_.path() / ("body" + std::to_string(job_.stretches.size()) + ".ngc");
    s.firstLine = firstLine;
    s.subsBefore = subsSize;
    job_.stretches.push_back(s);
    body.open(job_.stretches.back().body, std::ios::binary);
  };
  open(1);
  while (std::getline(in, text)) {
    ++job_.lines;
    ScannedLine l = ScanJobLine(text, job_.lines, limits_.dwellInMilliseconds);
    const TranslatedLine& t = l.translated;
    if (t.operatorWord) {
      Stretch& s = job_.stretches.back();
      s.lastLine = job_.lines - 1;
      s.word = std::move(l.word);
      s.hasWord = true;
      body.close();
      open(job_.lines + 1);
      continue;
    }
    for (const std::string& w : t.warnings)
      body << "(DEBUG,qmx7k-sim warn " << job_.lines << " " << w << ")\n";
    body << t.text << '\n';
    job_.stretches.back().hasBody = true;
    const bool starts = l.sub.matched && !l.sub.ends, ends = l.sub.matched && l.sub.ends;
    if (inSub || starts) {
      subs << t.text << '\n';
      subsSize += static_cast<std::streamoff>(t.text.size() + 1);
    }
    if (starts) inSub = true;
    if (ends) inSub = false;
    for (const std::string& name : l.globals)
      if (globals.insert(name).second) job_.globals.push_back({name, job_.lines});
    tools.insert(t.tools.begin(), t.tools.end());
    if (t.probe) {
      job_.stretches.back().lastLine = job_.lines;
      body.close();
      open(job_.lines + 1);
    }
  }
  if (in.bad()) throw SourceError({job_.lines + 1, 0}, "the file could not be read");
  job_.stretches.back().lastLine = job_.lines;
  body.close();
  subs.close();
}

// The interpreter's probe result, in the program's coordinates.
void NgcReader::AnswerProbe() {
  const CanonState& canon = canon_.state();
  probe_.pending = false;
  std::ifstream in(scratch_.path() / "params.var");
  std::ostringstream vars;
  std::string row;
  while (std::getline(in, row)) {
    const int p = std::atoi(row.c_str());
    if (p >= 5061 && p <= 5063) {
      const int i = p - 5061;
      vars << p << '\t' << Num((probe_.result[i] - canon.offset[i]) / canon_.Factor()) << '\n';
    } else if (p == 5070) {
      vars << p << '\t' << (probe_.contact ? "1.000000" : "0.000000") << '\n';
    } else {
      vars << row << '\n';
    }
  }
  in.close();
  std::ofstream(scratch_.path() / "params.var") << vars.str();
}

void NgcReader::WriteRunFile(const Stretch& s) {
  const CanonState& canon = canon_.state();
  const std::filesystem::path run = scratch_.path() / "run.ngc";
  {
    std::ofstream f(run, std::ios::binary);
    f << "%\n";
    // Each line of the preamble is numbered for the job's line that makes
    // it, so that what the interpreter refuses in it is named there: the
    // modes and the position for the operator word or probe before the
    // stretch, a global parameter for the line that first assigns it.
    const std::string at = "N" + std::to_string(std::max(1, s.firstLine - 1)) + " ";
    if (!canon.haveModal) {
      // The host's path mode until the job sets its own.
      f << at << (limits_.constantVelocity ? "G64" : "G61") << '\n';
    } else {
      const double k = canon_.Factor();
      f << at << (canon.inches ? "G20" : "G21") << '\n';
      f << at << (canon.plane == 18 ? "G18" : canon.plane == 19 ? "G19" : "G17") << '\n';
      if (canon.modal.tool > 0) f << at << "M61 Q" << canon.modal.tool << '\n';
      if (canon.tlo[0] != 0 || canon.tlo[1] != 0 || canon.tlo[2] != 0)
        f << at << "G43.1 X" << Num(canon.tlo[0] / k) << " Y" << Num(canon.tlo[1] / k) << " Z"
          << Num(canon.tlo[2] / k) << '\n';
      f << at << "G90 G53 G0 X" << Num(canon.machine[0] / k) << " Y" << Num(canon.machine[1] / k)
        << " Z" << Num(canon.machine[2] / k) << " A" << Num(canon.machine[3]) << '\n';
      if (canon.modal.incremental) f << at << "G91\n";
      if (canon.modal.inverseTime)
        f << at << "G93\n";
      else if (canon.modal.feed > 0)
        f << at << "F" << Num(canon.modal.feed) << '\n';
      f << at << "S" << Num(canon.rpm) << '\n';
      // G0 and G1 carry over; an arc or canned cycle does not, and G80 makes
      // the interpreter refuse bare axis words rather than move at rapid.
      if (canon.modal.motion == 0 ||
          (canon.modal.motion == 10 && canon.modal.feed > 0 && !canon.modal.inverseTime))
        f << at << (canon.modal.motion == 0 ? "G0" : "G1") << '\n';
      else
        f << at << "G80\n";
      f << at << (canon.pathMode == 64 ? "G64" : canon.pathMode == 611 ? "G61.1" : "G61") << '\n';
      for (const auto& [name, value] : canon.globalValues) {
        int line = s.firstLine;
        for (const Global& g : job_.globals)
          if (g.name == name) line = g.line;
        f << "N" << line << " #<" << name << "> = " << Num(value) << '\n';
      }
    }
    f << '(' << kBegin << ")\n";
    if (s.subsBefore > 0) {
      std::ifstream in(scratch_.path() / "subs.ngc", std::ios::binary);
      std::string defs(static_cast<size_t>(s.subsBefore), '\0');
      in.read(defs.data(), s.subsBefore);
      f << defs;
    }
    std::ifstream b(s.body, std::ios::binary);
    f << b.rdbuf();
    // The global named parameters the job has set so far, for the next
    // stretch: only those a line up to here assigns, since the names of
    // the interpreter's own parameters exist from its start, and are read-only.
    for (size_t k = 0; k < job_.globals.size(); ++k) {
      if (job_.globals[k].line > s.lastLine) continue;
      const std::string& name = job_.globals[k].name;
      f << "o<qmx7k_sim_" << k << "> if [EXISTS[#<" << name << ">]]\n";
      f << "(DEBUG," << kGlobal << " " << name << " #<" << name << ">)\n";
      f << "o<qmx7k_sim_" << k << "> endif\n";
    }
    f << "N" << s.lastLine << " (DEBUG," << kState
      << " #<_motion_mode> #<_incremental> #<_feed> #<_rpm> #<_current_tool> #<_ccomp> "
         "#<_inverse_time>)\n";
    f << '(' << kEnd << ")\n%\n";
  }
}

}  // namespace qmx::tool
