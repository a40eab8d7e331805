// The --trace and --plot files: the CSV parses and says what the report
// says, the SVG is well-formed XML with the toolpath and the series, and
// thinning keeps the picture's size fixed however long the job.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <pugixml.hpp>

#include <csignal>
#include <iterator>
#include <set>
#include <sstream>

#include "machine_setup.h"
#include "plot.h"
#include "runner.h"
#include "support/scratch_dir.h"
#include "trace.h"

namespace qmx::tool {
namespace {

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) out.push_back(field);
  return out;
}

class OutputsTest : public ::testing::Test {
 protected:
  // Each test writes into a directory of its own, removed after it.
  std::string TempFile(const char* name) { return dir_.File(name); }
  test::ScratchDir dir_{"qmx7k-outputs"};
  RunResult Run(const std::string& text, std::vector<SampleSink*> sinks) {
    JobSource job;
    job.name = "job.ngc";
    job.text = text;
    job.inMemory = true;
    RunOptions options;
    options.sinks = std::move(sinks);
    options.sampleMs = 4;
    return RunJob(job, machine, options);
  }
  MachineSetup machine = DefaultMill();
};

TEST_F(OutputsTest, TraceParsesWithARowPerSliceEndingWhereTheMachineStands) {
  const std::string path = TempFile("trace.csv");
  RunResult r;
  {
    CsvTrace trace(path, false);
    // The move after the dwell starts with the card's FIFO empty.
    r = Run("G1 X10 Y5 F1200\nG4 P0.2\nG1 X20\nJOG Z- T0.2\nG31 Z-80 F600\n", {&trace});
    trace.Close();
  }
  ASSERT_TRUE(r.ok()) << r.failure;
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const std::vector<std::string> header = Split(line);
  ASSERT_EQ(header.size(), 20u);
  EXPECT_EQ(header[0], "time_s");
  // Each position named by its frame: the host's, the machine's.
  EXPECT_EQ(header[3], "x_host_mm");
  EXPECT_EQ(header[7], "x_machine_mm");
  EXPECT_EQ(header[10], "a_machine_deg");
  EXPECT_EQ(header[11], "x_machine_velocity_mm_s");
  EXPECT_EQ(header[15], "inputs_pins_1_32");
  const std::set<std::string> sequences = {"idle", "move", "home", "jog", "probe", "dwell"};
  std::set<std::string> seen;
  double lastTime = -1;
  std::vector<std::string> last;
  int rows = 0;
  bool probeInput = false;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = Split(line);
    ASSERT_EQ(f.size(), header.size()) << line;
    const double t = std::stod(f[0]);
    // One time base, the card's slices, whether it plays or stands; and
    // the line only goes on, also where motion starts again after a pause.
    if (!last.empty()) {
      EXPECT_NEAR(t - lastTime, 0.004, 1e-6) << line;
      EXPECT_GE(std::stoi(f[1]), std::stoi(last[1])) << line;
    }
    lastTime = t;
    EXPECT_TRUE(sequences.count(f[2])) << line;
    seen.insert(f[2]);
    for (int i = 3; i < 15; ++i) EXPECT_TRUE(std::isfinite(std::stod(f[i]))) << line;
    // As the report writes the inputs: pin 1 first, a digit a pin.
    EXPECT_EQ(f[15].size(), 32u);
    EXPECT_EQ(f[15].find_first_not_of("01"), std::string::npos) << line;
    EXPECT_EQ(f[16].size(), 6u);
    probeInput |= f[15][4] == '1';  // pin 5
    last = f;
    ++rows;
  }
  EXPECT_TRUE(probeInput);
  for (const char* s : {"idle", "move", "jog", "dwell", "probe"}) EXPECT_TRUE(seen.count(s)) << s;
  // A row per 4 ms from the first cycles to the end of the job.
  EXPECT_NEAR(rows, (r.jobEndMs - 500) / 4, 40);
  // The last row is where the report says the machine stands.
  ASSERT_FALSE(last.empty());
  for (int i = 0; i < kAxes; ++i) {
    EXPECT_NEAR(std::stod(last[7 + i]),
                static_cast<double>(r.axes[i].machineSteps) / r.axes[i].stepsPerUnit, 1e-3)
        << i;
    EXPECT_NEAR(std::stod(last[3 + i]), r.axes[i].commandedSteps / r.axes[i].stepsPerUnit, 1e-3)
        << i;
  }
}

