// Thinning and drawing of the --plot picture. The toolpath grows each
// straight segment while every sample stays within the tolerance of it
// (the directions that pass close enough to all of them narrow with each
// sample, and a sample outside them, or one coming back, ends the
// segment); each time series keeps the minimum and maximum of every
// stretch of time, and doubles the stretch whenever the stretches fill
// their storage.
#include "plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qmx::tool {

namespace {

constexpr double kWidth = 1000;
constexpr double kLeft = 70;
constexpr double kRight = 30;
constexpr const char* kMotionNames[SvgPlot::kMotions] = {"rapid", "feed", "jog", "home", "probe"};
constexpr const char* kMotionColours[SvgPlot::kMotions] = {"#e67e22", "#1f5fa8", "#27864a",
                                                           "#8e44ad", "#c0392b"};
constexpr size_t kMaxContacts = 1000;
constexpr size_t kMaxEventMarks = 300;
constexpr const char* kSeriesColour[kAxes] = {"#c0392b", "#27864a", "#1f5fa8", "#8e44ad"};

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Round steps of 1, 2 or 5 times a power of ten, about `count` of them.
std::vector<double> Ticks(double lo, double hi, int count) {
  std::vector<double> ticks;
  const double span = hi - lo;
  if (!(span > 0)) return ticks;
  const double raw = span / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) {
      step = m * power;
      break;
    }
  for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step)
    ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
  return ticks;
}

// A rectangle of the picture mapped onto a range of data.
struct Frame {
  double left, top, width, height;
  double x0, x1, y0, y1;
  double X(double x) const { return left + (x - x0) / (x1 - x0) * width; }
  double Y(double y) const { return top + (y1 - y) / (y1 - y0) * height; }
};

// Widens an empty or tiny range so that it can be drawn.
void Pad(double& lo, double& hi, double fraction) {
  if (hi - lo < 1e-9) {
    lo -= 1;
    hi += 1;
    return;
  }
  const double pad = (hi - lo) * fraction;
  lo -= pad;
  hi += pad;
}

void DrawFrame(std::FILE* o, const Frame& f, const std::string& title, const std::string& xLabel,
               const std::string& yLabel) {
  std::fprintf(o,
               "<g>\n<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
               "fill=\"#fbfbfb\" stroke=\"#888\"/>\n",
               f.left, f.top, f.width, f.height);
  for (double t : Ticks(f.x0, f.x1, 6)) {
    const double x = f.X(t);
    std::fprintf(o, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e2e2e2\"/>", x,
                 f.top, x, f.top + f.height);
    std::fprintf(o, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n", x,
                 f.top + f.height + 14, t);
  }
  for (double t : Ticks(f.y0, f.y1, 5)) {
    const double y = f.Y(t);
    std::fprintf(o, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e2e2e2\"/>",
                 f.left, y, f.left + f.width, y);
    std::fprintf(o, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n", f.left - 5,
                 y + 4, t);
  }
  std::fprintf(o, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">%s</text>\n",
               f.left, f.top - 8, Escape(title).c_str());
  std::fprintf(o, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
               f.left + f.width / 2, f.top + f.height + 30, Escape(xLabel).c_str());
  std::fprintf(o,
               "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" "
               "transform=\"rotate(-90 %.1f %.1f)\">%s</text>\n</g>\n",
               f.left - 48, f.top + f.height / 2, f.left - 48, f.top + f.height / 2,
               Escape(yLabel).c_str());
}

}  // namespace

void SvgPlot::Bucket::Add(const Sample& s) {
  for (int i = 0; i < kAxes; ++i) {
    if (!used) {
      posMin[i] = posMax[i] = s.position[i];
      velMin[i] = velMax[i] = s.velocity[i];
      continue;
    }
    posMin[i] = std::min(posMin[i], s.position[i]);
    posMax[i] = std::max(posMax[i], s.position[i]);
    velMin[i] = std::min(velMin[i], s.velocity[i]);
    velMax[i] = std::max(velMax[i], s.velocity[i]);
  }
  used = true;
}

