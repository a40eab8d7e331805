// The dialog template 4013 as windres compiled it: parsed from the .res
// file and checked control by control against the layout table (kind, id,
// text, position, size, visibility, tab stops, order), with the caption,
// font, language, size and style of the dialog itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ui/diagnostics.h"

namespace qmx::ui {
namespace {

// Window style bits and control classes of the template format.
constexpr uint32_t kWsChild = 0x40000000, kWsVisible = 0x10000000, kWsTabStop = 0x00010000;
constexpr uint16_t kButtonClass = 0x0080, kEditClass = 0x0081, kStaticClass = 0x0082;
constexpr uint16_t kRtDialog = 5;
constexpr uint16_t kChineseSimplified = 0x0804;
constexpr int32_t kNoId = -1;

enum class Kind { kPush, kDefault, kEdit, kLabel, kGroup, kCheck };

// ExpectedControls() fills this struct by position, so reordering the fields would change the
// meaning of its rows. Positions and sizes are in dialog units, not pixels.
struct Control {
  Kind kind;
  int32_t id;
  std::string text;
  int x, y, cx, cy;
  bool visible = true;
  bool tabStop = false;
};

struct Template {
  uint16_t language = 0;
  uint32_t style = 0;
  int cx = 0, cy = 0;
  std::string caption, font;
  int pointSize = 0;
  std::vector<Control> controls;
};

// A bounds-checked little-endian reader; any overrun fails the parse.
class Reader {
 public:
  // Positions are offsets in the whole file, and the vector must outlive the reader, which keeps a
  // reference to it. Passing a resource's own end makes an overlong read fail instead of running
  // into the next resource.
  Reader(const std::vector<uint8_t>& b, size_t at, size_t end) : b_(b), at_(at), end_(end) {}
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  int16_t S16() { return static_cast<int16_t>(U16()); }
  // Past the end this returns 0 and clears ok_ for good, so a caller can read many fields and
  // check ok() once afterwards. The 0 also makes Text() stop.
  uint8_t Byte() {
    if (at_ >= end_) {
      ok_ = false;
      return 0;
    }
    return b_[at_++];
  }
  void Align4() {
    while (ok_ && at_ % 4) Byte();
  }
  void Skip(size_t n) {
    while (ok_ && n--) Byte();
  }
  // A NUL-terminated UTF-16 string, returned as UTF-8.
  std::string Text() {
    std::string s;
    for (;;) {
      uint32_t c = U16();
      if (!ok_ || c == 0) return s;
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (c >= 0xD800 && c < 0xDC00) c = 0x10000 + ((c - 0xD800) << 10) + (U16() - 0xDC00);
      if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  // A name or ordinal: 0xFFFF then a number, else a string.
  std::optional<uint16_t> Ordinal(std::string* name = nullptr) {
    const uint16_t first = U16();
    if (first == 0xFFFF) return U16();
    if (first == 0) return std::nullopt;
    // The unit just read is the string's first character, so the reader steps back and lets Text()
    // read it again. An empty string has already returned above and leaves the caller's name
    // unchanged.
    at_ -= 2;
    const std::string s = Text();
    if (name) *name = s;
    return std::nullopt;
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t at_, end_;
  bool ok_ = true;
};

// The edit and static classes are settled first, because the low four style bits name a button
// type just for buttons. There 0x3 is the automatic check box; a manual one, 0x2, would come out
// as kPush and fail the layout comparison.
Kind KindOf(uint16_t cls, uint32_t style) {
  if (cls == kEditClass) return Kind::kEdit;
  if (cls == kStaticClass) return Kind::kLabel;
  switch (style & 0xF) {
    case 0x1:
      return Kind::kDefault;
    case 0x3:
      return Kind::kCheck;
    case 0x7:
      return Kind::kGroup;
    default:
      return Kind::kPush;
  }
}

// The extended dialog template of resource type 5, name 4013.
std::optional<Template> LoadTemplate(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> b{std::istreambuf_iterator<char>(f), {}};
  size_t at = 0;
  // Eight bytes are needed for the two sizes. An entry without data, like the empty one that opens
  // a 32-bit .res file, is stepped over: 0 + 32 + 0 puts the next at 32. A file that cannot be
  // opened yields no bytes and ends in nullopt.
  while (at + 8 <= b.size()) {
    Reader h(b, at, b.size());
    const uint32_t dataSize = h.U32(), headerSize = h.U32();
    const auto type = h.Ordinal();
    const auto name = h.Ordinal();
    // Type and name can be strings of varying length, so the fixed fields begin at the next
    // multiple of 4.
    h.Align4();
    h.U32();  // data version
    h.U16();  // memory flags
    const uint16_t language = h.U16();
    const size_t data = at + headerSize;
    // This has to come before the inner reader is built, since that reader relies on its end lying
    // inside the buffer.
    if (!h.ok() || data + dataSize > b.size()) return std::nullopt;
    if (type == kRtDialog && name == kDialogTemplateId) {
      Template t;
      t.language = language;
      Reader r(b, data, data + dataSize);
      if (r.U16() != 1 || r.U16() != 0xFFFF) return std::nullopt;  // DIALOGEX only
      r.U32();                                                     // help id
      r.U32();                                                     // extended style
      t.style = r.U32();
      const uint16_t count = r.U16();
      r.S16(), r.S16();
      t.cx = r.S16(), t.cy = r.S16();
      r.Ordinal();  // menu
      r.Ordinal();  // class
      t.caption = r.Text();
      // The font fields exist in templates whose style has the DS_SETFONT bit, 0x40, which the
      // expected style includes.
      t.pointSize = r.U16();
      r.U16(), r.Byte(), r.Byte();  // weight, italic, character set
      t.font = r.Text();
      for (int i = 0; i < count && r.ok(); ++i) {
        r.Align4();
        r.U32(), r.U32();  // help id, extended style
        const uint32_t style = r.U32();
        Control c{};
        c.x = r.S16(), c.y = r.S16(), c.cx = r.S16(), c.cy = r.S16();
        c.id = static_cast<int32_t>(r.U32());
        // The cast has already turned 0xFFFFFFFF into -1; this maps the 16-bit form of "no id" to
        // the same value.
        if (c.id == 0xFFFF) c.id = kNoId;
        const auto cls = r.Ordinal();
        if (!cls) return std::nullopt;  // only the predefined classes are used
        std::string text;
        if (r.Ordinal(&text)) return std::nullopt;  // no icon or bitmap controls
        c.text = text;
        r.Skip(r.U16());  // creation data
        c.kind = KindOf(*cls, style);
        c.visible = (style & kWsVisible) != 0;
        c.tabStop = (style & kWsTabStop) != 0;
        if (!(style & kWsChild)) return std::nullopt;
        t.controls.push_back(c);
      }
      // Zeros returned after an overrun would look like real fields, so the result is used only if
      // the reader is still ok.
      if (!r.ok()) return std::nullopt;
      return t;
    }
    // Entries start at multiples of 4: data ending at 42 puts the next one at (42 + 3) / 4 * 4 =
    // 44.
    at = (data + dataSize + 3) / 4 * 4;
  }
  return std::nullopt;
}

// The layout table, rebuilt from its rows.
std::vector<Control> ExpectedControls() {
  // The order of the rows counts: it is the template's own order, hence the tab order, and is
  // compared index by index.
  std::vector<Control> c;
  c.push_back({Kind::kPush, 2, "取消", 301, 288, 50, 14, true, true});
  c.push_back({Kind::kDefault, 1, "确定", 240, 288, 50, 14, true, true});
  c.push_back({Kind::kEdit, kHiddenFactorEditId, "", 11, 293, 38, 12, false, true});
  c.push_back({Kind::kLabel, kNoId, "速度返馈因子：", 60, 295, 57, 8, false});
  c.push_back({Kind::kLabel, kNoId, "说明：因子 =  60 / 一转脉冲数   （单位为整数）", 15, 296, 169,
               8, false});
  c.push_back({Kind::kGroup, kNoId, "输入诊断(Input Diagnostics)", 10, 5, 339, 171});
  const int nameX[] = {38, 76, 114, 152, 190, 228, 266, 304};
  const int rowY[] = {23, 53, 82, 112};
  for (int row = 0; row < 4; ++row) {
    for (int k = 0; k < 8; ++k) {
      const int pin = row * 8 + k + 1;
      c.push_back({Kind::kLabel, kNoId, "IN " + std::to_string(pin), nameX[k], rowY[row],
                   pin <= 9 ? 14 : 18, 8});
    }
    for (int k = 0; k < 8; ++k) {
      // Indicators sit 4 units right of their names and 38 apart: k = 7 gives 80 + 38 * 6 = 308
      // beside a name at 304. The one for IN 1 is the exception, at 41 beside 38.
      const int x = k == 0 ? (row == 0 ? 41 : 42) : 80 + 38 * (k - 1);
      c.push_back({Kind::kLabel, kFirstIndicatorId + row * 8 + k, "0", x, rowY[row] + 10, 8, 8});
    }
  }
  for (int y : {17, 47, 76, 106}) c.push_back({Kind::kGroup, kNoId, "", 27, y, 304, 27});
  const char* selector[] = {"MPGX", "MPGY", "MPGZ", "MPGA", "MPGX1", "MPGX10", "MPGX100"};
  const int selectorX[] = {37, 75, 113, 151, 214, 252, 290};
  const int selectorW[] = {19, 19, 19, 20, 23, 27, 31};
  for (int k = 0; k < 7; ++k)
    c.push_back({Kind::kLabel, kNoId, selector[k], selectorX[k], 143, selectorW[k], 8});
  for (int k = 0; k < 7; ++k)
    c.push_back({Kind::kLabel, kFirstIndicatorId + 32 + k, "0", selectorX[k] + 4, 152, 8, 8});
  c.push_back({Kind::kGroup, kNoId, "", 27, 136, 304, 27});
  const int outY[][2] = {{198, 209}, {229, 238}};
  for (int row = 0; row < 2; ++row) {
    for (int k = 0; k < 8; ++k) {
      const int n = row * 8 + k + 1;
      std::string text = "OUT" + std::to_string(n);
      // The width follows the number of digits, so OUT9 is the narrow name in the second row. OUT6
      // carries a trailing blank and is 21 wide.
      int w = row == 0 ? 19 : (n == 9 ? 19 : 23);
      if (n == 6) text += ' ', w = 21;
      c.push_back({Kind::kLabel, kNoId, text, 37 + 38 * k, outY[row][0], w, 8});
    }
    // Output indicators start at offset 39, after 32 inputs and 7 selectors; row 1 with k = 7
    // gives 39 + 8 + 7 = 54, the last one.
    for (int k = 0; k < 8; ++k)
      c.push_back({Kind::kLabel, kFirstIndicatorId + 39 + row * 8 + k, "0", 41 + 38 * k,
                   outY[row][1], 8, 8});
  }
  for (int y : {193, 222}) c.push_back({Kind::kGroup, kNoId, "", 27, y, 304, 27});
  c.push_back({Kind::kGroup, kNoId, "输出诊断(Output Diagnostics)", 10, 181, 339, 79});
  c.push_back({Kind::kCheck, kMpgModeCheckBoxId, "手轮加工中心操作方式(Qmx Mpg Operation mode)", 17,
               267, 186, 10, true, true});
  return c;
}

class DialogTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = LoadTemplate(QMX_DIALOG_RES);
    // A fatal failure in SetUp() keeps the test body from running, so no test works on an empty
    // t_.
    ASSERT_TRUE(t) << "no well-formed template 4013 in " << QMX_DIALOG_RES;
    t_ = *t;
  }
  Template t_;
};

TEST_F(DialogTemplateTest, DialogIsChinesePopupWithCaptionAndShellFont) {
  EXPECT_EQ(t_.language, kChineseSimplified);
  // The sum of WS_POPUP 0x80000000, WS_CAPTION 0x00C00000, WS_SYSMENU 0x00080000, DS_MODALFRAME
  // 0x80 and DS_SHELLFONT 0x48.
  EXPECT_EQ(t_.style, 0x80C800C8u);
  EXPECT_EQ(t_.cx, 360);
  EXPECT_EQ(t_.cy, 311);
  EXPECT_EQ(t_.caption, " 诊断与设置(Diagnosis And Settings)");
  EXPECT_EQ(t_.font, "MS Shell Dlg");
  EXPECT_EQ(t_.pointSize, 8);
}

TEST_F(DialogTemplateTest, EveryControlMatchesTheLayoutTableInTabOrder) {
  const std::vector<Control> expected = ExpectedControls();
  // Checks the rebuilt table itself: 6 controls up to the input group, 64 + 4 for the inputs, 15
  // for the selector, 32 + 2 for the outputs, then the output group and the check box, 125
  // together.
  ASSERT_EQ(expected.size(), 125u);
  ASSERT_EQ(t_.controls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Control& e = expected[i];
    const Control& a = t_.controls[i];
    SCOPED_TRACE("control #" + std::to_string(i + 1) + " \"" + e.text + "\"");
    EXPECT_EQ(static_cast<int>(a.kind), static_cast<int>(e.kind));
    EXPECT_EQ(a.id, e.id);
    EXPECT_EQ(a.text, e.text);
    EXPECT_EQ((std::vector<int>{a.x, a.y, a.cx, a.cy}), (std::vector<int>{e.x, e.y, e.cx, e.cy}));
    EXPECT_EQ(a.visible, e.visible);
    EXPECT_EQ(a.tabStop, e.tabStop);
  }
}

// Names and frames between the indicators are passed over by id; a missing, repeated or misplaced
// indicator breaks the run from 4174 to 4228. The size check has to stop the test first, as the
// last loop indexes all 55.
TEST_F(DialogTemplateTest, TheIndicatorsAreTheControlsOfTheMembersInOrder) {
  std::vector<int32_t> indicatorIds;
  for (const Control& c : t_.controls)
    if (c.id >= kFirstIndicatorId && c.id < kFirstIndicatorId + kIndicatorCount) {
      indicatorIds.push_back(c.id);
      EXPECT_EQ(c.text, "0");
    }
  ASSERT_EQ(indicatorIds.size(), static_cast<size_t>(kIndicatorCount));
  for (int i = 0; i < kIndicatorCount; ++i) EXPECT_EQ(indicatorIds[i], kFirstIndicatorId + i);
}

}  // namespace
}  // namespace qmx::ui
