// The --plot picture as a renderer draws it. rsvg-convert renders the SVG
// on a canvas with a margin all round, and nothing may land in the margin
// (a legend, title or label cut off at the edge); the marks stand where
// the job put them, in the frame asked for, in colours of their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifdef QMX_TEST_HAVE_PNG
#include <png.h>
#endif

#include "machine_setup.h"
#include "plot.h"
#include "runner.h"
#include "support/scratch_dir.h"

namespace qmx::tool {
namespace {

constexpr int kMargin = 40;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p.string();
  }
  return {};
}

struct Rgba {
  int r, g, b, a;
};

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> data;
  Rgba At(int x, int y) const {
    const uint8_t* p = &data[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Where a frame's data coordinates land in the picture.
struct View {
  double left, top, width, height, x0, x1, y0, y1;
  double X(double x) const { return left + (x - x0) / (x1 - x0) * width; }
  double Y(double y) const { return top + (y1 - y) / (y1 - y0) * height; }
};

View ViewOf(const pugi::xml_document& doc, const char* view) {
  const pugi::xml_node r =
      doc.select_node((std::string("//rect[@data-view='") + view + "']").c_str()).node();
  View v{};
  std::stringstream range(r.attribute("data-range").value());
  range >> v.x0 >> v.x1 >> v.y0 >> v.y1;
  v.left = r.attribute("x").as_double();
  v.top = r.attribute("y").as_double();
  v.width = r.attribute("width").as_double();
  v.height = r.attribute("height").as_double();
  return v;
}

class PlotRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_ = FindProgram("rsvg-convert");
    if (renderer_.empty())
      GTEST_SKIP() << "rsvg-convert is not installed (Debian: librsvg2-bin; "
                      "tools/install-deps.sh installs it): the plot is not rendered";
#ifndef QMX_TEST_HAVE_PNG
    GTEST_SKIP() << "built without libpng (Debian: libpng-dev): the rendering cannot be read";
#endif
    std::string pattern = ::testing::TempDir() + "/qmx7k_plot_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  RunResult Run(const std::string& text, SvgPlot& plot) {
    JobSource job;
    job.name = "job.ngc";
    job.text = text;
    job.inMemory = true;
    RunOptions options;
    options.sinks = {&plot};
    options.sampleMs = 4;
    plot.SetProbePin(machine_.probe.pin);
    return RunJob(job, machine_, options);
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Renders the SVG at `path` with kMargin around it, the picture at
  // (kMargin, kMargin) of the image.
  Image Render(const std::string& path) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(path.c_str()));
    pugi::xml_node svg = doc.child("svg");
    const double w = svg.attribute("width").as_double(), h = svg.attribute("height").as_double();
    char box[96];
    std::snprintf(box, sizeof box, "%d %d %.0f %.0f", -kMargin, -kMargin, w + 2 * kMargin,
                  h + 2 * kMargin);
    svg.attribute("viewBox").set_value(box);
    svg.attribute("width").set_value(w + 2 * kMargin);
    svg.attribute("height").set_value(h + 2 * kMargin);
    const std::string wrapped = dir_ + "/wrapped.svg", png = dir_ + "/wrapped.png";
    EXPECT_TRUE(doc.save_file(wrapped.c_str()));
    std::filesystem::remove(png);
    const std::string command = "'" + renderer_ + "' -o '" + png + "' '" + wrapped + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Image image;
#ifdef QMX_TEST_HAVE_PNG
    png_image p{};
    p.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&p, png.c_str())) {
      ADD_FAILURE() << png << ": " << p.message;
      return image;
    }
    p.format = PNG_FORMAT_RGBA;
    image.data.resize(PNG_IMAGE_SIZE(p));
    if (!png_image_finish_read(&p, nullptr, image.data.data(), 0, nullptr)) {
      ADD_FAILURE() << png << ": " << p.message;
      return image;
    }
    image.width = static_cast<int>(p.width);
    image.height = static_cast<int>(p.height);
    EXPECT_NEAR(image.width, w + 2 * kMargin, 1);
    EXPECT_NEAR(image.height, h + 2 * kMargin, 1);