void SvgPlot::Bucket::Merge(const Bucket& b) {
  if (!b.used) return;
  if (!used) {
    *this = b;
    return;
  }
  for (int i = 0; i < kAxes; ++i) {
    posMin[i] = std::min(posMin[i], b.posMin[i]);
    posMax[i] = std::max(posMax[i], b.posMax[i]);
    velMin[i] = std::min(velMin[i], b.velMin[i]);
    velMax[i] = std::max(velMax[i], b.velMax[i]);
  }
}

// ---------------------------------------------------------------- toolpath

int64_t ToolPath::Cell(double x, double y) const {
  // Clamped, so that no machine's coordinates can overflow a cell number.
  auto index = [&](double v) {
    return static_cast<int32_t>(std::clamp(std::round(v / tolerance_), -2e9, 2e9));
  };
  const int32_t ix = index(x), iy = index(y);
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(ix)) << 32) |
                              static_cast<uint32_t>(iy));
}

void ToolPath::Emit(double x0, double y0, double x1, double y1) {
  int64_t a = Cell(x0, y0), b = Cell(x1, y1);
  if (a == b) return;
  if (b < a) std::swap(a, b);
  segments_.insert({a, b});
  while (segments_.size() > kMaxSegments) Coarsen();
}

void ToolPath::Coarsen() {
  const std::vector<Segment> old = Segments();
  tolerance_ *= 2;
  segments_.clear();
  for (const Segment& s : old) {
    int64_t a = Cell(s.x0, s.y0), b = Cell(s.x1, s.y1);
    if (a == b) continue;
    if (b < a) std::swap(a, b);
    segments_.insert({a, b});
  }
}

std::vector<ToolPath::Segment> ToolPath::Segments() const {
  std::vector<Segment> out;
  out.reserve(segments_.size());
  auto x = [&](int64_t c) {
    return static_cast<int32_t>(static_cast<uint64_t>(c) >> 32) * tolerance_;
  };
  auto y = [&](int64_t c) { return static_cast<int32_t>(static_cast<uint32_t>(c)) * tolerance_; };
  for (const Key& k : segments_) out.push_back({x(k.a), y(k.a), x(k.b), y(k.b)});
  return out;
}

void ToolPath::Break() {
  Finish();
  restart_ = started_;
}

void ToolPath::Add(double x, double y) {
  if (!started_ || restart_) {
    if (!started_) firstX_ = x, firstY_ = y;
    started_ = true;
    restart_ = false;
    lastX_ = kx_ = fx_ = x;
    lastY_ = ky_ = fy_ = y;
    return;
  }
  lastX_ = x;
  lastY_ = y;
  const double d = std::hypot(x - kx_, y - ky_);
  if (!cone_) {
    if (d < tolerance_) return;  // still where the segment starts
    cone_ = true;
    reference_ = std::atan2(y - ky_, x - kx_);
    low_ = -std::asin(tolerance_ / d);
    high_ = -low_;
    fx_ = x;
    fy_ = y;
    farthest_ = d;
    return;
  }
  double angle = std::atan2(y - ky_, x - kx_) - reference_;
  if (angle > std::numbers::pi) angle -= 2 * std::numbers::pi;
  if (angle < -std::numbers::pi) angle += 2 * std::numbers::pi;
  if (angle < low_ || angle > high_ || d < farthest_ - tolerance_) {
    // The path turned, or came back: the segment ends at its farthest point.
    Emit(kx_, ky_, fx_, fy_);
    kx_ = fx_;
    ky_ = fy_;
    cone_ = false;
    Add(x, y);
    return;
  }
  if (d > farthest_) {
    farthest_ = d;
    fx_ = x;
    fy_ = y;
  }
  const double width = std::asin(std::min(1.0, tolerance_ / d));
  low_ = std::max(low_, angle - width);
  high_ = std::min(high_, angle + width);
}

