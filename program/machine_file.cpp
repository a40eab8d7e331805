// Machine files: TOML read with toml++, every key checked for its type and
// range and every unknown key refused, so a misspelt setting is an error
// with its line and column rather than a default silently kept.
#include "machine_file.h"

#include <toml++/toml.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <span>
#include <sstream>

#include "link/protocol.h"

namespace qmx::tool {

namespace {

// The card's position counters carry 24 signed bits.
constexpr double kMaxSteps = 8000000;

// Six significant digits at most, for messages only: 0.25 prints as 0.25, but 1234567 as
// 1.23457e+06, so a value just outside a bound can print the same as the bound.
std::string Num(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

SourceLoc LocOf(const toml::source_region& r) {
  return {static_cast<int>(r.begin.line), static_cast<int>(r.begin.column)};
}

// Reads the keys of one table, each checked, and refuses the rest.
class Reader {
 public:
  // The table and the file name are held by reference, so both must outlive the reader; the path
  // is the dotted prefix its messages put before a key, empty for the root.
  Reader(const toml::table& t, std::string path, const std::string& file)
      : t_(t), path_(std::move(path)), file_(file) {}

  // Being noreturn lets the getters dereference right after a check, and lets Choice end without a
  // return.
  [[noreturn]] void Fail(SourceLoc loc, const std::string& message) const {
    throw InputError(FormatSourceError(file_, loc, message));
  }
  [[noreturn]] void Fail(const toml::node& n, const std::string& message) const {
    Fail(LocOf(n.source()), message);
  }
  // Path "axis.x" and key "home" give "axis.x.home"; at the root the bare key comes back.
  std::string Name(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  // The getters all look their keys up here. The key is noted before the lookup, present or not,
  // because Done accepts just what has been asked for; a lookup that went straight to the table
  // would make Done refuse a valid key.
  const toml::node* Get(std::string_view key) {
    used_.insert(std::string(key));
    return t_.get(key);
  }

  // An absent key gives back `value` unchecked, so a default is the caller's responsibility. A
  // whole number such as 5 is accepted where 5.0 is meant. With `above` the lower bound itself is
  // refused, which callers use for values that are later divided by or must not be zero.
  double Number(std::string_view key, double value, double lo, double hi, bool above = false) {
    const toml::node* n = Get(key);
    if (!n) return value;
    if (!n->is_number()) Fail(*n, Name(key) + " must be a number");
    return CheckRange(*n, key, *n->value<double>(), lo, hi, above);
  }
  double CheckRange(const toml::node& n, std::string_view key, double v, double lo, double hi,
                    bool above) const {
    // TOML can spell nan and inf. A nan compares false with both bounds and would pass as in
    // range, hence the test for a finite value. With lo 0, hi 100 and `above`, 0 is refused and
    // 100 accepted.
    if (!std::isfinite(v) || v < lo || v > hi || (above && v == lo))
      Fail(n, Name(key) + " = " + Num(v) + " is out of range: " +
                  (above ? "more than " + Num(lo) + " and at most " : Num(lo) + " to ") + Num(hi));
    return v;
  }
  // Both bounds are inclusive. A float is refused even when it is whole, so 5.0 is an error here.
  // Callers narrow the result with a cast, which loses nothing only as long as hi fits the
  // narrower type.
  int64_t Integer(std::string_view key, int64_t value, int64_t lo, int64_t hi) {
    const toml::node* n = Get(key);
    if (!n) return value;
    if (!n->is_integer()) Fail(*n, Name(key) + " must be a whole number");
    const int64_t v = *n->value<int64_t>();
    if (v < lo || v > hi)
      Fail(*n, Name(key) + " = " + std::to_string(v) + " is out of range: " + std::to_string(lo) +
                   " to " + std::to_string(hi));
    return v;
  }
  bool Bool(std::string_view key, bool value) {
    const toml::node* n = Get(key);
    if (!n) return value;
    if (!n->is_boolean()) Fail(*n, Name(key) + " must be true or false");
    return *n->value<bool>();
  }
  // Returns one of `allowed`, or `value` when the key is absent. The default is not compared with
  // the list, so a caller can pass an empty string and tell a missing key from a given one.
  std::string Choice(std::string_view key, const std::string& value,
                     std::span<const char* const> allowed) {
    const toml::node* n = Get(key);
    if (!n) return value;
    std::string list;
    for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + '"' + a + '"';
    if (!n->is_string()) Fail(*n, Name(key) + " must be one of " + list);
    const std::string v = *n->value<std::string>();
    for (const char* a : allowed)
      if (v == a) return v;
    Fail(*n, Name(key) + " = \"" + v + "\" is not one of " + list);
  }
  std::string String(std::string_view key, const std::string& value) {
    const toml::node* n = Get(key);
    if (!n) return value;
    if (!n->is_string()) Fail(*n, Name(key) + " must be a string");
    return *n->value<std::string>();
  }
  // [low, high] with low < high.
  void Range(std::string_view key, double& lo, double& hi, double limit) {
    // Without the key the caller's pair stays as it was. The new pair is stored only after both
    // numbers have passed, each within -limit to limit, and equal ends are refused: [5, 5] fails
    // as [5, 3] does.
    const toml::node* n = Get(key);
    if (!n) return;
    const toml::array* a = n->as_array();
    if (!a || a->size() != 2 || !(*a)[0].is_number() || !(*a)[1].is_number())
      Fail(*n, Name(key) + " must be two numbers, [low, high]");
    const double l = CheckRange((*a)[0], key, *(*a)[0].value<double>(), -limit, limit, false);
    const double h = CheckRange((*a)[1], key, *(*a)[1].value<double>(), -limit, limit, false);
    if (!(l < h)) Fail(*n, Name(key) + " must be [low, high] with low below high");
    lo = l;
    hi = h;
  }
  // Null means the table is absent and its defaults stand. Otherwise the pointer is into the
  // parsed document, which keeps ownership. The contents are unchecked until another Reader goes
  // over them.
  const toml::table* Table(std::string_view key) {
    const toml::node* n = Get(key);
    if (!n) return nullptr;
    if (!n->is_table()) Fail(*n, Name(key) + " must be a table");
    return n->as_table();
  }
  const toml::node& node() const { return t_; }
  // Every key not read is a mistake.
  void Done() const {
    // Call this after the last getter, since a key not yet asked for counts as unknown. The error
    // points at the key rather than at its value.
    for (auto&& [k, v] : t_) {
      if (used_.count(std::string(k.str()))) continue;
      Fail(LocOf(k.source()), "unknown key '" + Name(k.str()) + "'");
    }
  }

 private:
  const toml::table& t_;
  std::string path_;
  const std::string& file_;
  std::set<std::string> used_;
};

// Input pins run from 0 to 32, so the cast is lossless. 0 stands for no pin: CheckHoming takes
// such an axis as not homed and CheckPins leaves it out of the comparison.
uint8_t Pin(Reader& r, std::string_view key, uint8_t value) {
  return static_cast<uint8_t>(r.Integer(key, value, 0, 32));
}

// Overwrites the fields whose keys the file holds and keeps the rest as they came in. `letter` is
// the upper-case axis letter and is used only for the message at the end.
void ReadAxis(Reader& r, AxisSpec& a, char letter) {
  a.enabled = r.Bool("enabled", a.enabled);
  a.stepsPerUnit = r.Number("steps_per_unit", a.stepsPerUnit, 0, 100000, true);
  a.maxVelocity = r.Number("max_velocity", a.maxVelocity, 0, 10000, true);
  a.acceleration = r.Number("acceleration", a.acceleration, 0, 1000000, true);
  // The farthest position, in the axis's units, that the step counters can hold; 200 steps per
  // unit give 8000000 / 200 = 40000. steps_per_unit has to be read first, and its bound above 0
  // keeps this division valid.
  const double span = kMaxSteps / a.stepsPerUnit;
  r.Range("limit_switches", a.minusLimit, a.plusLimit, span);
  r.Range("soft_limits", a.softMin, a.softMax, span);
  a.home = r.Number("home", a.home, -span, span);
  static constexpr const char* kDirections[] = {"+", "-"};
  // The current direction goes in as text and the result is turned back into a flag, so an absent
  // key leaves it unchanged.
  a.homeNegative = r.Choice("home_direction", a.homeNegative ? "-" : "+", kDirections) == "-";
  a.homeSpeedPercent =
      static_cast<int>(r.Integer("home_speed_percent", a.homeSpeedPercent, 1, 100));
  a.start = r.Number("start", a.start, -span, span);
  a.homePin = Pin(r, "home_pin", a.homePin);
  a.plusLimitPin = Pin(r, "plus_limit_pin", a.plusLimitPin);
  a.minusLimitPin = Pin(r, "minus_limit_pin", a.minusLimitPin);
  a.activeLow = r.Bool("active_low", a.activeLow);
  r.Done();
  // One step per slice at the least, and no more than a motion record holds.
  const double stepsPerSlice = a.maxVelocity * a.stepsPerUnit * link::kSliceSeconds;
  // Checked on the product, since each factor can be within its own range and the two together
  // still too fast. It also covers the case where the file sets one of them and the other is a
  // default. The 2000 steps match the 500000 per second in the message: 2000 / 0.004.
  if (stepsPerSlice > 2000)
    r.Fail(r.node(), std::string("axis.") + static_cast<char>(letter + 'a' - 'A') +
                         ": max_velocity x steps_per_unit is " +
                         std::to_string(std::llround(stepsPerSlice / link::kSliceSeconds)) +
                         " steps per second, more than the card's 500000");
}

// `kind` is read first because it decides which other keys are asked for. Keys of another kind are
// then refused by Done: `duration` belongs to an unplug, and in a power_loss it is an unknown key.
FaultSpec ReadFault(Reader& r) {
  FaultSpec s;
  static constexpr const char* kKinds[] = {"unplug", "short_writes", "fail_calls", "power_loss"};
  const std::string kind = r.Choice("kind", "", kKinds);
  // Only a missing key gets here with an empty string; kind = "" in the file is already refused by
  // Choice.
  if (kind.empty()) r.Fail(r.node(), "a fault needs kind = \"unplug\", \"short_writes\", ...");
  s.atSeconds = r.Number("at", 0, 0, 1e6);
  if (kind == "unplug") {
    s.kind = FaultSpec::Kind::kUnplug;
    s.durationSeconds = r.Number("duration", 0, 0, 1e6);
  } else if (kind == "short_writes") {
    s.kind = FaultSpec::Kind::kShortWrites;
    s.shortWrites.writes = static_cast<uint32_t>(r.Integer("writes", 1, 1, 1000000));
    s.shortWrites.fewerBy = static_cast<uint32_t>(r.Integer("fewer_by", 1, 0, 100000));
    // Integer works in 64 bits, so the full unsigned 32-bit range fits as a bound and as the
    // default.
    s.shortWrites.acceptAtMost =
        static_cast<uint32_t>(r.Integer("accept_at_most", UINT32_MAX, 0, UINT32_MAX));
    s.shortWrites.minLength = static_cast<uint32_t>(r.Integer("min_length", 0, 0, 100000));
  } else if (kind == "fail_calls") {
    s.kind = FaultSpec::Kind::kFailCalls;
    // In the order of sim::DriverCall.
    static constexpr const char* kCalls[] = {
        "open",       "cycle_port", "reset_port", "set_latency_timer", "write", "read",
        "get_status", "purge",      "close"};
    const std::string call = r.Choice("call", "write", kCalls);
    // The index in kCalls becomes the enum value, so the two must be kept in step when a driver
    // call is added. Choice has returned one of these strings, so a match is certain.
    for (size_t i = 0; i < std::size(kCalls); ++i)
      if (call == kCalls[i]) s.call = static_cast<sim::DriverCall>(i);
    s.count = static_cast<uint32_t>(r.Integer("count", 1, 1, 1000000));
  } else {
    // Choice leaves only power_loss for this branch. A kind added to kKinds needs its own branch
    // above, or it would be taken for a power loss.
    s.kind = FaultSpec::Kind::kPowerLoss;
  }
  r.Done();
  return s;
}

// Letter X and key "home" give "axis.x.home". The same text serves as the name in messages, as the
// path looked up in the document and, in CheckPins, as the identity of a pin.
std::string AxisKey(int axis, std::string_view key) {
  return std::string("axis.") + static_cast<char>(kAxisLetters[axis] - 'A' + 'a') + "." +
         std::string(key);
}

// Where a relation between keys is reported: the first of them the file
// holds, else its axis's table, else the file.
SourceLoc LocOfFirst(const toml::table& root, std::initializer_list<std::string> paths) {
  // The order of `paths` is the order of preference, not of position in the file. A key left at
  // its default has no node and is passed over.
  for (const std::string& p : paths)
    if (const toml::node* n = root.at_path(p).node()) return LocOf(n->source());
  return {};
}

// The simulated machine homes as the plug-in does: it seeks the home
// switch in the homing direction with the limit switches ignored, and the
// switch is active from `home` onwards in that direction. So the switch
// must come before the limit switch at that end (it may be that switch),
// and must not reach the other one, or it is active everywhere and the
// back-off runs past that end: either way the axis would leave its travel.
void CheckHoming(const toml::table& root, const std::string& file, const AxisSpec& a, int axis) {
  if (!a.enabled || a.homePin == 0) return;  // an axis that is never homed
  const char dir = a.homeNegative ? '-' : '+';
  // `near` is the limit switch the axis homes towards and `far` the opposite one.
  const double near = a.homeNegative ? a.minusLimit : a.plusLimit;
  const double far = a.homeNegative ? a.plusLimit : a.minusLimit;
  // The ends are treated differently: home may equal the near limit but not the far one. With
  // limits -10 and 210, homing negative, -10 passes as one switch for both jobs, -11 is past the
  // near end, and 210 would have the switch active over the whole travel.
  const bool pastNear = a.homeNegative ? a.home < near : a.home > near;
  const bool atOrPastFar = a.homeNegative ? a.home >= far : a.home <= far;
  if (!pastNear && !atOrPastFar) return;
  const char nearSign = dir, farSign = a.homeNegative ? '+' : '-';
  // Has to say the same as the two tests above, including which end is inclusive.
  const std::string range = a.homeNegative
                                ? "at least " + Num(a.minusLimit) + " and below " + Num(a.plusLimit)
                                : "above " + Num(a.minusLimit) + " and at most " + Num(a.plusLimit);
  const std::string why =
      pastNear
          ? std::string("homing ") + dir + " would drive " + kAxisLetters[axis] + " past its " +
                nearSign + " limit switch at " + Num(near) + " before the home switch trips"
          : std::string("the home switch would be active everywhere, and homing ") + dir +
                " would back off past the " + farSign + " limit switch at " + Num(far);
  throw InputError(FormatSourceError(
      file,
      LocOfFirst(root, {AxisKey(axis, "home"), AxisKey(axis, "limit_switches"),
                        AxisKey(axis, "home_direction"),
                        std::string("axis.") + static_cast<char>(kAxisLetters[axis] - 'A' + 'a')}),
      AxisKey(axis, "home") + " = " + Num(a.home) + ": " + why + " (home must be " + range +
          ", with home_direction = \"" + dir + "\")"));
}

// One card input pin reads one switch: two switches on a pin would read as
// one, so a probe touch would home an axis, or the level of an active-low
// switch at rest would hide the other. The one sharing allowed is the home
// switch wired as the limit switch at the end it homes to, home at that
// switch, which is a single switch doing both jobs. Outputs likewise drive
// one signal each.
void CheckPins(const toml::table& root, const std::string& file, const MachineSetup& m) {
  struct Use {
    // The dotted key of the pin, by which homeAsLimit recognises it and refuse finds its place in
    // the file.
    std::string key;
    uint8_t pin;
  };
  std::vector<Use> inputs;
  // Pins of disabled axes are collected too, so they also count as taken.
  for (int i = 0; i < kAxes; ++i) {
    const AxisSpec& a = m.axis[i];
    inputs.push_back({AxisKey(i, "home_pin"), a.homePin});
    inputs.push_back({AxisKey(i, "plus_limit_pin"), a.plusLimitPin});
    inputs.push_back({AxisKey(i, "minus_limit_pin"), a.minusLimitPin});
  }
  inputs.push_back({"probe.pin", m.probe.pin});
  // Takes the two uses in either order. They must be the home pin and the homing-end limit pin of
  // the same axis; then the answer rests on home being exactly that limit, as with home = -10 and
  // limit_switches = [-10, 210] when homing negative.
  auto homeAsLimit = [&](const Use& x, const Use& y) {
    for (int i = 0; i < kAxes; ++i) {
      const AxisSpec& a = m.axis[i];
      const std::string limit = AxisKey(i, a.homeNegative ? "minus_limit_pin" : "plus_limit_pin");
      const bool pair = (x.key == AxisKey(i, "home_pin") && y.key == limit) ||
                        (y.key == AxisKey(i, "home_pin") && x.key == limit);
      if (pair) return a.home == (a.homeNegative ? a.minusLimit : a.plusLimit);
    }
    return false;
  };
  // Reported at the later of the two keys the file holds, which names the other.
  auto refuse = [&](const Use& x, const Use& y, const char* what) {
    const Use* named = &y;
    const Use* other = &x;
    SourceLoc at{};
    for (const Use* u : {&x, &y})
      if (const toml::node* n = root.at_path(u->key).node()) {
        const SourceLoc l = LocOf(n->source());
        if (l.line > at.line || (l.line == at.line && l.column > at.column))
          at = l, named = u, other = u == &x ? &y : &x;
      }
    throw InputError(FormatSourceError(
        file, at,
        named->key + " = " + std::to_string(named->pin) + " is also " + other->key + ": " + what));
  };
  // With k below j each pair is compared once and no pin with itself. The first clash found
  // throws.
  for (size_t j = 0; j < inputs.size(); ++j)
    for (size_t k = 0; k < j; ++k)
      if (inputs[j].pin != 0 && inputs[j].pin == inputs[k].pin &&
          !homeAsLimit(inputs[k], inputs[j]))
        refuse(inputs[k], inputs[j],
               "an input pin reads one switch (a home switch may share only the limit switch "
               "it homes to, with home at that switch)");
  // Inputs and outputs are numbered separately: the same number as an input pin and as an output
  // pin is no clash.
  if (m.spindlePin != 0 && m.spindlePin == m.coolantPin)
    refuse({"spindle.output_pin", m.spindlePin}, {"coolant.output_pin", m.coolantPin},
           "an output pin drives one signal");
}

}  // namespace

MachineSetup ParseMachineFile(std::string_view text, const std::string& fileName) {
  // The readers and the node pointers below refer into this table, so it has to live until the
  // last check is done.
  toml::table root;
  try {
    root = toml::parse(text, fileName);
  } catch (const toml::parse_error& e) {
    // Turned into an InputError, so that a syntax error reaches the caller in the same form as a
    // bad value.
    throw InputError(FormatSourceError(fileName, LocOf(e.source()), std::string(e.description())));
  }
  // Everything starts from the default mill, and most getters below pass the current field as
  // their default, so a file needs only what differs.
  MachineSetup m = DefaultMill();
  Reader r(root, "", fileName);
  m.name = r.String("name", fileName);
  static constexpr const char* kUnits[] = {"mm", "inch"};
  // Only sets the flag: the numbers read below are not converted and are taken in the file's own
  // unit.
  m.inches = r.Choice("units", "mm", kUnits) == "inch";
  if (const toml::table* axes = r.Table("axis")) {
    // This reader asks for the axis letters alone, so its Done refuses a table such as axis.q. The
    // keys within an axis are checked by that axis's own reader.
    Reader ra(*axes, "axis", fileName);
    for (int i = 0; i < kAxes; ++i) {
      const char lower[2] = {static_cast<char>(kAxisLetters[i] - 'A' + 'a'), 0};
      if (const toml::table* t = ra.Table(lower)) {
        Reader rt(*t, std::string("axis.") + lower, fileName);
        ReadAxis(rt, m.axis[i], kAxisLetters[i]);
      }
    }
    ra.Done();
  }
  if (const toml::table* t = r.Table("probe")) {
    Reader rp(*t, "probe", fileName);
    // The probe table must come after the axes: its ranges are the travel the counters allow at
    // the steps per unit the file may just have set.
    const double span = kMaxSteps / m.axis[2].stepsPerUnit;
    m.probe.pin = Pin(rp, "pin", m.probe.pin);
    m.probe.surfaceZ = rp.Number("surface_z", m.probe.surfaceZ, -span, span);
    rp.Range("x", m.probe.xMin, m.probe.xMax, kMaxSteps / m.axis[0].stepsPerUnit);
    rp.Range("y", m.probe.yMin, m.probe.yMax, kMaxSteps / m.axis[1].stepsPerUnit);
    rp.Done();
  }
  if (const toml::table* t = r.Table("spindle")) {
    Reader rs(*t, "spindle", fileName);
    m.spindleMaxRpm = rs.Number("max_rpm", m.spindleMaxRpm, 0, 100000, true);
    m.spindlePin = static_cast<uint8_t>(rs.Integer("output_pin", m.spindlePin, 0, 16));
    m.spindlePwm = rs.Bool("pwm", m.spindlePwm);
    rs.Done();
  }
  if (const toml::table* t = r.Table("coolant")) {
    Reader rc(*t, "coolant", fileName);
    m.coolantPin = static_cast<uint8_t>(rc.Integer("output_pin", m.coolantPin, 0, 16));
    rc.Done();
  }
  if (const toml::table* t = r.Table("card")) {
    Reader rc(*t, "card", fileName);
    m.fifoDepth = static_cast<size_t>(rc.Integer("fifo_depth", 64, kMinFifoDepth, kMaxFifoDepth));
    m.probeRunOnSlices =
        static_cast<uint32_t>(rc.Integer("probe_run_on_slices", m.probeRunOnSlices, 0, 250));
    rc.Done();
  }
  if (const toml::table* t = r.Table("host")) {
    Reader rh(*t, "host", fileName);
    m.jogRatePercent = rh.Number("jog_rate_percent", m.jogRatePercent, 0, 100, true);
    m.dwellInMilliseconds = rh.Bool("dwell_in_milliseconds", m.dwellInMilliseconds);
    m.chordTolerance = rh.Number("chord_tolerance", m.chordTolerance, 0, 10, true);
    m.toolChangeSeconds = rh.Number("tool_change_seconds", m.toolChangeSeconds, 0, 3600, false);
    m.constantVelocity = rh.Bool("constant_velocity", m.constantVelocity);
    rh.Done();
  }
  if (const toml::node* n = r.Get("fault")) {
    const toml::array* a = n->as_array();
    // toml++ calls an array an array of tables only if it has elements and they are all tables. So
    // `fault = []` is refused, and as_table below cannot return null.
    if (!a || !a->is_array_of_tables()) r.Fail(*n, "fault must be an array of tables: [[fault]]");
    for (const toml::node& item : *a) {
      Reader rf(*item.as_table(), "fault", fileName);
      m.faults.push_back(ReadFault(rf));
    }
  }
  // Comes after the last top-level key has been asked for; a new section has to be read above this
  // line or it will be refused as unknown.
  r.Done();

  // Relations between keys, reported at the axis's table.
  for (int i = 0; i < kAxes; ++i) {
    // These checks wait until the whole file is read, because they compare values that may come
    // partly from it and partly from the defaults. A file that only narrows limit_switches to [0,
    // 50] is refused if the default start lies outside them. Disabled axes are checked here too.
    const AxisSpec& a = m.axis[i];
    const toml::node* t =
        root.at_path(std::string("axis.") + static_cast<char>(kAxisLetters[i] - 'A' + 'a')).node();
    const SourceLoc loc = t ? LocOf(t->source()) : SourceLoc{};
    const std::string name = std::string("axis.") + static_cast<char>(kAxisLetters[i] - 'A' + 'a');
    if (!(a.softMin < a.softMax))
      throw InputError(FormatSourceError(fileName, loc, name + ": soft_limits are empty"));
    // Strictly between: a start exactly on a limit switch is refused.
    if (a.start <= a.minusLimit || a.start >= a.plusLimit)
      throw InputError(FormatSourceError(
          fileName, loc, name + ": start " + Num(a.start) + " is not between the limit switches"));
    CheckHoming(root, fileName, a, i);
  }
  // Needs the axes, probe, spindle and coolant all read, since it compares pins across them.
  CheckPins(root, fileName, m);
  return m;
}

MachineSetup LoadMachineFile(const std::string& path) {
  std::error_code ec;
  // Tested by itself because on some platforms a directory opens as a stream and fails only when
  // read. With the error code the call does not throw; for a missing path it gives false, and the
  // open below reports it.
  if (std::filesystem::is_directory(path, ec))
    throw InputError(
        FormatSourceError(path, {}, "cannot open the machine file: it is a directory"));
  // Binary mode hands the parser the bytes as they are, without line-end translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(FormatSourceError(path, {}, "cannot open the machine file"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw InputError(FormatSourceError(path, {}, "cannot read the machine file"));
  // An empty file parses as an empty table and yields the default mill with the path as its name,
  // having gone through the same relation checks.
  return ParseMachineFile(text.str(), path);
}

}  // namespace qmx::tool
