// Trapezoidal slicing of straight moves into the host's trajectory ring.
#include "testhost/planner.h"

#include <algorithm>
#include <cmath>

namespace qmx::testhost {

namespace f = host::field;

void Planner::SetPosition(const StepVector& p) {
  moves_.clear();
  active_ = false;
  end_ = cursor_ = p;
}

void Planner::Queue(const Move& move) {
  moves_.push_back(move);
  end_ = move.target;
}

size_t Planner::PendingMoves() const {
  return moves_.size() + (active_ ? 1 : 0);
}

bool Planner::StartNext() {
  while (!moves_.empty()) {
    const Move mv = moves_.front();
    moves_.pop_front();
    Active m{};
    m.start = cursor_;
    m.target = mv.target;
    m.tag = mv.tag;
    double sq = 0;
    for (int j = 0; j < 4; ++j) {
      m.unit[j] = static_cast<double>(mv.target[j]) - m.start[j];
      sq += m.unit[j] * m.unit[j];
    }
    m.length = std::sqrt(sq);
    if (m.length == 0) continue;
    double maxUnit = 0;
    for (double& u : m.unit) {
      u /= m.length;
      maxUnit = std::max(maxUnit, std::fabs(u));
    }
    // Limit the feed so that no axis exceeds what one record can carry.
    m.v = std::min(mv.feed > 0 ? mv.feed : 1.0, kMaxSliceSteps / kSliceSeconds / maxUnit);
    m.a = mv.accel > 0 ? mv.accel : 1e12;
    m.ta = m.v / m.a;
    double da = m.v * m.v / (2 * m.a);
    if (2 * da > m.length) {
      m.v = std::sqrt(m.a * m.length);
      m.ta = m.v / m.a;
      da = m.length / 2;
    }
    m.tc = (m.length - 2 * da) / m.v;
    m.total = 2 * m.ta + m.tc;
    m.slices = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(m.total / kSliceSeconds)));
    m.next = 1;
    m_ = m;
    active_ = true;
    return true;
  }
  return false;
}

StepVector Planner::PositionAt(const Active& m, double t) const {
  double s;
  if (t <= m.ta) {
    s = 0.5 * m.a * t * t;
  } else if (t <= m.ta + m.tc) {
    s = 0.5 * m.a * m.ta * m.ta + m.v * (t - m.ta);
  } else {
    const double r = std::max(0.0, m.total - t);
    s = m.length - 0.5 * m.a * r * r;
  }
  StepVector p;
  for (int j = 0; j < 4; ++j) p[j] = m.start[j] + static_cast<int32_t>(std::lround(m.unit[j] * s));
  return p;
}

size_t Planner::Fill(const host::HostBlocks& h, int32_t lead) {
  size_t written = 0;
  for (;;) {
    const int32_t read = h.Get(f::trajReadIndex) & 0xFFF;
    int32_t write = h.Get(f::trajWriteIndex) & 0xFFF;
    const int32_t level = (write - read) & 0xFFF;
    if (level >= lead || level >= 4095) break;
    if (!active_ && !StartNext()) break;
    const StepVector p =
        m_.next >= m_.slices ? m_.target : PositionAt(m_, m_.total * m_.next / m_.slices);
    const size_t base = f::trajSliceDelta0.At(write);
    for (int j = 0; j < 4; ++j) {
      const double delta = static_cast<double>(p[j]) - cursor_[j];
      const double end = p[j];
      h.Set(host::Field<double>{host::Block::Planner, base + 8 * j}, delta);
      h.Set(host::Field<double>{host::Block::Planner, f::trajEndPosition0.At(write) + 8 * j}, end);
    }
    h.SetAt(f::trajEntryTag, write, m_.tag);
    cursor_ = p;
    write = (write + 1) & 0xFFF;
    h.Set(f::trajWriteIndex, write);
    ++written;
    ++slicesWritten_;
    if (++m_.next > m_.slices) active_ = false;
  }
  h.Set(f::trajFlush, Done() ? 1 : 0);
  return written;
}

}  // namespace qmx::testhost
