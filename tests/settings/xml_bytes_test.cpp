// Finding and cutting elements in a profile's own bytes, which both XML
// back ends save by: the markup that must be stepped over, and the cases
// the scanner must refuse rather than guess.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/xml_bytes.h"

namespace qmx::platform::xml_bytes {
namespace {

TEST(XmlBytes, FindElementStepsOverEveryKindOfMarkup) {
  const struct {
    const char* name;
    std::string xml;
    std::vector<size_t> path;
    const char* found;  // what the element's bytes begin with; null: kNone
  } cases[] = {
      {"the root", "<r><a/></r>", {}, "<r>"},
      {"the second child", "<r><a>1</a><b>2</b></r>", {1}, "<b>2"},
      {"a grandchild", "<r><a><x/><y/></a></r>", {0, 1}, "<y/>"},
      {"after nested children", "<r><a><a><a/></a></a><b/></r>", {1}, "<b/>"},
      {"prolog",
       "\xEF\xBB\xBF<?xml version='1.0'?><!-- <c> --><?pi <x>?><!DOCTYPE r><r/>",
       {},
       "<r/>"},
      {"markup between children",
       "<r><!-- <x/> --><![CDATA[<y/>]]><?p <z/>?><a q='>' w=\"/>\"/><b/></r>",
       {1},
       "<b/>"},
      {"no such child", "<r><a/></r>", {1}, nullptr},
      {"below an empty-element tag", "<r><a/></r>", {0, 0}, nullptr},
      {"an internal subset", "<!DOCTYPE r [<!ENTITY e '<a/>'>]><r>&e;<a/></r>", {0}, nullptr},
      {"an unclosed comment", "<r><!-- <a/></r>", {0}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = FindElement(c.xml, c.path);
    if (!c.found) {
      EXPECT_EQ(at, kNone);
      continue;
    }
    ASSERT_NE(at, kNone);
    EXPECT_EQ(c.xml.substr(at, std::string(c.found).size()), c.found);
  }
}

TEST(XmlBytes, AnElementAloneOnItsLineIsRemovedWithItsLine) {
  const struct {
    const char* name;
    std::string before, element, after;
  } cases[] = {
      {"CR LF lines", "<r>\r\n  <a>1</a>\r\n", "  <v q='>'><x/></v> \r\n", "</r>"},
      {"LF lines and tabs", "<r>\n", "\t\t<v/>\n", "</r>"},
      {"sharing its line", "<r>\n  <a/> ", "<v/>", " <b/>\n</r>"},
      {"on the first line", "", "<v/>", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = c.before + c.element + c.after;
    const size_t start = xml.find("<v");
    const size_t end = ElementEnd(xml, start);
    ASSERT_NE(end, kNone);
    const Span span = RemovalSpan(xml, start, end);
    EXPECT_EQ(span, (Span{c.before.size(), c.before.size() + c.element.size()}));
    EXPECT_EQ(Without(xml, {span}), c.before + c.after);
  }
}

TEST(XmlBytes, SpansAreCutInAnyOrderAndOnce) {
  EXPECT_EQ(Without("0123456789", {{6, 8}, {1, 3}, {2, 3}}), "034589");
  EXPECT_EQ(Without("0123456789", {}), "0123456789");
}

TEST(XmlBytes, OnlyEncodingsWithAsciiMarkupAreScanned) {
  EXPECT_TRUE(AsciiCompatible("\xEF\xBB\xBF<r>\xE9</r>"));
  EXPECT_FALSE(AsciiCompatible(std::string("\xFF\xFE<\0r\0/\0>\0", 10)));
  EXPECT_FALSE(AsciiCompatible(std::string("\0<\0r\0/\0>", 8)));
}

}  // namespace
}  // namespace qmx::platform::xml_bytes
