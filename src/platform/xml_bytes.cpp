// Finding and cutting elements in an XML document's own bytes.
//
// The scanner knows only what separates markup from text: comments, CDATA
// sections, processing instructions, quoted attribute values, and start,
// end and empty-element tags. Anything else it does not expect makes it
// give up (kNone), and the caller falls back to its DOM.
#include "platform/xml_bytes.h"

#include <algorithm>

namespace qmx::platform::xml_bytes {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Offset just past the '>' of the tag whose '<' is at `start`, skipping
// quoted attribute values; kNone when the tag does not close.
size_t TagEnd(std::string_view xml, size_t start) {
  char quote = 0;
  for (size_t j = start + 1; j < xml.size(); ++j) {
    const char c = xml[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return j + 1;
    }
  }
  return kNone;
}

// At a '<': the offset past the comment, CDATA section or processing
// instruction that starts there, kNone when it does not end, and `at`
// itself when none starts there.
size_t SkipNonElement(std::string_view xml, size_t at) {
  const std::string_view rest = xml.substr(at);
  const auto past = [&](std::string_view open, std::string_view close) {
    const size_t end = xml.find(close, at + open.size());
    return end == kNone ? kNone : end + close.size();
  };
  if (rest.starts_with("<!--")) return past("<!--", "-->");
  if (rest.starts_with("<![CDATA[")) return past("<![CDATA[", "]]>");
  if (rest.starts_with("<?")) return past("<?", "?>");
  return at;
}

bool IsEmptyElementTag(std::string_view xml, size_t tagEnd) {
  return tagEnd >= 2 && xml[tagEnd - 2] == '/';
}

}  // namespace

bool AsciiCompatible(std::string_view xml) {
  const bool utf16Or32Bom = xml.starts_with("\xFE\xFF") || xml.starts_with("\xFF\xFE") ||
                            xml.starts_with(std::string_view("\0\0\xFE\xFF", 4));
  return !utf16Or32Bom && xml.find('\0') == kNone;
}

size_t ElementEnd(std::string_view xml, size_t start) {
  int depth = 0;
  size_t i = start;
  for (;;) {
    i = xml.find('<', i);
    if (i == kNone) return kNone;
    const size_t skipped = SkipNonElement(xml, i);
    if (skipped == kNone) return kNone;
    if (skipped != i) {
      i = skipped;
      continue;
    }
    if (xml.substr(i).starts_with("<!")) return kNone;  // no declarations inside an element
    const bool closing = xml.substr(i).starts_with("</");
    const size_t end = TagEnd(xml, i);
    if (end == kNone) return kNone;
    i = end;
    if (closing) {
      if (--depth <= 0) return depth == 0 ? i : kNone;
    } else if (!IsEmptyElementTag(xml, end)) {
      ++depth;
    } else if (depth == 0) {
      return i;
    }
  }
}

size_t FindElement(std::string_view xml, const std::vector<size_t>& path) {
  // The prolog: declarations, comments and processing instructions up to
  // the root's start tag.
  size_t element = xml.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  for (;;) {
    element = xml.find('<', element);
    if (element == kNone) return kNone;
    const size_t skipped = SkipNonElement(xml, element);
    if (skipped == kNone) return kNone;
    if (skipped != element) {
      element = skipped;
      continue;
    }
    if (!xml.substr(element).starts_with("<!")) break;
    if (!xml.substr(element).starts_with("<!DOCTYPE")) return kNone;
    const size_t end = TagEnd(xml, element);
    if (end == kNone || xml.substr(element, end - element).find('[') != kNone) return kNone;
    element = end;
  }
  for (const size_t index : path) {
    const size_t tagEnd = TagEnd(xml, element);
    if (tagEnd == kNone || IsEmptyElementTag(xml, tagEnd)) return kNone;
    size_t at = tagEnd;
    for (size_t count = 0;;) {
      at = xml.find('<', at);
      if (at == kNone) return kNone;
      const size_t skipped = SkipNonElement(xml, at);
      if (skipped == kNone) return kNone;
      if (skipped != at) {
        at = skipped;
        continue;
      }
      // The parent's end tag, or markup that has no place here.
      if (xml.substr(at).starts_with("</") || xml.substr(at).starts_with("<!")) return kNone;
      if (count == index) break;
      at = ElementEnd(xml, at);
      if (at == kNone) return kNone;
      ++count;
    }
    element = at;
  }
  return element;
}

Span RemovalSpan(std::string_view xml, size_t start, size_t end) {
  size_t lineStart = start;
  while (lineStart > 0 && (xml[lineStart - 1] == ' ' || xml[lineStart - 1] == '\t')) --lineStart;
  size_t lineEnd = end;
  while (lineEnd < xml.size() && (xml[lineEnd] == ' ' || xml[lineEnd] == '\t')) ++lineEnd;
  if (lineEnd < xml.size() && xml[lineEnd] == '\r') ++lineEnd;
  if (lineStart > 0 && xml[lineStart - 1] == '\n' && lineEnd < xml.size() && xml[lineEnd] == '\n')
    return {lineStart, lineEnd + 1};
  return {start, end};
}

std::string Without(std::string_view xml, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.from < b.from; });
  std::string out;
  size_t at = 0;
  for (const Span& s : spans) {
    if (s.to <= at) continue;  // inside a span already cut
    if (s.from > at) out.append(xml.substr(at, s.from - at));
    at = std::max(at, s.to);
  }
  if (at < xml.size()) out.append(xml.substr(at));
  return out;
}

}  // namespace qmx::platform::xml_bytes