// Ctrl-C in the middle of a move: the run stops there, the report says
// where, the trace ends on a whole row and the plot is a valid SVG.
TEST_F(OutputsTest, AnInterruptedRunStopsWhereItStandsAndItsFilesAreWhole) {
  const std::string tracePath = TempFile("stopped.csv"), plotPath = TempFile("stopped.svg");
  CsvTrace trace(tracePath, false);
  SvgPlot plot(plotPath, false);
  volatile std::sig_atomic_t stop = 0;
  JobSource job;
  job.name = "job.ngc";
  job.text = "G1 X10 F600\nG1 X100\nG1 X0\n";
  job.inMemory = true;
  RunOptions options;
  options.sinks = {&trace, &plot};
  options.sampleMs = 4;
  options.interrupted = &stop;
  options.progress = [&](int, double ms) {
    if (ms > 3000) stop = 1;  // in the second move's 9 s
  };
  const RunResult r = RunJob(job, machine, options);
  trace.Close();
  plot.Write("stopped");
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.failure.rfind("job.ngc:2", 0), 0u) << r.failure;
  EXPECT_NE(r.failure.find("interrupted at 3."), std::string::npos) << r.failure;
  EXPECT_LT(r.simulatedMs, 4000);
  std::ifstream in(tracePath, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::string lastRow = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(Split(lastRow.substr(0, lastRow.size() - 1)).size(), 20u) << lastRow;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_file(plotPath.c_str()));
  EXPECT_TRUE(doc.child("svg"));
}

// A long job's trace thinned: a row per 100 ms, and one at every change of
// line or sequence, so no move or probe goes missing.
TEST_F(OutputsTest, ThinnedTraceHasARowPerIntervalAndEveryChange) {
  const std::string path = TempFile("thin.csv");
  RunResult r;
  {
    CsvTrace trace(path, false, 100);
    r = Run("G1 X10 Y5 F1200\nG4 P0.2\nJOG Z- T0.2\nG31 Z-80 F600\nG0 Z0\n", {&trace});
    trace.Close();
  }
  ASSERT_TRUE(r.ok()) << r.failure;
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  std::vector<std::string> last;
  std::set<std::string> seen;
  int rows = 0;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = Split(line);
    if (!last.empty() && f[1] == last[1] && f[2] == last[2]) {
      EXPECT_GE(std::stod(f[0]) - std::stod(last[0]), 0.1 - 1e-6) << line;
    }
    seen.insert(f[2]);
    last = f;
    ++rows;
  }
  for (const char* s : {"idle", "move", "jog", "dwell", "probe"}) EXPECT_TRUE(seen.count(s)) << s;
  EXPECT_LT(rows, r.simulatedMs / 100 + 30);
  EXPECT_GT(rows, (r.jobEndMs - 500) / 100 - 5);
}

