// Byte-level edits of an XML file that keep every byte they do not remove:
// where an element lies in a well-formed document's text, the span its
// removal takes, and the text without it. The XML back ends save the
// host's profile this way instead of serializing their DOM, which would
// reformat what the host wrote.
//
// Works on encodings in which every markup character is its ASCII byte
// (UTF-8, the single-byte and ANSI code pages); AsciiCompatible tells them
// apart from UTF-16 and UTF-32. Markup is only skipped, not checked, so a
// caller must know the text parsed and check that what it writes parses to
// the document it holds. Internal to the platform layer; no OS calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qmx::platform::xml_bytes {

inline constexpr size_t kNone = std::string_view::npos;

// Whether markup can be found byte by byte: no UTF-16 or UTF-32 byte order
// mark and no NUL byte (UTF-16 or UTF-32 without a mark).
bool AsciiCompatible(std::string_view xml);

// Offset just past the end of the element whose '<' is at `start`; kNone
// when the markup from there does not add up.
size_t ElementEnd(std::string_view xml, size_t start);

// Offset of the '<' of the element that `path` leads to from the root: at
// each level the index among the parent's child elements (an empty path is
// the root). kNone when there is no such element, or the document has a
// document type with an internal subset, whose entities may stand for
// elements the bytes do not show.
size_t FindElement(std::string_view xml, const std::vector<size_t>& path);

struct Span {
  size_t from = 0, to = 0;
  friend bool operator==(Span, Span) = default;
};

// What removing the element [start, end) takes out: the element, or its
// whole line when it stands alone on one (its indentation and line end too),
// so that no blank line is left behind.
Span RemovalSpan(std::string_view xml, size_t start, size_t end);

// `xml` without the spans; a span inside another counts once.
std::string Without(std::string_view xml, std::vector<Span> spans);

}  // namespace qmx::platform::xml_bytes
