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

// The page is laid out in these units: drawings and text lines run from kLeft to kWidth - kRight,
// 900 units in all. The left margin holds the tick numbers and the turned axis name, which
// DrawFrame puts 48 units left of the frame.
constexpr double kWidth = 1000;
constexpr double kLeft = 70;
constexpr double kRight = 30;
// The order matters: the index also picks the colour and the path in xy_ and xz_. OnSample takes
// index 1 for feed when it looks for holes, and WriteToolpath draws index 0 with the thinner line.
constexpr const char* kMotionNames[SvgPlot::kMotions] = {"rapid", "feed", "jog", "home", "probe"};
constexpr const char* kMotionColours[SvgPlot::kMotions] = {"#e67e22", "#1f5fa8", "#27864a",
                                                           "#8e44ad", "#c0392b"};
// The series over time, in hues none of the motions or marks has.
constexpr const char* kSeriesColour[kAxes] = {"#b5179e", "#00838f", "#7f5539", "#4d4d4d"};
// Once this many contacts are held, OnSample records no more of them.
constexpr size_t kMaxContacts = 1000;
// Bounds the numbered lines in the panels and the entries of the key alike; the key ends with a
// count of the rest.
constexpr size_t kMaxEventMarks = 300;
constexpr int kLabelRows = 3;  // staggered rows of event numbers

// The marks, defined once and placed with <use>, so that thousands of
// holes stay small: holes and plunges in yellow, contacts in the probe's
// red.
constexpr const char* kMarkDefs =
    "<defs>\n"
    "<g id=\"hole\"><circle r=\"4\" fill=\"#ffd400\" stroke=\"#000\" stroke-width=\"1\"/>"
    "<path d=\"M-4,0H4M0,-4V4\" stroke=\"#000\" stroke-width=\"0.8\"/></g>\n"
    "<g id=\"plunge\"><path d=\"M-4.5,-3H4.5L0,4.5Z\" fill=\"#ffd400\" stroke=\"#000\" "
    "stroke-width=\"1\"/></g>\n"
    "<g id=\"start\"><circle r=\"4.5\" fill=\"#fff\" stroke=\"#000\" stroke-width=\"2\"/></g>\n"
    "<g id=\"end\"><rect x=\"-4\" y=\"-4\" width=\"8\" height=\"8\" fill=\"#000\"/></g>\n"
    "<g id=\"contact\"><circle r=\"4\" fill=\"none\" stroke=\"#c0392b\" stroke-width=\"2\"/></g>\n"
    "</defs>\n";

// The result fits element text and attributes in double quotes; an apostrophe passes unchanged.
// Cut text with Fit before escaping it, since a cut afterwards could split an entity such as &amp;
// and break the XML.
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

// The width of a character of the sans-serif font, in ems, on the wide
// side of the common ones, so that text measured with it fits.
double Em(char32_t c) {
  if (c == ' ') return 0.34;
  if (c >= '0' && c <= '9') return 0.66;
  if (c == 'm' || c == 'w') return 0.95;
  if (c >= 'a' && c <= 'z') return 0.64;
  if (c == 'M' || c == 'W') return 1.0;
  if (c >= 'A' && c <= 'Z') return 0.78;
  if (c < 0x80) return c == '@' || c == '%' || c == '&' ? 1.0 : 0.5;
  return c >= 0x2E80 ? 1.05 : 0.8;  // CJK and the like are a full em
}

// The code points of UTF-8 text, each with the bytes it starts at.
std::vector<std::pair<char32_t, size_t>> CodePoints(const std::string& s) {
  std::vector<std::pair<char32_t, size_t>> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and a stray continuation byte counts as one character, so
    // the loop moves on whatever the input. For the bytes E2 80 A6, n is 3, the mask 0x0F leaves
    // 2, and two steps of six bits give 0x2026, the ellipsis.
    const size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    // The bound on i + k keeps a sequence cut off at the end of the string from reading past it.
    for (size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, i});
    i += n;
  }
  return out;
}

// An estimate from Em's classes, not a measurement of the viewer's font; bold is taken as a tenth
// wider.
double TextWidth(const std::string& s, double size, bool bold = false) {
  double em = 0;
  for (const auto& [c, at] : CodePoints(s)) em += Em(c);
  return em * size * (bold ? 1.1 : 1.0);
}

// `s` cut short with an ellipsis so that it fits `width`.
std::string Fit(const std::string& s, double width, double size, bool bold = false) {
  if (TextWidth(s, size, bold) <= width) return s;
  // Room for the ellipsis is set aside first: at size 11 it takes 0.8 * 11 = 8.8 units.
  const double room = width - Em(U'\u2026') * size * (bold ? 1.1 : 1.0);
  double used = 0;
  for (const auto& [c, at] : CodePoints(s)) {
    used += Em(c) * size * (bold ? 1.1 : 1.0);
    // `at` is the byte where the first character that does not fit begins, so the cut falls
    // between characters and the UTF-8 stays whole. If not even the first one fits, the ellipsis
    // stands alone.
    if (used > room) return s.substr(0, at) + "\u2026";
  }
  return s;
}