#endif
    return image;
  }

  // Pixels drawn outside the picture: the image's margin is left clear
  // (transparent) unless something reaches past the picture's edge.
  static std::string Outside(const Image& image) {
    const int right = image.width - kMargin, bottom = image.height - kMargin;
    int count = 0;
    std::string first;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        if (x >= kMargin && x < right && y >= kMargin && y < bottom) continue;
        if (image.At(x, y).a == 0) continue;
        if (count++ == 0)
          first = "(" + std::to_string(x - kMargin) + ", " + std::to_string(y - kMargin) + ")";
      }
    return count == 0 ? "" : std::to_string(count) + " pixels, the first at " + first;
  }

  static bool IsMarkFill(const Rgba& c) {
    return c.r > 220 && c.g > 180 && c.b < 90 && c.a > 200;
  }

  MachineSetup machine_ = DefaultMill();
  std::string renderer_, dir_;
};

// Every kind of job's picture whole: its title, legend, labels and the
// list of events inside the picture, whatever their length.
TEST_F(PlotRenderTest, NothingIsDrawnBeyondThePicturesEdges) {
  std::string crowded = "M3 S1000\n";
  for (int k = 0; k < 40; ++k)
    crowded += k % 2 ? "M9\nG4 P0.01\n" : "M8 (coolant on for pass " + std::to_string(k) + ")\n";
  crowded += "G1 X1 F600\nM5\n";
  struct Case {
    const char* name;
    std::string job, title;
  };
  const Case cases[] = {
      {"motions", "HOME Z\nJOG X+ T0.2\nG1 X20 F1200\nG0 Y10\nG31 Z-80 F600\n", "motions"},
      {"drill cycles", ReadFile(std::string(QMX_JOBS_DIR) + "/drill_cycles.ngc"),
       "qmx7k-sim: tests/tools/jobs/drill_cycles.ngc on the default mill"},
      {"crowded events and a long title", crowded,
       "qmx7k-sim: " + std::string(30, 'W') + "/\xE6\x9D\xBF\xE4\xBB\xB6" + std::string(80, 'M') +
           ".ngc on a machine with a very long name indeed"},
      {"a point", "G4 P0.1\n", "a job that does not move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/plot.svg";
    SvgPlot plot(path, false);
    const RunResult r = Run(c.job, plot);
    ASSERT_TRUE(r.ok()) << r.failure;
    plot.SetEvents(r.events);
    plot.Write(c.title);
    const Image image = Render(path);
    ASSERT_GT(image.width, 2 * kMargin);
    EXPECT_EQ(Outside(image), "");
  }
}

// A part drawn in G54 at 0..60 x 0..40 with a work offset of X80 Y40:
// the work view draws it there, the machine view at 80..140 x 40..80;
// the plunge into the contour and the hole drilled in its middle are
// marked in both, and a renderer draws the marks where they are.
TEST_F(PlotRenderTest, WorkAndMachineFramesPutThePartAndItsMarksWhereEachSays) {
  const std::string job =
      "G10 L2 P1 X80 Y40 Z0\nG54\nG0 X0 Y0 Z5\nG1 Z-1 F300\nG1 X60\nG1 Y40\nG1 X0\nG1 Y0\n"
      "G0 Z5\nG0 X30 Y20\nG1 Z-3 F100\nG0 Z5\nG0 X60 Y40\n";
  for (const PlotFrame frame : {PlotFrame::kWork, PlotFrame::kMachine}) {
    const bool work = frame == PlotFrame::kWork;
    SCOPED_TRACE(work ? "work" : "machine");
    const double dx = work ? 0 : 80, dy = work ? 0 : 40;
    const std::string path = dir_ + (work ? "/work.svg" : "/machine.svg");
    SvgPlot plot(path, false, frame);
    const RunResult r = Run(job, plot);
    ASSERT_TRUE(r.ok()) << r.failure;
    plot.SetEvents(r.events);
    plot.Write("frames");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path.c_str()));
    const View xy = ViewOf(doc, "xy");
    // The contour within the view, and the view not much wider than the
    // way from where the machine started (0, 0 in machine coordinates).
    EXPECT_LE(xy.x0, dx);
    EXPECT_GE(xy.x1, dx + 60);
    EXPECT_LE(xy.y0, dy);
    EXPECT_GE(xy.y1, dy + 40);
    EXPECT_LT(xy.x1, dx + 70);
    EXPECT_GT(xy.x0, work ? -90 : -10);

    struct Expected {
      const char* cls;
      double x, y;
    };
    const Expected marks[] = {{"plunge", dx, dy}, {"hole", dx + 30, dy + 20}};
    const pugi::xpath_node_set drawn = doc.select_nodes("//use[@class='hole' or @class='plunge']");
    ASSERT_EQ(drawn.size(), 2u);
    const Image image = Render(path);
    ASSERT_GT(image.width, 2 * kMargin);
    EXPECT_EQ(Outside(image), "");
    for (const Expected& m : marks) {
      SCOPED_TRACE(m.cls);
      const pugi::xml_node use =
          doc.select_node((std::string("//use[@class='") + m.cls + "']").c_str()).node();
      ASSERT_TRUE(use);
      EXPECT_NEAR(use.attribute("x").as_double(), xy.X(m.x), 0.2);
      EXPECT_NEAR(use.attribute("y").as_double(), xy.Y(m.y), 0.2);
      // Inside the mark, off its cross: its own fill, drawn over the path.
      const int px = static_cast<int>(std::floor(xy.X(m.x))) + kMargin + 2;
      const int py = static_cast<int>(std::floor(xy.Y(m.y))) + kMargin - 1;
      const Rgba c = image.At(px, py);
      EXPECT_TRUE(IsMarkFill(c)) << c.r << "," << c.g << "," << c.b << "," << c.a;
    }
    // The feed along the contour's far edge (X 60, Y 20) in feed blue.
    const Rgba edge = image.At(static_cast<int>(std::floor(xy.X(dx + 60))) + kMargin,
                               static_cast<int>(std::floor(xy.Y(dy + 20))) + kMargin);
    EXPECT_LT(edge.r, 150) << edge.r << "," << edge.g << "," << edge.b;
    EXPECT_GT(edge.b, 120) << edge.r << "," << edge.g << "," << edge.b;
  }
}