TEST_F(OutputsTest, PlotIsAnSvgWithTheToolpathAndTheSeriesOfEveryAxisThatMoved) {
  const std::string path = TempFile("plot.svg");
  SvgPlot plot(path, false);
  const RunResult r = Run("G1 X20 F1200\nG1 Y10\nG1 Z-2\nG0 X0 Y0 Z0\n", {&plot});
  ASSERT_TRUE(r.ok()) << r.failure;
  plot.Write("a <plot> & its title");
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  const pugi::xml_node svg = doc.child("svg");
  ASSERT_TRUE(svg);
  EXPECT_STREQ(svg.attribute("xmlns").value(), "http://www.w3.org/2000/svg");
  EXPECT_GT(svg.attribute("height").as_double(), 0);
  // Every coordinate of the series and of the toolpath is a number.
  auto numbers = [](std::string text) {
    for (char& c : text)
      if (c == ',' || c == 'M' || c == 'L') c = ' ';
    std::stringstream in(text);
    std::string v;
    int count = 0;
    while (in >> v) {
      EXPECT_TRUE(std::isfinite(std::stod(v))) << v;
      ++count;
    }
    return count;
  };
  int polylines = 0;
  for (const pugi::xpath_node& n : doc.select_nodes("//polyline")) {
    ++polylines;
    EXPECT_GT(numbers(n.node().attribute("points").value()), 2);
  }
  // Each view and motion a path of its own: feeds along X and Y, a rapid
  // straight back, three segments of four numbers; from the side, feeds
  // along X and down Z and the rapid back.
  std::map<std::string, int> segments;
  for (const pugi::xpath_node& n : doc.select_nodes("//path[@class]"))
    segments[n.node().attribute("class").value()] = numbers(n.node().attribute("d").value()) / 4;
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments["xy feed"], 2);
  EXPECT_EQ(segments["xy rapid"], 1);
  EXPECT_EQ(segments["xz feed"], 2);
  // Z's steps in a slice round a hair off the straight line: one or two.
  EXPECT_GE(segments["xz rapid"], 1);
  EXPECT_LE(segments["xz rapid"], 2);
  bool title = false;
  for (const pugi::xpath_node& n : doc.select_nodes("//text"))
    title |= std::string(n.node().text().get()) == "a <plot> & its title";
  EXPECT_TRUE(title);
  // Position and velocity of X, Y and Z; A did not move.
  EXPECT_EQ(polylines, 2 * 3);
}

// Homing, a jog, feeds, rapids and a probe each in its colour, named in
// the legend; the probe's contact marked in both views, the events on the
// time plots.
TEST_F(OutputsTest, PlotTellsTheMotionsApartAndMarksContactsAndEvents) {
  const std::string path = TempFile("motions.svg");
  SvgPlot plot(path, false);
  plot.SetProbePin(machine.probe.pin);
  for (AxisSpec& a : machine.axis) a.homeSpeedPercent = 100;
  const RunResult r = Run("HOME Z\nJOG X+ T0.2\nG1 X20 F1200\nG0 Y10\nG31 Z-80 F600\n", {&plot});
  ASSERT_TRUE(r.ok()) << r.failure;
  plot.SetEvents(r.events);
  plot.Write("motions");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(path.c_str()));
  std::map<std::string, std::string> colour;  // motion: stroke
  for (const pugi::xpath_node& n : doc.select_nodes("//path[@class]")) {
    const std::string cls = n.node().attribute("class").value();
    colour[cls.substr(cls.find(' ') + 1)] = n.node().attribute("stroke").value();
  }
  std::set<std::string> colours;
  for (const char* m : {"home", "jog", "feed", "rapid", "probe"}) {
    EXPECT_TRUE(colour.count(m)) << m;
    colours.insert(colour[m]);
  }
  EXPECT_EQ(colours.size(), 5u);
  std::set<std::string> legend;
  for (const pugi::xpath_node& n : doc.select_nodes("//text")) legend.insert(n.node().text().get());
  for (const char* m : {"home", "jog", "feed", "rapid", "probe", "probe contact"})
    EXPECT_TRUE(legend.count(m)) << m;
  const pugi::xpath_node_set contacts = doc.select_nodes("//g[@class='contact']");
  ASSERT_EQ(contacts.size(), 1u);
  // Where it touched, in the host's coordinates, as the report has it.
  const std::string contact = contacts[0].node().child("title").text().get();
  ASSERT_EQ(r.probes.size(), 1u);
  ASSERT_NE(contact.find(" Z "), std::string::npos) << contact;
  EXPECT_NEAR(std::stod(contact.substr(contact.find(" Z ") + 3)), r.probes[0].touchedAt[2], 0.01)
      << contact;
  EXPECT_GE(doc.select_nodes("//line[@class='event']").size(), r.events.size());
}