// Round steps of 1, 2 or 5 times a power of ten, about `count` of them.
std::vector<double> Ticks(double lo, double hi, int count) {
  std::vector<double> ticks;
  const double span = hi - lo;
  // Written as a negation so that a NaN span also gives no ticks, as an empty or reversed range
  // does.
  if (!(span > 0)) return ticks;
  // For 0 to 70 and a count of 6, raw is 11.67 and power 10. The step 10 is too small and 20 is
  // taken, which gives 0, 20, 40 and 60.
  const double raw = span / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) {
      step = m * power;
      break;
    }
  // The sliver added to `hi` keeps a last tick that rounding pushed just past the end. A tick that
  // should be zero but came out as a tiny remainder is set to 0, or its label would read like
  // 1e-17.
  for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step)
    ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
  return ticks;
}

// Widens an empty or tiny range so that it can be drawn.
void Pad(double& lo, double& hi, double fraction) {
  // The callers divide by the range afterwards, so it must not stay empty: 5 to 5 becomes 4 to 6.
  if (hi - lo < 1e-9) {
    lo -= 1;
    hi += 1;
    return;
  }
  const double pad = (hi - lo) * fraction;
  lo -= pad;
  hi += pad;
}

// The frame's rectangle carries its view and data range, for tools that
// read the picture back.
void DrawFrame(std::FILE* o, const PlotArea& f, const char* view, const std::string& title,
               const std::string& xLabel, const std::string& yLabel) {
  // The ranges must not be empty here, so callers pass them through Pad or keep the ends apart
  // themselves. The data range is written with nine digits, while places on the page get one
  // decimal.
  std::fprintf(o,
               "<g>\n<rect class=\"frame\" data-view=\"%s\" data-range=\"%.9g %.9g %.9g %.9g\" "
               "x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fbfbfb\" "
               "stroke=\"#888\"/>\n",
               view, f.x0, f.x1, f.y0, f.y1, f.left, f.top, f.width, f.height);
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
  // The title may run on past the frame's own right edge, up to the page's margin, because a
  // narrow toolpath would otherwise cut it to a few letters.
  std::fprintf(o, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">%s</text>\n",
               f.left, f.top - 8, Escape(Fit(title, kWidth - kRight - f.left, 13, true)).c_str());
  std::fprintf(o, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
               f.left + f.width / 2, f.top + f.height + 30, Escape(xLabel).c_str());
  std::fprintf(o,
               "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" "
               "transform=\"rotate(-90 %.1f %.1f)\">%s</text>\n</g>\n",
               f.left - 48, f.top + f.height / 2, f.left - 48, f.top + f.height / 2,
               Escape(yLabel).c_str());
}

// A grid cell of about `size`, for telling places apart.
int64_t CellOf(double x, double y, double size) {
  // Clamped before the cast, since converting a double outside the range of int32_t is undefined.
  // With a size of 0.01, 12.344 falls in cell 1234.
  auto index = [&](double v) {
    return static_cast<int32_t>(std::clamp(std::round(v / size), -2e9, 2e9));
  };
  // X goes in the upper 32 bits and Y in the lower. Y passes through uint32_t so that a negative
  // one does not spread its sign over X: cells 1 and -1 give 0x00000001FFFFFFFF.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(index(x))) << 32) |
                              static_cast<uint32_t>(index(y)));
}

// The legend, under the title from `ly` down, in as many rows as it
// takes; `ly` is left at its last row.
std::string LegendSvg(double& ly) {
  // Returned as text rather than printed, because Write needs the number of legend rows to place
  // the drawings and work out the page height, and the height stands in the file's first element.
  struct Entry {
    std::string swatch, label;
  };
  std::vector<Entry> legend;
  for (int k = 0; k < SvgPlot::kMotions; ++k) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "<line x1=\"0\" y1=\"0\" x2=\"20\" y2=\"0\" stroke=\"%s\" stroke-width=\"3\"/>",
                  kMotionColours[k]);
    legend.push_back({line, kMotionNames[k]});
  }
  // The ids must match those defined in kMarkDefs, or the swatch stays blank.
  auto use = [](const char* id) {
    return std::string("<use xlink:href=\"#") + id + "\" x=\"10\" y=\"0\"/>";
  };
  legend.push_back({use("contact"), "probe contact"});
  legend.push_back({use("start"), "start"});
  legend.push_back({use("end"), "end"});
  legend.push_back({use("hole"), "drilled hole"});
  legend.push_back({use("plunge"), "plunge"});
  legend.push_back(
      {"<line x1=\"0\" y1=\"0\" x2=\"20\" y2=\"0\" stroke=\"#999\" "
       "stroke-dasharray=\"2,2\"/>",
       "event, numbered as listed at the bottom"});
  std::string legendSvg;
  double lx = kLeft;
  for (const Entry& e : legend) {
    // 26 units for the swatch and its gap, then the label, then 18 units to the next entry. The
    // wrap test leaves out that last gap, which need not fit. An entry too wide for a whole row
    // still goes at the start of one, without an empty row before it.
    const double w = 26 + TextWidth(e.label, 11) + 18;
    if (lx + w - 18 > kWidth - kRight && lx > kLeft) {
      lx = kLeft;
      ly += 18;
    }
    char at[160];
    std::snprintf(at, sizeof at, "<g class=\"legend\" transform=\"translate(%.1f %.1f)\">", lx, ly);
    legendSvg += at + e.swatch + "<text x=\"26\" y=\"4\">" + Escape(e.label) + "</text></g>\n";
    lx += w;
  }

  return legendSvg;
}

