// The --plot picture: an SVG with the XY toolpath and, per axis that
// moved, position and velocity over time, written by hand. Samples are
// thinned as they come in, into storage of a fixed size, so a job of any
// length gives a picture of about the same size.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "runner.h"

namespace qmx::tool {

class SvgPlot : public SampleSink {
 public:
  static constexpr size_t kMaxPathPoints = 4000;
  static constexpr size_t kBuckets = 1000;  // per time series

  // Opens `path` for writing now, so a bad path fails before the run.
  SvgPlot(const std::string& path, bool inches);
  ~SvgPlot() override;
  SvgPlot(const SvgPlot&) = delete;
  SvgPlot& operator=(const SvgPlot&) = delete;

  void OnSample(const Sample& s) override;
  // Writes the picture with `title` and closes; throws InputError on failure.
  void Write(const std::string& title);

  size_t pathPoints() const { return path_.size(); }

 private:
  struct Point {
    double x, y;
  };
  // Minimum and maximum of each series over one stretch of time.
  struct Bucket {
    bool used = false;
    std::array<double, kAxes> posMin{}, posMax{}, velMin{}, velMax{};
    void Add(const Sample& s);
    void Merge(const Bucket& b);
  };
  void AddPathPoint(double x, double y);
  void Thin();

  std::string file_;
  std::FILE* out_ = nullptr;
  bool inches_ = false;
  std::vector<Point> path_;
  double tolerance_;  // path points closer than this to the last one are dropped
  std::vector<Bucket> buckets_;
  double t0_ = -1, width_ = 4, tEnd_ = 0;  // ms
};

}  // namespace qmx::tool