// The drill cycles' holes, pecked or not, each marked once where it was
// drilled, none where the tool only went down in rapids.
TEST_F(PlotRenderTest, EveryDrilledHoleIsMarkedOnceWhereItWasDrilled) {
  const std::string path = dir_ + "/drill.svg";
  SvgPlot plot(path, false);
  JobSource job;
  job.name = "drill_cycles.ngc";
  job.path = std::string(QMX_JOBS_DIR) + "/drill_cycles.ngc";
  RunOptions options;
  options.sinks = {&plot};
  options.sampleMs = 4;
  const RunResult r = RunJob(job, machine_, options);
  ASSERT_TRUE(r.ok()) << r.failure;
  plot.Write("drill");
  const std::set<std::pair<int, int>> expected = {{10, 10}, {30, 10}, {50, 10}, {50, 30},
                                                  {30, 30}, {10, 30}, {20, 20}, {40, 20}};
  std::set<std::pair<int, int>> holes;
  for (const SvgPlot::Mark& m : plot.marks()) {
    EXPECT_TRUE(m.hole) << m.x << "," << m.y;
    EXPECT_NEAR(m.x, std::round(m.x), 0.006);
    EXPECT_NEAR(m.y, std::round(m.y), 0.006);
    EXPECT_NEAR(m.bottom, m.x == 20 || m.x == 40 ? -12 : -6, 0.006) << m.x << "," << m.y;
    holes.insert({static_cast<int>(std::lround(m.x)), static_cast<int>(std::lround(m.y))});
  }
  EXPECT_EQ(plot.marks().size(), expected.size());
  EXPECT_EQ(holes, expected);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(path.c_str()));
  const View xy = ViewOf(doc, "xy");
  const Image image = Render(path);
  ASSERT_GT(image.width, 2 * kMargin);
  for (const auto& [x, y] : expected) {
    if (x == 40 && y == 20) continue;  // under the end's mark
    const Rgba c = image.At(static_cast<int>(std::floor(xy.X(x))) + kMargin + 2,
                            static_cast<int>(std::floor(xy.Y(y))) + kMargin + 2);
    EXPECT_TRUE(IsMarkFill(c)) << x << "," << y << ": " << c.r << "," << c.g << "," << c.b;
  }
  // Where the tool came down in rapids only (to Z 15 over the first hole
  // of each tool, before the cycle), nothing more is marked; the start,
  // at X 0 Y 0, is.
  EXPECT_EQ(doc.select_nodes("//use[@class='start']").size(), 1u);
}