// The events' key: number, time and words, each cut to its column.
void WriteEventKey(std::FILE* o, const std::vector<Event>& events_, size_t shownEvents,
                   double keyTop, size_t keyRows, int keyColumns) {
  std::fprintf(o,
               "<g class=\"event-key\">\n<text x=\"%.0f\" y=\"%.1f\" font-size=\"13\" "
               "font-weight=\"bold\">Events</text>\n",
               kLeft, keyTop + 14);
  const double gap = 20;
  // One column is the full 900 units wide; two are (900 - 20) / 2 = 440 each.
  const double column = (kWidth - kLeft - kRight - gap * (keyColumns - 1)) / keyColumns;
  for (size_t e = 0; e < shownEvents; ++e) {
    // Filled down each column before the next, by whole division: with 10 rows, the event at index
    // 12 goes to column 1, row 2, and is numbered 13. keyRows must not be zero, which holds as
    // Write calls this only when there are events to show.
    const double x = kLeft + static_cast<double>(e / keyRows) * (column + gap);
    const double y = keyTop + 34 + 14 * static_cast<double>(e % keyRows);
    const Event& ev = events_[e];
    char when[64];
    // An end at or after the start makes the entry a span of time; an earlier end means the event
    // has just the one time.
    if (ev.endMs >= ev.timeMs)
      std::snprintf(when, sizeof when, "%.3f\u2013%.3f s  ", ev.timeMs / 1000, ev.endMs / 1000);
    else
      std::snprintf(when, sizeof when, "%.3f s  ", ev.timeMs / 1000);
    std::fprintf(o,
                 "<text class=\"event-entry\" x=\"%.1f\" y=\"%.1f\"><tspan "
                 "font-weight=\"bold\">%zu</tspan></text><text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                 x, y, e + 1, x + 28, y, Escape(Fit(when + ev.text, column - 28, 11)).c_str());
  }
  // This line takes one more row, which Write has counted into the page height.
  if (events_.size() > shownEvents)
    std::fprintf(o, "<text x=\"%.0f\" y=\"%.1f\">and %zu more events, not drawn</text>\n", kLeft,
                 keyTop + 34 + 14 * static_cast<double>(keyRows), events_.size() - shownEvents);
  std::fprintf(o, "</g>\n");
}

}  // namespace

void SvgPlot::Bucket::Add(const std::array<double, kAxes>& p, const std::array<double, kAxes>& v) {
  for (int i = 0; i < kAxes; ++i) {
    // The first sample sets both bounds, so that whatever the arrays held before does not count as
    // a minimum or maximum.
    if (!used) {
      posMin[i] = posMax[i] = p[i];
      velMin[i] = velMax[i] = v[i];
      continue;
    }
    posMin[i] = std::min(posMin[i], p[i]);
    posMax[i] = std::max(posMax[i], p[i]);
    velMin[i] = std::min(velMin[i], v[i]);
    velMax[i] = std::max(velMax[i], v[i]);
  }
  // Set after the loop, since the loop tests it for each axis; set inside, it would leave the
  // later axes without their first values.
  used = true;
}