void ToolPath::Finish() {
  if (!cone_) return;
  Emit(kx_, ky_, fx_, fy_);
  Emit(fx_, fy_, lastX_, lastY_);
  kx_ = lastX_;
  ky_ = lastY_;
  cone_ = false;
}

// ---------------------------------------------------------------- the plot

SvgPlot::SvgPlot(const std::string& path, bool inches)
    : file_(path),
      inches_(inches),
      path_(inches ? 0.0002 : 0.005),
      xy_(kMotions, ToolPath(inches ? 0.0002 : 0.005)),
      xz_(kMotions, ToolPath(inches ? 0.0002 : 0.005)),
      buckets_(kBuckets) {
  out_ = std::fopen(path.c_str(), "w");
  if (!out_)
    throw InputError(
        FormatSourceError(path, {}, std::string("cannot write the plot: ") + std::strerror(errno)));
}

SvgPlot::~SvgPlot() {
  if (out_) std::fclose(out_);
}

void SvgPlot::OnSample(const Sample& s) {
  if (t0_ < 0) t0_ = s.timeMs;
  // Samples come in time order; one out of order joins the first stretch.
  const double since = std::max(0.0, s.timeMs - t0_);
  size_t index = static_cast<size_t>(since / width_);
  while (index >= kBuckets) {
    for (size_t i = 0; i < kBuckets / 2; ++i) {
      Bucket merged = buckets_[2 * i];
      merged.Merge(buckets_[2 * i + 1]);
      buckets_[i] = merged;
    }
    for (size_t i = kBuckets / 2; i < kBuckets; ++i) buckets_[i] = Bucket{};
    width_ *= 2;
    index = static_cast<size_t>(since / width_);
  }
  buckets_[index].Add(s);
  tEnd_ = s.timeMs;
  path_.Add(s.position[0], s.position[1]);
  // Once a sample: the first letter rules the other names out (they all
  // differ in it) without a call, and an idle slice's empty name, all.
  int motion = -1;
  for (int k = 0; k < kMotions; ++k)
    if (s.motion[0] == kMotionNames[k][0] && std::strcmp(s.motion, kMotionNames[k]) == 0) {
      motion = k;
      break;
    }
  if (motion != lastMotion_ && lastMotion_ >= 0) {
    // The last point of one motion starts the next, so the lines join.
    xy_[lastMotion_].Break();
    xz_[lastMotion_].Break();
  }
  if (motion >= 0) {
    if (motion != lastMotion_) {
      xy_[motion].Add(lastX_, lastY_);
      xz_[motion].Add(lastX_, lastZ_);
    }
    xy_[motion].Add(s.position[0], s.position[1]);
    xz_[motion].Add(s.position[0], s.position[2]);
  }
  lastMotion_ = motion;
  lastX_ = s.position[0];
  lastY_ = s.position[1];
  lastZ_ = s.position[2];
  const bool touching = probePin_ >= 1 && probePin_ <= 32 && ((s.inputs >> (probePin_ - 1)) & 1);
  if (touching && !touching_ && std::strcmp(s.sequence, "probe") == 0 &&
      contacts_.size() < kMaxContacts)
    contacts_.push_back({s.position[0], s.position[1], s.position[2], s.timeMs});
  touching_ = touching;
}

