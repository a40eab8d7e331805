// The job reader's line scans against the regular expressions they replace:
// hand-picked lines, then many random ones from the characters those
// expressions turn on.
#include "ngc_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace qmx::tool {
namespace {

const std::regex& SubLineRegex() {
  static const std::regex re(R"(^/?N\d+\s+o\s*(<[^>]*>|\d+)\s*(end)?sub\b)", std::regex::icase);
  return re;
}
const std::regex& GlobalAssignRegex() {
  static const std::regex re(R"(#\s*<\s*(_[a-z0-9_]+)\s*>\s*=)", std::regex::icase);
  return re;
}

SubLine RegexSubLine(const std::string& s) {
  std::smatch m;
  if (!std::regex_search(s, m, SubLineRegex())) return {};
  return {true, m[2].matched};
}
std::vector<std::string> RegexGlobals(const std::string& s) {
  std::vector<std::string> names;
  for (std::sregex_iterator g(s.begin(), s.end(), GlobalAssignRegex()), e; g != e; ++g)
    names.push_back((*g)[1]);
  return names;
}
std::vector<std::string> ScanGlobals(const std::string& s) {
  std::vector<std::string> names;
  ScanGlobalAssigns(s, [&](std::string_view n) { names.emplace_back(n); });
  return names;
}

// Control and high bytes made visible in a failure message.
std::string Shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

struct SubCase {
  std::string line;
  bool matched;
  bool ends;
};

void PrintTo(const SubCase& c, std::ostream* os) {
  *os << '"' << Shown(c.line) << '"';
}

class SubLineTest : public ::testing::TestWithParam<SubCase> {};

TEST_P(SubLineTest, AsTheRegexSaysAndAsExpected) {
  const SubCase& c = GetParam();
  const SubLine scanned = ScanSubLine(c.line);
  const SubLine expected = RegexSubLine(c.line);
  // The table's own expectation holds the regex to what the reader relies on.
  EXPECT_EQ(expected.matched, c.matched) << Shown(c.line);
  EXPECT_EQ(expected.ends, c.ends) << Shown(c.line);
  EXPECT_EQ(scanned.matched, c.matched) << Shown(c.line);
  EXPECT_EQ(scanned.ends, c.ends) << Shown(c.line);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Lines, SubLineTest,
    ::testing::Values(
        // Openings and closings, named and numbered, any case.
        SubCase{"N7 o<probe> sub", true, false}, SubCase{"N7 o<probe> endsub", true, true},
        SubCase{"N7 o100 sub", true, false}, SubCase{"N7 O100 ENDSUB [#1]", true, true},
        SubCase{"n7 o100sub", true, false}, SubCase{"/N7 o100 EndSub", true, true},
        SubCase{"N7 o<>sub", true, false}, SubCase{"N7\to\t<a b>\tsub", true, false},
        SubCase{"N7 o <x> sub", true, false}, SubCase{"N7 o<a<b>sub", true, false},
        SubCase{"N7\v\f\r o1 sub", true, false}, SubCase{"N7 o<\xB5\xE7>sub", true, false},
        // "end" and "sub" run together; "end sub" is neither.
        SubCase{"N7 o12 end sub", false, false}, SubCase{"N7 o12 ensub", false, false},
        SubCase{"N7 o12 endsu", false, false},
        // A word boundary after sub: a word character or the end decide.
        SubCase{"N7 o<x>subx", false, false}, SubCase{"N7 o<x>sub_", false, false},
        SubCase{"N7 o<x>sub1", false, false}, SubCase{"N7 o<x>sub(call)", true, false},
        SubCase{"N7 o<x>sub\xB0", true, false}, SubCase{"N7 o<x>endsub[1]", true, true},
        // Anchored at the start only, and N takes digits then a space.
        SubCase{"G0 N7 o100 sub", false, false}, SubCase{" N7 o100 sub", false, false},
        SubCase{"//N7 o100 sub", false, false}, SubCase{"N o100 sub", false, false},
        SubCase{"N7o100 sub", false, false}, SubCase{"N7 o100 call", false, false},
        SubCase{"N7 (o100 sub)", false, false}, SubCase{"N7 o<a sub", false, false},
        SubCase{"N7 o<a>b>sub", false, false}, SubCase{"N7 o1 2 sub", false, false},
        SubCase{"N7 o sub", false, false}, SubCase{"N7 o100 \xA0sub", false, false},
        SubCase{"N7 \xA0o100 sub", false, false}, SubCase{"\nN7 o100 sub", false, false},
        SubCase{"N7 o<\0>sub"s, true, false}, SubCase{"", false, false},
        SubCase{"N7 o100 sub\nN8 o100 endsub", true, false}));

struct GlobalCase {
  std::string line;
  std::vector<std::string> names;
};

void PrintTo(const GlobalCase& c, std::ostream* os) {
  *os << '"' << Shown(c.line) << '"';
}

class GlobalAssignTest : public ::testing::TestWithParam<GlobalCase> {};

TEST_P(GlobalAssignTest, AsTheRegexSaysAndAsExpected) {
  const GlobalCase& c = GetParam();
  EXPECT_EQ(RegexGlobals(c.line), c.names) << Shown(c.line);
  EXPECT_EQ(ScanGlobals(c.line), c.names) << Shown(c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GlobalAssignTest,
    ::testing::Values(GlobalCase{"N7 #<_a>=1", {"_a"}}, GlobalCase{"N7 # < _A_1 > = 2", {"_A_1"}},
                      GlobalCase{"#\t<\v_x9>\r=", {"_x9"}}, GlobalCase{"#<__>=", {"__"}},
                      // Local names, and names that are not one: no '_' first, or nothing after it.
                      GlobalCase{"#<a>=1", {}}, GlobalCase{"#<_>=1", {}},
                      GlobalCase{"#<_a b>=1", {}}, GlobalCase{"#<_a->=1", {}},
                      GlobalCase{"#<_\xC4\xE3>=1", {}}, GlobalCase{"#<_a\xC4>=1", {}},
                      GlobalCase{"#<_a>", {}}, GlobalCase{"#<_a>==", {"_a"}},
                      GlobalCase{"#<_a> EQ 1", {}}, GlobalCase{"#1=2", {}}, GlobalCase{"<_a>=", {}},
                      // Several on a line, left to right, and a '#' that starts none.
                      GlobalCase{"#<_a>=1 #<_b>=#<_c>", {"_a", "_b"}},
                      GlobalCase{"#<_a>=#<_b>=", {"_a", "_b"}}, GlobalCase{"#<_a>#<_b>=", {"_b"}},
                      GlobalCase{"#<#<_a>=", {"_a"}}, GlobalCase{"##<_a>=", {"_a"}},
                      GlobalCase{"#<_a>#=#<_b> =", {"_b"}}, GlobalCase{"(#<_a>) #<_b>=3", {"_b"}},
                      GlobalCase{"#<_a\0>=#<_b>="s, {"_b"}}, GlobalCase{"", {}}));

// Random lines from pieces of both expressions, whole and broken, so that
// the deep paths come up often; every byte class they distinguish is there.
class Pieces {
 public:
  explicit Pieces(unsigned seed) : rng_(seed) {}

  std::string Pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }
  // Bytes and words from both expressions, in any order.
  std::string Tokens(size_t most) {
    static const std::string kBytes = "Nno0O19 \t\v\r\n<>/#_=aZxb([\xB0\xA1\xC4\x80\xFF\xA0\0"s;
    static const std::vector<std::string> kWords = {"end",    "END", "eNd",   "sub", "SUB",
                                                    "sUb",    "en",  "su",    "o1 ", "N7 o",
                                                    "endsub", "<_",  "#<_a>="};
    std::string s;
    const size_t n = std::uniform_int_distribution<size_t>(0, most)(rng_);
    for (size_t k = 0; k < n; ++k) {
      if (std::bernoulli_distribution(0.25)(rng_))
        s += Pick(kWords);
      else
        s += kBytes[std::uniform_int_distribution<size_t>(0, kBytes.size() - 1)(rng_)];
    }
    return s;
  }
  // Mostly a variant the expression takes, now and then one it does not, so
  // that a good share of the lines match all the way.
  std::string Piece(const std::vector<std::string>& good, const std::vector<std::string>& bad) {
    return Pick(std::bernoulli_distribution(0.1)(rng_) ? bad : good);
  }
  std::string Spaces(bool some = false) {
    return Piece(some ? std::vector<std::string>{" ", "  ", "\t", " \v", "\f\r"}
                      : std::vector<std::string>{"", "", " ", "\t ", "\v", "\f\r"},
                 {"\xA0", "_", some ? "" : "\x85"});
  }
  std::string SubLike() {
    std::string s = Piece({"", "", "/"}, {"//", " ", "#", "\n"});
    s += Piece({"N", "n"}, {"o", "", "M"});
    s += Piece({"7", "12", "0"}, {"", "a", "\xB9"});
    s += Spaces(true);
    s += Piece({"o", "O"}, {"0", "", "oo"});
    s += Spaces();
    s += Piece({"<a>", "<>", "<<>", "<\xB0 x>", "<_>", "123", "9"},
               {"<a", "<a>b>", "1 2", "", "a1", ">"});
    s += Spaces();
    s += Piece({"end", "END", "", "", "eNd"}, {"en", "end ", "endend", "e", "\xC5nd"});
    s += Piece({"sub", "SUB", "Sub", "sub ", "sub\xB0", "sub(", "sub["},
               {"su", "subx", "sub_", "sub1", "s", "", "\xD3ub"});
    return s + Tokens(3);
  }
  std::string GlobalLike() {
    std::string s;
    const size_t n = std::uniform_int_distribution<size_t>(1, 4)(rng_);
    for (size_t k = 0; k < n; ++k) {
      s += Tokens(2);
      s += Piece({"#"}, {"##", "", "<"});
      s += Spaces();
      s += Piece({"<"}, {"", ">", "#"});
      s += Spaces();
      s += Piece({"_"}, {"", "a", "#"});
      s += Piece({"a", "A_1", "_", "9z"}, {"", "\xC4", "a b", "#<_q>=", "-"});
      s += Spaces();
      s += Piece({">"}, {"", "<", ">>"});
      s += Spaces();
      s += Piece({"=", "=="}, {"", "#", "<"});
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

TEST(NgcScanDifferential, SubLineAsTheRegexOnRandomLines) {
  Pieces p(20240917);
  for (int k = 0; k < 60000; ++k) {
    const std::string s = k % 3 == 0 ? p.Tokens(14) : p.SubLike();
    const SubLine want = RegexSubLine(s), got = ScanSubLine(s);
    ASSERT_EQ(got.matched, want.matched) << Shown(s);
    ASSERT_EQ(got.ends, want.ends) << Shown(s);
  }
}

TEST(NgcScanDifferential, GlobalAssignsAsTheRegexOnRandomLines) {
  Pieces p(20240918);
  for (int k = 0; k < 60000; ++k) {
    const std::string s = k % 3 == 0 ? p.Tokens(14) : p.GlobalLike();
    ASSERT_EQ(ScanGlobals(s), RegexGlobals(s)) << Shown(s);
  }
}

}  // namespace
}  // namespace qmx::tool