void SvgPlot::Bucket::Merge(const Bucket& b) {
  // An unused bucket has no bounds worth merging; taking them in would pull the range towards
  // values no sample had.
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

// Both ends are snapped to the tolerance grid, and a segment within one cell is dropped. The ends
// are then put in order, so a line traced there and back gives the same key both ways.
void ToolPath::Emit(double x0, double y0, double x1, double y1) {
  int64_t a = Cell(x0, y0), b = Cell(x1, y1);
  if (a == b) return;
  if (b < a) std::swap(a, b);
  // Past the limit the grid is coarsened, more than once if needed. The doubled tolerance stays in
  // force, so Add also follows the rest of the path more loosely.
  segments_.insert({a, b});
  while (segments_.size() > kMaxSegments) Coarsen();
}

void ToolPath::Coarsen() {
  // Taken before the tolerance changes, because a cell number means a place only together with the
  // tolerance it was made with. A segment from cell 4 to cell 6 becomes one from 2 to 3; one whose
  // ends now share a cell disappears.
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
  // The inverse of Cell: going back through int32_t restores the sign of each half. The ends come
  // out as whole multiples of the tolerance, not as the samples themselves.
  auto x = [&](int64_t c) {
    return static_cast<int32_t>(static_cast<uint64_t>(c) >> 32) * tolerance_;
  };
  auto y = [&](int64_t c) { return static_cast<int32_t>(static_cast<uint32_t>(c)) * tolerance_; };
  for (const Key& k : segments_) out.push_back({x(k.a), y(k.a), x(k.b), y(k.b)});
  return out;
}

// Stores what is pending and lets the next Add start a new segment at its own point, so nothing
// joins the two. Before any point there is nothing to restart from.
void ToolPath::Break() {
  Finish();
  restart_ = started_;
}

void ToolPath::Add(double x, double y) {
  // kx_ and ky_ hold where the current segment starts, fx_ and fy_ its farthest sample, lastX_ and
  // lastY_ the newest. The first point of all is kept through later breaks, for the start mark.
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
    // No direction can be told yet this close to the start. Past this test d is at least the
    // tolerance, which also keeps the asin below within its domain.
    if (d < tolerance_) return;  // still where the segment starts
    cone_ = true;
    reference_ = std::atan2(y - ky_, x - kx_);
    // The half-angle under which a circle of the tolerance's radius around the sample is seen from
    // the start: with a tolerance of 0.005 it is 30 degrees at a distance of 0.01, and about 5.7
    // at 0.05.
    low_ = -std::asin(tolerance_ / d);
    high_ = -low_;
    fx_ = x;
    fy_ = y;
    farthest_ = d;
    return;
  }
  // Angles are taken relative to the segment's first direction and wrapped to half a turn either
  // way. Without that, a path near 180 degrees would seem to turn at the sign change: from 179 to
  // -179 is -358, which wraps to 2.
  double angle = std::atan2(y - ky_, x - kx_) - reference_;
  if (angle > std::numbers::pi) angle -= 2 * std::numbers::pi;
  if (angle < -std::numbers::pi) angle += 2 * std::numbers::pi;
  if (angle < low_ || angle > high_ || d < farthest_ - tolerance_) {
    // The path turned, or came back: the segment ends at its farthest point.
    Emit(kx_, ky_, fx_, fy_);
    // The next segment starts where this one ended, so the line stays joined. With the cone
    // cleared, the repeated Add either returns at once or opens a new cone, so it goes just one
    // level deep.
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
  // A sample may have slipped back by up to the tolerance and lie closer to the start than the
  // tolerance itself, so the ratio is capped at 1 for asin.
  const double width = std::asin(std::min(1.0, tolerance_ / d));
  // The cone shrinks to the directions that suit this sample as well as the earlier ones: -10 to
  // 10 degrees, met by a sample at 4 with a width of 5, leaves -1 to 9.
  low_ = std::max(low_, angle - width);
  high_ = std::min(high_, angle + width);
}

void ToolPath::Finish() {
  if (!cone_) return;
  // Two pieces, because the newest sample may lie a little behind the farthest one; when both
  // share a cell, Emit drops the second. Calling Finish again without new points does nothing, as
  // the cone is closed.
  Emit(kx_, ky_, fx_, fy_);
  Emit(fx_, fy_, lastX_, lastY_);
  kx_ = lastX_;
  ky_ = lastY_;
  cone_ = false;
}

// ---------------------------------------------------------------- the plot

SvgPlot::SvgPlot(const std::string& path, bool inches, PlotFrame frame)
    : file_(path),
      inches_(inches),
      frame_(frame),
      path_(inches ? 0.0002 : 0.005),
      xy_(kMotions, ToolPath(inches ? 0.0002 : 0.005)),
      xz_(kMotions, ToolPath(inches ? 0.0002 : 0.005)),
      buckets_(kBuckets) {
  // Opened at construction, so a path that cannot be written is reported before any sample is
  // taken.
  out_ = std::fopen(path.c_str(), "w");
  if (!out_)
    throw InputError(
        FormatSourceError(path, {}, std::string("cannot write the plot: ") + std::strerror(errno)));
}

SvgPlot::~SvgPlot() {
  // Closes the file when Write was not reached; Write clears out_ so that it is not closed twice.
  if (out_) std::fclose(out_);
}

void SvgPlot::EndStay() {
  // The flags are copied and cleared first, so each return below leaves no stay open.
  const bool fed = stay_ && fed_;
  stay_ = fed_ = false;
  const double depth = inches_ ? 0.002 : 0.05;  // less is no cut worth a mark
  if (!fed || stayTop_ - stayBottom_ < depth) return;
  // OnSample calls this before it updates lastZ_, so lastZ_ is the height at which the tool left
  // the spot. Fed from 2 to -5 and raised to 2 again, it made a hole; still at -5 when X or Y
  // moves off, a plunge.
  const bool hole = lastZ_ > stayBottom_ + depth;  // back up before X or Y moved
  const int64_t cell = CellOf(markX_, markY_, inches_ ? 0.0004 : 0.01);
  // A spot visited before widens its mark and counts up instead of adding one, and a single visit
  // that was a hole makes it a hole for good. This comes before the limit, so known spots are
  // still updated when the list is full.
  if (const auto it = markAt_.find(cell); it != markAt_.end()) {
    Mark& m = marks_[it->second];
    m.hole |= hole;
    m.top = std::max(m.top, stayTop_);
    m.bottom = std::min(m.bottom, stayBottom_);
    ++m.count;
    return;
  }
  if (marks_.size() >= kMaxMarks) {
    ++marksLeftOut_;
    return;
  }
  // The index is the size before the push, so this must come before push_back.
  markAt_.emplace(cell, marks_.size());
  marks_.push_back({markX_, markY_, stayTop_, stayBottom_, hole, 1});
}

void SvgPlot::OnSample(const Sample& s) {
  // The sample in the frame drawn.
  std::array<double, kAxes> p, shift, delta;
  bool jumped = false;
  for (int i = 0; i < kAxes; ++i) {
    p[i] = s.hostPosition[i] - (frame_ == PlotFrame::kWork ? s.workOffset[i] : 0.0);
    // The distance between the drawn frame and s.position. When it changes from one sample to the
    // next, the frame has moved and not the tool; the first sample has nothing to compare with and
    // counts as no jump.
    shift[i] = p[i] - s.position[i];
    delta[i] = haveShift_ ? shift[i] - shift_[i] : 0.0;
    jumped |= std::fabs(delta[i]) > 1e-9;
    offsetSeen_ |= s.workOffset[i] != 0;
  }
  shift_ = shift;
  haveShift_ = true;
  if (jumped && !moved_) {
    // Standing still from the start, before the first move told the
    // offsets in force: it stood here in that frame all along.
    for (Bucket& b : buckets_)
      if (b.used)
        for (int i = 0; i < kAxes; ++i) {
          // Every used bucket shifts by the same amount, since no motion has been seen yet.
          // Velocities do not depend on the frame and stay. xy_ and xz_ need no reset, as they
          // take points only from samples with a motion.
          b.posMin[i] += delta[i];
          b.posMax[i] += delta[i];
        }
    path_ = ToolPath(path_.tolerance());
    stay_ = fed_ = false;
    lastX_ = p[0];
    lastY_ = p[1];
    lastZ_ = p[2];
  } else if (jumped) {
    // The same machine position is somewhere else now: no line joins the two.
    EndStay();
    path_.Break();
    for (int k = 0; k < kMotions; ++k) {
      xy_[k].Break();
      xz_[k].Break();
    }
    // With no last motion, and the last point set to this sample, the next motion starts at the
    // new place. The Z comparison below also sees no fall, so a change of offset is not taken for
    // a plunge.
    lastMotion_ = -1;
    lastX_ = p[0];
    lastY_ = p[1];
    lastZ_ = p[2];
  }
  if (t0_ < 0) t0_ = s.timeMs;
  // Samples come in time order; one out of order joins the first stretch.
  const double since = std::max(0.0, s.timeMs - t0_);
  // The number of the stretch of time the sample falls in, counted from the first sample.
  size_t index = static_cast<size_t>(since / width_);
  while (index >= kBuckets) {
    // Neighbours are merged in pairs into the lower half, so stretches 6 and 7 become stretch 3 at
    // twice the width. The pairs cover all of them because kBuckets is taken to be even. The loop
    // repeats after a long gap in time, until the index fits.
    for (size_t i = 0; i < kBuckets / 2; ++i) {
      Bucket merged = buckets_[2 * i];
      merged.Merge(buckets_[2 * i + 1]);
      buckets_[i] = merged;
    }
    // The upper half still holds the old data, which would show up again at the wrong times if not
    // emptied.
    for (size_t i = kBuckets / 2; i < kBuckets; ++i) buckets_[i] = Bucket{};
    width_ *= 2;
    index = static_cast<size_t>(since / width_);
  }
  buckets_[index].Add(p, s.velocity);
  tEnd_ = s.timeMs;
  // This path takes each sample whatever its motion; Write uses it for the extent of the drawing
  // and for the start and end marks.
  path_.Add(p[0], p[1]);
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
    // From here on a change of offsets breaks the lines instead of moving what was recorded.
    moved_ = true;
    if (motion != lastMotion_) {
      xy_[motion].Add(lastX_, lastY_);
      xz_[motion].Add(lastX_, lastZ_);
    }
    xy_[motion].Add(p[0], p[1]);
    xz_[motion].Add(p[0], p[2]);
  }
  // Holes and plunges: feeding down while X and Y stay put.
  if (!stay_ || std::hypot(p[0] - stayX_, p[1] - stayY_) > (inches_ ? 0.0004 : 0.01)) {
    // The stay is measured from its first sample, not from the one before, so a slow creep adds up
    // and ends it once it passes the limit.
    EndStay();
    stay_ = true;
    stayX_ = p[0];
    stayY_ = p[1];
  }
  if (motion == 1 && p[2] < lastZ_) {
    // The top is the height before the first feed down and holds for the whole stay. In pecks from
    // 2 to -3, then from -2.5 to -6, the top stays 2 and the bottom becomes -6, which gives one
    // mark.
    if (!fed_) stayTop_ = lastZ_;
    if (!fed_ || p[2] < stayBottom_) {
      // Marked where it went deepest: X and Y may still have crept a hair.
      stayBottom_ = p[2];
      markX_ = p[0];
      markY_ = p[1];
    }
    fed_ = true;
  }
  lastMotion_ = motion;
  lastX_ = p[0];
  lastY_ = p[1];
  lastZ_ = p[2];
  // Pins count from 1, so pin 5 is bit 4. The range test also guards the shift; a pin outside 1 to
  // 32 reads as not touching.
  const bool touching = probePin_ >= 1 && probePin_ <= 32 && ((s.inputs >> (probePin_ - 1)) & 1);
  // Only the change to touching during a probe makes a contact, so a pin held closed gives one
  // mark. touching_ is updated in any case, so a pin already closed when the probing starts makes
  // none.
  if (touching && !touching_ && s.sequence == Sequence::Probe && contacts_.size() < kMaxContacts)
    contacts_.push_back({p[0], p[1], p[2], s.timeMs});
  touching_ = touching;
}

