// The examples cut what their comments and the README say they cut: each
// runs through the plug-in on the simulated machine, and where the host
// put the tool is checked against the part the job describes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "machine_file.h"
#include "machine_setup.h"
#include "runner.h"

namespace qmx::tool {
namespace {

struct Point {
  int line;
  std::string motion;
  double x, y, z;  // where the machine stands, in the host's coordinates
};

class Recorder : public SampleSink {
 public:
  void OnSample(const Sample& s) override {
    points.push_back({s.line, s.motion, s.hostPosition[0], s.hostPosition[1], s.hostPosition[2]});
  }
  std::vector<Point> points;
};

struct Outcome {
  RunResult result;
  std::vector<Point> points;
  // The points of lines first..last that the job's moves (`kind`: feed or
  // rapid; empty: either) went through.
  std::vector<Point> Fed(int first, int last, std::string_view kind = "feed") const {
    std::vector<Point> out;
    for (const Point& p : points)
      if (p.line >= first && p.line <= last &&
          (kind.empty() ? p.motion == "feed" || p.motion == "rapid" : p.motion == kind))
        out.push_back(p);
    return out;
  }
};

Outcome RunExample(const char* job, const char* machine) {
  JobSource source;
  source.name = job;
  source.path = std::string(QMX_EXAMPLES_DIR) + "/" + job;
  const MachineSetup setup =
      machine ? LoadMachineFile(std::string(QMX_EXAMPLES_DIR) + "/" + machine) : DefaultMill();
  Recorder recorder;
  RunOptions options;
  options.sinks = {&recorder};
  options.sinkThreads = false;
  options.sampleMs = 4;
  Outcome o{RunJob(source, setup, options), {}};
  o.points = std::move(recorder.points);
  return o;
}

struct Box {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  void Add(const Point& p) {
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  }
};

void ExpectBox(const Box& b, std::array<double, 4> want, double tolerance, const char* what) {
  EXPECT_NEAR(b.x0, want[0], tolerance) << what;
  EXPECT_NEAR(b.y0, want[1], tolerance) << what;
  EXPECT_NEAR(b.x1, want[2], tolerance) << what;
  EXPECT_NEAR(b.y1, want[3], tolerance) << what;
}

// The outline of a 60 x 40 mm part, its corners rounded to 10 mm but the
// one at the work's origin, where the cutter comes in and leaves: points
// on it 0.01 mm apart.
std::vector<std::array<double, 2>> BracketOutline() {
  std::vector<std::array<double, 2>> outline;
  auto line = [&](double x0, double y0, double x1, double y1) {
    const int n = static_cast<int>(std::hypot(x1 - x0, y1 - y0) / 0.01);
    for (int k = 0; k <= n; ++k)
      outline.push_back({x0 + (x1 - x0) * k / n, y0 + (y1 - y0) * k / n});
  };
  auto corner = [&](double cx, double cy, double from) {  // a quarter, counterclockwise
    const int n = static_cast<int>(10 * std::numbers::pi / 2 / 0.01);
    for (int k = 0; k <= n; ++k) {
      const double a = from + k * std::numbers::pi / 2 / n;
      outline.push_back({cx + 10 * std::cos(a), cy + 10 * std::sin(a)});
    }
  };
  line(0, 0, 50, 0);
  corner(50, 10, -std::numbers::pi / 2);
  line(60, 10, 60, 30);
  corner(50, 30, 0);
  line(50, 40, 10, 40);
  corner(10, 30, std::numbers::pi / 2);
  line(0, 30, 0, 0);
  return outline;
}

double Nearest(double x, double y, const std::vector<std::array<double, 2>>& points) {
  double d = 1e300;
  for (const auto& [px, py] : points) d = std::min(d, std::hypot(px - x, py - y));
  return d;
}

// The outline all the way round and nowhere else, in G54 (100, 50, -60),
// 2 mm deep; four spot holes 3 mm deep at the rounded corners' centres.
void Bracket(const Outcome& o) {
  constexpr double kX = 100, kY = 50, kZ = -60;
  const std::vector<Point> contour = o.Fed(22, 28);  // N75 to N105
  ASSERT_GT(contour.size(), 100u);
  const std::vector<std::array<double, 2>> outline = BracketOutline();
  std::vector<std::array<double, 2>> cut;
  for (const Point& p : contour) {
    ASSERT_LT(Nearest(p.x - kX, p.y - kY, outline), 0.02)
        << "line " << p.line << " leaves the outline at X " << p.x - kX << " Y " << p.y - kY;
    ASSERT_NEAR(p.z - kZ, -2, 0.01) << "line " << p.line;
    cut.push_back({p.x - kX, p.y - kY});
  }
  for (size_t k = 0; k < outline.size(); k += 50)
    EXPECT_LT(Nearest(outline[k][0], outline[k][1], cut), 0.2)
        << "the outline at X " << outline[k][0] << " Y " << outline[k][1] << " is not cut";
  const std::array<std::array<double, 2>, 4> holes = {{{10, 10}, {50, 10}, {50, 30}, {10, 30}}};
  for (int h = 0; h < 4; ++h) {
    const std::vector<Point> drill = o.Fed(39 + h, 39 + h, "");  // N155 to N170
    ASSERT_FALSE(drill.empty()) << "hole " << h;
    const Point deepest =
        *std::min_element(drill.begin(), drill.end(), [](auto& a, auto& b) { return a.z < b.z; });
    EXPECT_NEAR(deepest.x - kX, holes[h][0], 0.01) << "hole " << h;
    EXPECT_NEAR(deepest.y - kY, holes[h][1], 0.01) << "hole " << h;
    EXPECT_NEAR(deepest.z - kZ, -3, 0.01) << "hole " << h;
    // Below the retract plane (R2) the drill goes straight down and up.
    for (const Point& p : drill)
      if (p.z - kZ < 1.99) {
        EXPECT_TRUE(p.x == deepest.x && p.y == deepest.y) << "hole " << h << " moves sideways";
      }
  }
}

// A 30 x 20 mm pocket 2 mm below the probed top of the stock (at -60 on
// the machine), in two passes.
void Pocket(const Outcome& o) {
  ASSERT_EQ(o.result.probes.size(), 1u);
  const ProbeOutcome& probe = o.result.probes[0];
  ASSERT_TRUE(probe.touched);
  EXPECT_NEAR(probe.touchedMachineZ, -60, 0.05);
  const double top = probe.touchedAt[2];
  std::vector<Point> fed = o.Fed(17, 82);  // N110 to N760
  double bottom = 1e300;
  for (const Point& p : fed) bottom = std::min(bottom, p.z);
  EXPECT_NEAR(top - bottom, 2, 0.05);
  std::array<Box, 2> passes;
  for (const Point& p : fed)
    for (int pass = 0; pass < 2; ++pass)
      if (std::fabs(p.z - (top - 1 - pass)) < 0.05) passes[pass].Add(p);
  for (const Box& b : passes) ExpectBox(b, {105, 70, 135, 90}, 0.01, "pass");
}

// The four corners of a 100 x 60 mm square and its middle, each touched.
void ProbeGrid(const Outcome& o) {
  const std::array<std::array<double, 2>, 5> points = {
      {{50, 50}, {150, 50}, {150, 110}, {50, 110}, {100, 80}}};
  ASSERT_EQ(o.result.probes.size(), points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_TRUE(o.result.probes[i].contact) << i;
    EXPECT_NEAR(o.result.probes[i].result[0], points[i][0], 0.01) << i;
    EXPECT_NEAR(o.result.probes[i].result[1], points[i][1], 0.01) << i;
  }
}

// A 4 x 3 inch rectangle in inches, and the same one in millimetres.
void RouterInch(const Outcome& o) {
  Box inches, millimetres;
  for (const Point& p : o.Fed(10, 13)) inches.Add(p);
  for (const Point& p : o.Fed(15, 18)) millimetres.Add(p);
  ExpectBox(inches, {4, 4, 8, 7}, 0.0005, "in inches");
  ExpectBox(millimetres, {4, 4, 8, 7}, 0.0005, "in millimetres");
}

struct Example {
  const char* job;
  const char* machine;  // nullptr: the default mill
  std::function<void(const Outcome&)> check;
};

void PrintTo(const Example& e, std::ostream* os) {
  *os << e.job;
}

class ExamplesGeometryTest : public ::testing::TestWithParam<Example> {};

TEST_P(ExamplesGeometryTest, TheJobCutsWhatItSays) {
  const Outcome o = RunExample(GetParam().job, GetParam().machine);
  ASSERT_TRUE(o.result.ok()) << o.result.failure;
  GetParam().check(o);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExamplesGeometryTest,
                         ::testing::Values(Example{"bracket.ngc", nullptr, Bracket},
                                           Example{"pocket.ngc", nullptr, Pocket},
                                           Example{"probe_grid.ngc", nullptr, ProbeGrid},
                                           Example{"router_inch.ngc", "router_inch.toml",
                                                   RouterInch}),
                         [](const auto& param) {
                           std::string name;
                           for (const char* c = param.param.job; *c && *c != '.'; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
}  // namespace qmx::tool