void SvgPlot::Write(const std::string& title) {
  if (!out_) return;
  std::FILE* o = out_;
  const char* linear = inches_ ? "in" : "mm";
  auto unit = [&](int i) { return i == 3 ? "deg" : linear; };

  // The axes that moved, X and Y at least.
  std::array<double, kAxes> lo, hi;
  lo.fill(1e300);
  hi.fill(-1e300);
  for (const Bucket& b : buckets_)
    if (b.used)
      for (int i = 0; i < kAxes; ++i) {
        lo[i] = std::min(lo[i], b.posMin[i]);
        hi[i] = std::max(hi[i], b.posMax[i]);
      }
  std::vector<int> axes;
  for (int i = 0; i < kAxes; ++i)
    if (i < 2 || (hi[i] > lo[i] + 1e-9)) axes.push_back(i);

  // The toolpath, to scale.
  path_.Finish();
  const std::vector<ToolPath::Segment> segments = path_.Segments();
  double x0 = path_.firstX(), x1 = x0, y0 = path_.firstY(), y1 = y0;
  for (const ToolPath::Segment& g : segments) {
    x0 = std::min({x0, g.x0, g.x1});
    x1 = std::max({x1, g.x0, g.x1});
    y0 = std::min({y0, g.y0, g.y1});
    y1 = std::max({y1, g.y0, g.y1});
  }
  Pad(x0, x1, 0.05);
  Pad(y0, y1, 0.05);
  const double maxW = kWidth - kLeft - kRight, maxH = 460;
  const double scale = std::min(maxW / (x1 - x0), maxH / (y1 - y0));
  Frame xy{kLeft, 60, (x1 - x0) * scale, (y1 - y0) * scale, x0, x1, y0, y1};

  // The side view: X as above, Z to its own scale when to scale is too flat or tall.
  double z0 = lo[2] > hi[2] ? 0 : lo[2], z1 = lo[2] > hi[2] ? 0 : hi[2];
  Pad(z0, z1, 0.08);
  const double zScale = std::clamp(scale, 60 / (z1 - z0), 200 / (z1 - z0));
  Frame xz{kLeft, xy.top + xy.height + 70, xy.width, (z1 - z0) * zScale, x0, x1, z0, z1};

  const double rowHeight = 200, panelHeight = 140;
  const double top = xz.top + xz.height + 80;
  const double height = top + rowHeight * static_cast<double>(axes.size()) + 10;
  std::fprintf(o,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
               "<text x=\"%.0f\" y=\"24\" font-size=\"16\" font-weight=\"bold\">%s</text>\n",
               kWidth, height, kWidth, height, kLeft, Escape(title).c_str());

  // The legend, at the top right.
  for (int k = 0; k < kMotions; ++k) {
    const double lx = kWidth - kRight - 70, ly = 40 + 16 * k;
    std::fprintf(o,
                 "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"%s\" "
                 "stroke-width=\"3\"/><text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
                 lx, ly, lx + 20, ly, kMotionColours[k], lx + 26, ly + 4, kMotionNames[k]);
  }
  std::fprintf(o,
               "<circle cx=\"%.0f\" cy=\"%.0f\" r=\"4\" fill=\"none\" stroke=\"#c0392b\" "
               "stroke-width=\"2\"/><text x=\"%.0f\" y=\"%.0f\">probe contact</text>\n",
               kWidth - kRight - 60, 40 + 16.0 * kMotions, kWidth - kRight - 44,
               44 + 16.0 * kMotions);

  auto drawPaths = [&](const Frame& fr, std::vector<ToolPath>& paths, const char* view) {
    for (int k = 0; k < kMotions; ++k) {
      paths[k].Finish();
      if (paths[k].empty()) continue;
      const std::vector<ToolPath::Segment> segs = paths[k].Segments();
      if (segs.empty()) continue;
      std::fprintf(o,
                   "<path class=\"%s %s\" fill=\"none\" stroke=\"%s\" stroke-width=\"%s\" "
                   "d=\"",
                   view, kMotionNames[k], kMotionColours[k], k == 0 ? "0.8" : "1.2");
      for (const ToolPath::Segment& g : segs)
        std::fprintf(o, "M%.1f,%.1fL%.1f,%.1f", fr.X(g.x0), fr.Y(g.y0), fr.X(g.x1), fr.Y(g.y1));
      std::fprintf(o, "\"/>\n");
    }
  };
  DrawFrame(o, xy, "XY toolpath (the machine's physical position)",
            std::string("X (") + linear + ")", std::string("Y (") + linear + ")");
  drawPaths(xy, xy_, "xy");
  if (!path_.empty()) {
    std::fprintf(o,
                 "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"#27864a\"><title>start</title>"
                 "</circle>\n",
                 xy.X(path_.firstX()), xy.Y(path_.firstY()));
    std::fprintf(o,
                 "<rect x=\"%.1f\" y=\"%.1f\" width=\"8\" height=\"8\" fill=\"#c0392b\">"
                 "<title>end</title></rect>\n",
                 xy.X(path_.lastX()) - 4, xy.Y(path_.lastY()) - 4);
  }
  DrawFrame(o, xz, "XZ side view (the machine's physical position)",
            std::string("X (") + linear + ")", std::string("Z (") + linear + ")");
  drawPaths(xz, xz_, "xz");
  for (const Contact& c : contacts_)
    std::fprintf(o,
                 "<g class=\"contact\" fill=\"none\" stroke=\"#c0392b\" stroke-width=\"2\">"
                 "<title>probe contact at %.3f s: X %.3f Y %.3f Z %.3f</title>"
                 "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\"/><circle cx=\"%.1f\" cy=\"%.1f\" "
                 "r=\"4\"/></g>\n",
                 c.ms / 1000, c.x, c.y, c.z, xy.X(c.x), xy.Y(c.y), xz.X(c.x), xz.Y(c.z));

  // Position and velocity over time, per axis.
  const double t0 = t0_ < 0 ? 0 : t0_ / 1000, t1 = std::max(tEnd_ / 1000, t0 + 1e-3);
  const double panelWidth = (kWidth - kLeft - kRight - 90) / 2;
  for (size_t row = 0; row < axes.size(); ++row) {
    const int i = axes[row];
    const char name = kAxisLetters[i];
    for (int kind = 0; kind < 2; ++kind) {
      double v0 = 1e300, v1 = -1e300;
      for (const Bucket& b : buckets_)
        if (b.used) {
          v0 = std::min(v0, kind == 0 ? b.posMin[i] : b.velMin[i]);
          v1 = std::max(v1, kind == 0 ? b.posMax[i] : b.velMax[i]);
        }
      if (v0 > v1) v0 = v1 = 0;
      Pad(v0, v1, 0.08);
      Frame fr{kLeft + kind * (panelWidth + 90),
               top + rowHeight * static_cast<double>(row),
               panelWidth,
               panelHeight,
               t0,
               t1,
               v0,
               v1};
      const std::string what = std::string(1, name) + (kind == 0 ? " position (" : " velocity (") +
                               unit(i) + (kind == 0 ? ")" : "/s)");
      DrawFrame(o, fr, what, "time (s)", what.substr(2));
      for (size_t e = 0; e < events_.size() && e < kMaxEventMarks; ++e) {
        const double t = events_[e].timeMs / 1000;
        if (t < t0 || t > t1) continue;
        std::fprintf(o,
                     "<line class=\"event\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                     "stroke=\"#999\" stroke-dasharray=\"2,2\"><title>%.3f s: %s</title></line>\n",
                     fr.X(t), fr.top, fr.X(t), fr.top + fr.height, t,
                     Escape(events_[e].text).c_str());
      }
      std::fprintf(o, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1\" points=\"",
                   kSeriesColour[i]);
      for (size_t k = 0; k < buckets_.size(); ++k) {
        const Bucket& b = buckets_[k];
        if (!b.used) continue;
        const double t = std::min(t1, (t0_ + (static_cast<double>(k) + 0.5) * width_) / 1000);
        const double a = kind == 0 ? b.posMin[i] : b.velMin[i];
        const double c = kind == 0 ? b.posMax[i] : b.velMax[i];
        std::fprintf(o, "%.1f,%.1f ", fr.X(t), fr.Y(a));
        if (c != a) std::fprintf(o, "%.1f,%.1f ", fr.X(t), fr.Y(c));
      }
      std::fprintf(o, "\"/>\n");
    }
  }
  std::fprintf(o, "</svg>\n");
  const bool failed = std::ferror(o) != 0;
  const bool closeFailed = std::fclose(o) != 0;
  out_ = nullptr;
  if (failed || closeFailed)
    throw InputError(FormatSourceError(file_, {}, "the plot could not be written in full"));
}

}  // namespace qmx::tool