void SvgPlot::WriteToolpath(std::FILE* o, const PlotArea& xy, const PlotArea& xz,
                            const std::string& frameWords) {
  const char* linear = inches_ ? "in" : "mm";
  auto drawPaths = [&](const PlotArea& fr, std::vector<ToolPath>& paths, const char* view) {
    for (int k = 0; k < kMotions; ++k) {
      // Stores the segment still open, or the end of the line would be absent from the picture.
      paths[k].Finish();
      if (paths[k].empty()) continue;
      const std::vector<ToolPath::Segment> segs = paths[k].Segments();
      // A path whose points all lie in one cell has samples but no segments, and would give an
      // empty path element.
      if (segs.empty()) continue;
      std::fprintf(o,
                   "<path class=\"%s %s\" fill=\"none\" stroke=\"%s\" stroke-width=\"%s\" "
                   "d=\"",
                   view, kMotionNames[k], kMotionColours[k], k == 0 ? "0.8" : "1.2");
      // Each segment is moved to and drawn by itself, because the stored set keeps neither the
      // order nor the direction of travel.
      for (const ToolPath::Segment& g : segs)
        std::fprintf(o, "M%.1f,%.1fL%.1f,%.1f", fr.X(g.x0), fr.Y(g.y0), fr.X(g.x1), fr.Y(g.y1));
      std::fprintf(o, "\"/>\n");
    }
  };
  DrawFrame(o, xy, "xy", "XY toolpath " + frameWords, std::string("X (") + linear + ")",
            std::string("Y (") + linear + ")");
  drawPaths(xy, xy_, "xy");
  for (const Mark& m : marks_)
    std::fprintf(o,
                 "<use class=\"%s\" xlink:href=\"#%s\" x=\"%.1f\" y=\"%.1f\"><title>%s at X %.3f "
                 "Y %.3f, down to Z %.3f%s</title></use>\n",
                 m.hole ? "hole" : "plunge", m.hole ? "hole" : "plunge", xy.X(m.x), xy.Y(m.y),
                 m.hole ? "hole" : "plunge", m.x, m.y, m.bottom,
                 m.count > 1 ? (", " + std::to_string(m.count) + " times").c_str() : "");
  if (marksLeftOut_ > 0)
    std::fprintf(o, "<text x=\"%.1f\" y=\"%.1f\">%zu more holes and plunges, not marked</text>\n",
                 xy.left + 4, xy.top + xy.height - 4, marksLeftOut_);
  for (const Contact& c : contacts_)
    std::fprintf(o, "<use class=\"contact\" xlink:href=\"#contact\" x=\"%.1f\" y=\"%.1f\"/>\n",
                 xy.X(c.x), xy.Y(c.y));
  if (!path_.empty()) {
    std::fprintf(o,
                 "<use class=\"start\" xlink:href=\"#start\" x=\"%.1f\" y=\"%.1f\">"
                 "<title>start</title></use>\n",
                 xy.X(path_.firstX()), xy.Y(path_.firstY()));
    std::fprintf(o,
                 "<use class=\"end\" xlink:href=\"#end\" x=\"%.1f\" y=\"%.1f\">"
                 "<title>end</title></use>\n",
                 xy.X(path_.lastX()), xy.Y(path_.lastY()));
  }
  // The side view's title drops the explanation in brackets, which the XY title already gives.
  // Without a bracket, find returns npos and substr keeps the whole text.
  DrawFrame(o, xz, "xz", "XZ side view " + frameWords.substr(0, frameWords.find(" (")),
            std::string("X (") + linear + ")", std::string("Z (") + linear + ")");
  drawPaths(xz, xz_, "xz");
  for (const Contact& c : contacts_)
    std::fprintf(o,
                 "<g class=\"contact\"><title>probe contact at %.3f s: X %.3f Y %.3f Z %.3f</title>"
                 "<use xlink:href=\"#contact\" x=\"%.1f\" y=\"%.1f\"/></g>\n",
                 c.ms / 1000, c.x, c.y, c.z, xz.X(c.x), xz.Y(c.z));
}