TEST(PlotThinningTest, AnyNumberOfSamplesGivesAPictureOfBoundedSize) {
  const test::ScratchDir dir("qmx7k-plot");
  const std::string path = dir.File("long.svg");
  SvgPlot plot(path, false);
  Sample s;
  // An hour of a widening spiral at a slice each: a million samples.
  for (int k = 0; k < 1000000; ++k) {
    s.timeMs = k * 4.0;
    const double a = k * 1e-3, radius = 10 + k * 1e-4;
    s.position = {radius * std::cos(a), radius * std::sin(a), -k * 1e-5, 0};
    s.hostPosition = s.position;
    s.velocity = {std::sin(a), std::cos(a), 0, 0};
    plot.OnSample(s);
    ASSERT_LE(plot.path().size(), ToolPath::kMaxSegments);
  }
  EXPECT_GT(plot.path().size(), ToolPath::kMaxSegments / 4);
  plot.Write("long");
  EXPECT_LT(std::filesystem::file_size(path), 400u * 1024);
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_file(path.c_str()));
}

// A job that retraces a zig-zag: straight runs along X joined by short
// steps along Y, sampled every 0.05 mm.
void ZigZag(ToolPath& p, int passes) {
  for (int pass = 0; pass < passes; ++pass)
    for (int row = 0; row < 10; ++row) {
      const double y = 2.0 * row;
      for (int k = 0; k <= 400; ++k) p.Add(row % 2 ? 20 - k * 0.05 : k * 0.05, y);
      for (int k = 1; k <= 40 && row < 9; ++k) p.Add(row % 2 ? 0 : 20, y + k * 0.05);
    }
}

TEST(ToolPathTest, RetracingAddsNothingAndTurnsStayWhereTheyAre) {
  ToolPath once(0.005), often(0.005);
  ZigZag(once, 1);
  ZigZag(often, 300);
  once.Finish();
  often.Finish();
  // Ten runs along X and nine steps along Y (the way back is the same way).
  EXPECT_EQ(once.size(), 19u);
  EXPECT_LE(often.size(), 19u + 1);  // and the one back to the start
  for (const ToolPath::Segment& g : often.Segments()) {
    // Straight along X or along Y: no corner is cut.
    const bool alongX = std::fabs(g.y0 - g.y1) < 1e-9;
    const bool alongY = std::fabs(g.x0 - g.x1) < 1e-9;
    EXPECT_TRUE(alongX || alongY) << g.x0 << "," << g.y0 << " " << g.x1 << "," << g.y1;
  }
}

TEST(ToolPathTest, ACurveStaysWithinTheTolerance) {
  ToolPath p(0.01);
  for (int k = 0; k <= 10000; ++k) {
    const double a = k * 1e-4 * std::numbers::pi;  // half a circle of radius 50
    p.Add(50 * std::cos(a), 50 * std::sin(a));
  }
  p.Finish();
  for (const ToolPath::Segment& g : p.Segments()) {
    // The middle of every chord is within the tolerance (and the grid's
    // half cell at each end) of the circle.
    const double mx = (g.x0 + g.x1) / 2, my = (g.y0 + g.y1) / 2;
    EXPECT_NEAR(std::hypot(mx, my), 50, 0.01 + 0.01);
  }
  EXPECT_GT(p.size(), 10u);
}

TEST(OutputFilesTest, AnUnwritablePathIsRefusedBeforeTheRun) {
  EXPECT_THROW(CsvTrace("/nonexistent/dir/t.csv", false), InputError);
  EXPECT_THROW(SvgPlot("/nonexistent/dir/p.svg", false), InputError);
}

// The trace's rows are written on a thread of its own; a file that fills
// up is still reported when the trace is closed, however many rows had
// been handed over by then.
TEST(OutputFilesTest, ATraceThatCouldNotBeWrittenInFullIsReportedOnClosing) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (int rows : {1, 5000}) {
    CsvTrace trace("/dev/full", false);
    Sample s;
    s.sequence = Sequence::Move;
    for (int k = 0; k < rows; ++k) {
      s.timeMs = 4.0 * k;
      s.position[0] = 0.01 * k;
      trace.OnSample(s);
    }
    try {
      trace.Close();
      ADD_FAILURE() << rows << " rows: no error";
    } catch (const OutputError& e) {
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace qmx::tool
