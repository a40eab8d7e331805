// The --plot picture: an SVG with the XY toolpath and an XZ side view, in
// work coordinates (where the program put things) or machine coordinates,
// rapids, feeds, jogs, homing and probes each in its colour, the start,
// the end, probe contacts, drilled holes and plunges marked, every mark
// named in the legend; and, per axis that moved, position and velocity
// over time with the job's events numbered and listed below, written by
// hand. Samples are thinned as they come in, into storage of a bounded
// size, so a job of any length gives a picture of about the same size.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runner.h"

namespace qmx::tool {

// The XY toolpath as straight segments, each within the tolerance of the
// samples it stands for, their ends on a grid of that size, and every
// segment kept once however often the job retraces it. When the segments
// fill their storage, the tolerance doubles and they are put on the
// coarser grid.
class ToolPath {
 public:
  static constexpr size_t kMaxSegments = 5000;
  struct Segment {
    double x0, y0, x1, y1;
  };

  explicit ToolPath(double tolerance) : tolerance_(tolerance) {}
  void Add(double x, double y);
  void Finish();  // ends the segment being grown
  void Break();   // ends it, and the next point starts a new one, unjoined
  std::vector<Segment> Segments() const;
  size_t size() const { return segments_.size(); }
  double tolerance() const { return tolerance_; }
  bool empty() const { return !started_; }
  double firstX() const { return firstX_; }
  double firstY() const { return firstY_; }
  double lastX() const { return lastX_; }
  double lastY() const { return lastY_; }

 private:
  struct Key {
    int64_t a, b;  // the two end cells, packed, a <= b
    bool operator==(const Key& k) const { return a == k.a && b == k.b; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<int64_t>()(k.a) * 31 + std::hash<int64_t>()(k.b);
    }
  };
  int64_t Cell(double x, double y) const;
  void Emit(double x0, double y0, double x1, double y1);
  void Coarsen();

  double tolerance_;
  std::unordered_set<Key, KeyHash> segments_;
  bool started_ = false, restart_ = false;
  double firstX_ = 0, firstY_ = 0, lastX_ = 0, lastY_ = 0;
  // The segment being grown: from (kx, ky), the farthest point so far, and
  // the directions from (kx, ky) that pass within tolerance of every point.
  double kx_ = 0, ky_ = 0, fx_ = 0, fy_ = 0, farthest_ = 0;
  bool cone_ = false;
  double reference_ = 0, low_ = 0, high_ = 0;
};

// Work: the host's position less the offsets the job's moves were made
// with (G54..G59, G92, tool length); machine: the host's position.
enum class PlotFrame { kWork, kMachine };

// A rectangle of the picture mapped onto a range of data.
struct PlotArea {
  double left, top, width, height;
  double x0, x1, y0, y1;
  double X(double x) const { return left + (x - x0) / (x1 - x0) * width; }
  double Y(double y) const { return top + (y1 - y) / (y1 - y0) * height; }
};

class SvgPlot : public SampleSink {
 public:
  static constexpr size_t kBuckets = 1000;   // per time series
  static constexpr size_t kMaxMarks = 2000;  // holes and plunges drawn

  // Where feeding took Z down with X and Y standing still: a hole when Z
  // came back up before X or Y moved (a drill cycle, pecks and all), a
  // plunge when they moved on at depth. The same place is marked once.
  struct Mark {
    double x, y, top, bottom;  // `top`: where the feed down began
    bool hole;
    int count;  // times made there
  };

  // Opens `path` for writing now, so a bad path fails before the run.
  SvgPlot(const std::string& path, bool inches, PlotFrame frame = PlotFrame::kWork);
  ~SvgPlot() override;
  SvgPlot(const SvgPlot&) = delete;
  SvgPlot& operator=(const SvgPlot&) = delete;

  void OnSample(const Sample& s) override;
  // Writes the picture with `title` and closes; throws OutputError when the
  // file could not be written in full, naming the system's reason.
  void Write(const std::string& title);

  const ToolPath& path() const { return path_; }
  const std::vector<Mark>& marks() const { return marks_; }
  // The card input pin of the probe, whose rising edge marks a contact.
  void SetProbePin(int pin) { probePin_ = pin; }
  // The job's events, marked on the time plots; call before Write.
  void SetEvents(const std::vector<Event>& events) { events_ = events; }

  static constexpr int kMotions = 5;  // rapid, feed, jog, home, probe

 private:
  // The parts of the picture Write puts together.
  void WriteToolpath(std::FILE* o, const PlotArea& xy, const PlotArea& xz,
                     const std::string& frameWords);
  void WriteSeries(std::FILE* o, const std::vector<int>& axes, double top, double rowHeight,
                   double panelHeight, size_t shownEvents);

  // Minimum and maximum of each series over one stretch of time.
  struct Bucket {
    bool used = false;
    std::array<double, kAxes> posMin{}, posMax{}, velMin{}, velMax{};
    void Add(const std::array<double, kAxes>& p, const std::array<double, kAxes>& v);
    void Merge(const Bucket& b);
  };

  void EndStay();

  std::string file_;
  std::FILE* out_ = nullptr;
  bool inches_ = false;
  PlotFrame frame_;
  ToolPath path_;                  // every motion, for the picture's bounds
  std::vector<ToolPath> xy_, xz_;  // per motion
  int lastMotion_ = -1;
  double lastX_ = 0, lastY_ = 0, lastZ_ = 0;
  // What takes the samples into the frame drawn; a change of it (homing,
  // a probe, another work offset) breaks the lines instead of joining.
  bool haveShift_ = false, offsetSeen_ = false, moved_ = false;
  std::array<double, kAxes> shift_{};
  // The stay at one XY position: where, and how deep feeding went there.
  bool stay_ = false, fed_ = false;
  double stayX_ = 0, stayY_ = 0, stayTop_ = 0, stayBottom_ = 0, markX_ = 0, markY_ = 0;
  std::vector<Mark> marks_;
  std::unordered_map<int64_t, size_t> markAt_;  // grid cell: index in marks_
  size_t marksLeftOut_ = 0;
  int probePin_ = 5;
  bool touching_ = false;
  struct Contact {
    double x, y, z, ms;
  };
  std::vector<Contact> contacts_;  // the first kMaxContacts
  std::vector<Event> events_;
  std::vector<Bucket> buckets_;
  double t0_ = -1, width_ = 4, tEnd_ = 0;  // ms
};

}  // namespace qmx::tool