// Position and velocity over time, per axis, the events numbered at the
// top of each panel in staggered rows so that close ones stay readable.
void SvgPlot::WriteSeries(std::FILE* o, const std::vector<int>& axes, double top, double rowHeight,
                          double panelHeight, size_t shownEvents) {
  const char* linear = inches_ ? "in" : "mm";
  auto unit = [&](int i) { return i == 3 ? "deg" : linear; };
  const bool work = frame_ == PlotFrame::kWork;
  // The end lies at least a millisecond after the start, because the time scale below divides by
  // their difference. Without a sample the axis starts at 0.
  const double t0 = t0_ < 0 ? 0 : t0_ / 1000, t1 = std::max(tEnd_ / 1000, t0 + 1e-3);
  // (900 - 90) / 2 = 405 units; the 90 between the panels leave room for the right one's tick
  // numbers and axis name.
  const double panelWidth = (kWidth - kLeft - kRight - 90) / 2;
  struct Label {
    size_t event;
    double x;  // from the panel's left
    double labelX;
    int row;  // -1: no room for its number
  };
  std::vector<Label> labels;
  {
    // For each row, the right edge of the last number placed. Placed once for all panels, since
    // they share one time axis and one width.
    std::array<double, kLabelRows> right;
    right.fill(-1e9);
    for (size_t e = 0; e < shownEvents; ++e) {
      const double t = events_[e].timeMs / 1000;
      if (t < t0 || t > t1) continue;
      const double x = (t - t0) / (t1 - t0) * panelWidth;
      const double w = TextWidth(std::to_string(e + 1), 9) + 3;
      // The number is kept inside the panel, while its line stays at the true time.
      const double at = std::clamp(x, w / 2, panelWidth - w / 2);
      int row = -1;
      // The first row with room takes the number. Of four events at the same moment, three go to
      // rows 0, 1 and 2, and the fourth keeps just its line and its entry in the key.
      for (int r = 0; r < kLabelRows && row < 0; ++r)
        if (at - w / 2 >= right[r]) row = r;
      if (row >= 0) right[row] = at + w / 2;
      labels.push_back({e, x, at, row});
    }
  }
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
      // No bucket was used, so the starting values are still crossed over; Pad then makes this -1
      // to 1.
      if (v0 > v1) v0 = v1 = 0;
      Pad(v0, v1, 0.08);
      PlotArea fr{kLeft + kind * (panelWidth + 90),
                  top + rowHeight * static_cast<double>(row),
                  panelWidth,
                  panelHeight,
                  t0,
                  t1,
                  v0,
                  v1};
      const std::string what = kind == 0 ? std::string("position (") + unit(i) + ")"
                                         : std::string("velocity (") + unit(i) + "/s)";
      DrawFrame(o, fr, kind == 0 ? "position" : "velocity",
                std::string(1, name) + " " + what + (kind == 0 && i < 3 && work ? ", work" : ""),
                "time (s)", what);
      for (const Label& l : labels)
        std::fprintf(o,
                     "<line class=\"event\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                     "stroke=\"#999\" stroke-dasharray=\"2,2\"><title>%zu: %.3f s: %s</title>"
                     "</line>\n",
                     fr.left + l.x, fr.top, fr.left + l.x, fr.top + fr.height, l.event + 1,
                     events_[l.event].timeMs / 1000, Escape(events_[l.event].text).c_str());
      // A second pass, so that the numbers lie on top of all the event lines; their outline in the
      // frame's colour keeps them readable there.
      for (const Label& l : labels)
        if (l.row >= 0)
          std::fprintf(o,
                       "<text class=\"event-number\" x=\"%.1f\" y=\"%.1f\" font-size=\"9\" "
                       "text-anchor=\"middle\" fill=\"#444\" stroke=\"#fbfbfb\" "
                       "stroke-width=\"3\" paint-order=\"stroke\">%zu</text>\n",
                       fr.left + l.labelX, fr.top + 10 + 10.0 * l.row, l.event + 1);
      std::fprintf(o, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1\" points=\"",
                   kSeriesColour[i]);
      for (size_t k = 0; k < buckets_.size(); ++k) {
        const Bucket& b = buckets_[k];
        if (!b.used) continue;
        // The middle of the stretch: with a width of 4 ms, stretch 2 is drawn 10 ms after the
        // start. The last stretch may reach past the last sample, so its time is held to the end
        // of the axis.
        const double t = std::min(t1, (t0_ + (static_cast<double>(k) + 0.5) * width_) / 1000);
        const double a = kind == 0 ? b.posMin[i] : b.velMin[i];
        const double c = kind == 0 ? b.posMax[i] : b.velMax[i];
        std::fprintf(o, "%.1f,%.1f ", fr.X(t), fr.Y(a));
        // The minimum and maximum at the same time draw an upright stroke, so a spike shorter than
        // the stretch still shows at its full height.
        if (c != a) std::fprintf(o, "%.1f,%.1f ", fr.X(t), fr.Y(c));
      }
      std::fprintf(o, "\"/>\n");
    }
  }
}