// The legend names every mark the picture draws, and the series over time
// are in colours no motion or mark has.
TEST(PlotLegendTest, EveryMarkIsNamedAndTheAxesColoursAreTheirOwn) {
  const test::ScratchDir dir("qmx7k-plot");
  const std::string path = dir.File("legend.svg");
  {
    SvgPlot plot(path, false);
    Sample s;
    for (int k = 0; k < 400; ++k) {
      s.timeMs = 4.0 * k;
      s.motion = "feed";
      const double t = k / 400.0;
      s.position = {10 * t, 5 * t, t < 0.5 ? -t : t - 1, 90 * t};
      s.hostPosition = s.position;
      s.velocity = {1, 0.5, t < 0.5 ? -1.0 : 1.0, 9};
      plot.OnSample(s);
    }
    plot.SetEvents({{100, "one"}, {104, "two"}, {108, "three"}});
    plot.Write("legend");
  }
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(path.c_str()));
  std::set<std::string> legend;
  for (const pugi::xpath_node& n : doc.select_nodes("//g[@class='legend']/text"))
    legend.insert(n.node().text().get());
  for (const char* name : {"rapid", "feed", "jog", "home", "probe", "probe contact", "start", "end",
                           "drilled hole", "plunge"})
    EXPECT_TRUE(legend.count(name)) << name;
  // Each mark's symbol in the legend is the one the views use.
  std::set<std::string> symbols;
  for (const pugi::xpath_node& n : doc.select_nodes("//g[@class='legend']/use"))
    symbols.insert(n.node().attribute("xlink:href").value());
  EXPECT_EQ(symbols, (std::set<std::string>{"#contact", "#start", "#end", "#hole", "#plunge"}));
  std::set<std::string> motion, series;
  for (const pugi::xpath_node& n : doc.select_nodes("//g[@class='legend']/line"))
    motion.insert(n.node().attribute("stroke").value());
  for (const pugi::xpath_node& n : doc.select_nodes("//defs//*[@fill or @stroke]")) {
    motion.insert(n.node().attribute("fill").value());
    motion.insert(n.node().attribute("stroke").value());
  }
  for (const pugi::xpath_node& n : doc.select_nodes("//polyline"))
    series.insert(n.node().attribute("stroke").value());
  EXPECT_EQ(series.size(), 4u);  // X, Y, Z and A moved
  for (const std::string& c : series) EXPECT_FALSE(motion.count(c)) << c;
  // The events numbered in the panels and listed in the key.
  std::set<std::string> numbers, key;
  for (const pugi::xpath_node& n : doc.select_nodes("//text[@class='event-number']"))
    numbers.insert(n.node().text().get());
  for (const pugi::xpath_node& n : doc.select_nodes("//text[@class='event-entry']"))
    key.insert(n.node().child("tspan").text().get());
  EXPECT_EQ(numbers, (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(key, numbers);
}

// Events close together: their numbers are staggered into rows so that
// none covers another, and what finds no room still has its line and its
// entry in the key.
TEST(PlotLegendTest, CloseEventsAreNumberedWithoutCoveringEachOther) {
  const test::ScratchDir dir("qmx7k-plot");
  const std::string path = dir.File("events.svg");
  std::vector<Event> events;
  for (int k = 0; k < 40; ++k) events.push_back({1000 + 2.0 * k, "event " + std::to_string(k)});
  {
    SvgPlot plot(path, false);
    Sample s;
    for (int k = 0; k < 2500; ++k) {
      s.timeMs = 4.0 * k;
      s.motion = "feed";
      s.position = {k * 0.01, 0, 0, 0};
      s.hostPosition = s.position;
      plot.OnSample(s);
    }
    plot.SetEvents(events);
    plot.Write("events");
  }
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(path.c_str()));
  // The first panel's labels, as boxes wide enough for any font's digits.
  const View panel = ViewOf(doc, "position");
  struct Box {
    double x0, x1, y;
  };
  std::vector<Box> boxes;
  for (const pugi::xpath_node& n : doc.select_nodes("//text[@class='event-number']")) {
    const double x = n.node().attribute("x").as_double(), y = n.node().attribute("y").as_double();
    if (y > panel.top + panel.height || y < panel.top || x > panel.left + panel.width + 20)
      continue;
    const double half =
        0.6 * 9 * static_cast<double>(std::string(n.node().text().get()).size()) / 2;
    EXPECT_GE(x - half, panel.left - 0.5);
    EXPECT_LE(x + half, panel.left + panel.width + 0.5);
    boxes.push_back({x - half, x + half, y});
  }
  EXPECT_GE(boxes.size(), 3u);
  for (size_t a = 0; a < boxes.size(); ++a)
    for (size_t b = a + 1; b < boxes.size(); ++b)
      if (std::fabs(boxes[a].y - boxes[b].y) < 9) {
        EXPECT_TRUE(boxes[a].x1 <= boxes[b].x0 || boxes[b].x1 <= boxes[a].x0)
            << a << " and " << b << " overlap";
      }
  EXPECT_EQ(doc.select_nodes("//text[@class='event-entry']").size(), events.size());
}

}  // namespace
}  // namespace qmx::tool