void SvgPlot::Write(const std::string& title) {
  // The file is closed at the end of the first call, so a second one does nothing.
  if (!out_) return;
  std::FILE* o = out_;
  // No further sample will end the last stay, so a hole or plunge at the very end is marked here.
  EndStay();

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
  // Further axes get panels only if they moved; lo and hi stay crossed over when there was no
  // sample, which counts as not moving.
  for (int i = 0; i < kAxes; ++i)
    if (i < 2 || (hi[i] > lo[i] + 1e-9)) axes.push_back(i);

  // The legend, under the title, in as many rows as it takes.
  double ly = 46;
  const std::string legendSvg = LegendSvg(ly);

  // The toolpath, to scale.
  path_.Finish();
  const std::vector<ToolPath::Segment> segments = path_.Segments();
  // Starts from the first point rather than from extreme values, so a tool that stood still, with
  // no segments, still gets a drawing around its place.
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
  // One scale for both directions, the smaller of the two that fit. For 220 by 110 after padding,
  // 900 / 220 = 4.09 is less than 460 / 110 = 4.18, and the frame becomes 900 by 450.
  const double scale = std::min(maxW / (x1 - x0), maxH / (y1 - y0));
  PlotArea xy{kLeft, ly + 42, (x1 - x0) * scale, (y1 - y0) * scale, x0, x1, y0, y1};

  // The side view: X as above, Z to its own scale when to scale is too flat or tall.
  double z0 = lo[2] > hi[2] ? 0 : lo[2], z1 = lo[2] > hi[2] ? 0 : hi[2];
  Pad(z0, z1, 0.08);
  // Keeps the side view between 60 and 200 units high. A Z range of 10 at a scale of 4.09 would be
  // 41 high, so the scale is raised to 6. X keeps the scale and width of the view above, so the
  // two line up.
  const double zScale = std::clamp(scale, 60 / (z1 - z0), 200 / (z1 - z0));
  PlotArea xz{kLeft, xy.top + xy.height + 70, xy.width, (z1 - z0) * zScale, x0, x1, z0, z1};

  const double rowHeight = 200, panelHeight = 140;
  const double top = xz.top + xz.height + 80;
  const size_t shownEvents = std::min(events_.size(), kMaxEventMarks);
  const int keyColumns = shownEvents > 16 ? 2 : 1;
  // Rounded up: 17 events in two columns need 9 rows.
  const size_t keyRows = (shownEvents + keyColumns - 1) / keyColumns;
  const double keyTop = top + rowHeight * static_cast<double>(axes.size());
  // The height must cover all that is drawn below, including the row for events left out, since
  // the viewBox clips the rest. Change it together with the spacing in WriteEventKey.
  const double height =
      shownEvents == 0
          ? keyTop + 10
          : keyTop + 30 + 14 * static_cast<double>(keyRows + (events_.size() > shownEvents)) + 10;
  std::fprintf(o,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" "
               "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"%.0f\" height=\"%.0f\" "
               "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">\n%s"
               "<rect class=\"background\" x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" "
               "fill=\"white\"/>\n"
               "<text x=\"%.0f\" y=\"24\" font-size=\"16\" font-weight=\"bold\">%s</text>\n",
               kWidth, height, kWidth, height, kMarkDefs, kWidth, height, kLeft,
               Escape(Fit(title, kWidth - kLeft - kRight, 16, true)).c_str());
  std::fputs(legendSvg.c_str(), o);

  const std::string frameWords =
      frame_ == PlotFrame::kMachine ? "in machine coordinates (the host's, no work offset)"
      : offsetSeen_ ? "in work coordinates (G54..G59, G92 and tool length offsets taken off)"
                    : "in work coordinates (no offset was in force: as machine coordinates)";
  WriteToolpath(o, xy, xz, frameWords);

  WriteSeries(o, axes, top, rowHeight, panelHeight, shownEvents);

  if (shownEvents > 0) WriteEventKey(o, events_, shownEvents, keyTop, keyRows, keyColumns);
  std::fprintf(o, "</svg>\n");
  // A write that failed on the way set errno then, and nothing since
  // has called the system but to write this file.
  int error = std::ferror(o) != 0 ? (errno != 0 ? errno : EIO) : 0;
  // Cleared before each call, so that an old value is not reported as the reason for a new
  // failure. The flush matters because buffered text may meet a full disk only here.
  errno = 0;
  if (error == 0 && std::fflush(o) != 0) error = errno != 0 ? errno : EIO;
  errno = 0;
  // Closed even after a failure, and the first error is the one kept. out_ is cleared before the
  // throw, so the destructor does not close the file again.
  if (std::fclose(o) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  out_ = nullptr;
  if (error != 0)
    throw OutputError(FormatSourceError(
        file_, {}, std::string("the plot could not be written in full: ") + std::strerror(error)));
}

}  // namespace qmx::tool
