// The host profile's XML document on Linux, with pugixml: loads the file,
// answers the accessor's queries, and saves it back crash-safely.
//
// The profile belongs to the host, so a save must not disturb anything the
// plug-in did not remove. A document loaded as UTF-8 is therefore saved as
// its original bytes with only the removed elements cut out; only other
// encodings, or a document the plug-in built itself, are serialized by
// pugixml. Never throws.
#include <pugixml.hpp>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/xml_pugixml.h"

namespace qmx::platform {

namespace {

using settings::XmlElement;

// Everything the file holds becomes a node, white space between elements
// included, so a serialized save loses as little as pugixml allows.
constexpr unsigned kParseFlags = pugi::parse_full | pugi::parse_ws_pcdata;

pugi::xml_node NodeOf(XmlElement e) {
  return pugi::xml_node(static_cast<pugi::xml_node_struct*>(e.handle()));
}
XmlElement ElementOf(pugi::xml_node n) {
  return n.type() == pugi::node_element ? XmlElement(n.internal_object()) : XmlElement();
}

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool StartsWithBom(std::string_view b) {
  return b.starts_with("\xEF\xBB\xBF") || b.starts_with("\xFE\xFF") || b.starts_with("\xFF\xFE") ||
         b.starts_with(std::string_view("\0\0\xFE\xFF", 4));
}

// Offset just past the end of the element whose '<' is at `start`, found by
// skipping markup of a document that already parsed; npos if it does not
// add up, and the caller then serializes instead of cutting.
size_t ElementEnd(std::string_view xml, size_t start) {
  constexpr auto npos = std::string_view::npos;
  int depth = 0;
  size_t i = start;
  for (;;) {
    i = xml.find('<', i);
    if (i == npos) return npos;
    const std::string_view rest = xml.substr(i);
    const auto skipPast = [&](std::string_view open, std::string_view close) {
      const size_t end = xml.find(close, i + open.size());
      return end == npos ? npos : end + close.size();
    };
    if (rest.starts_with("<!--")) {
      if ((i = skipPast("<!--", "-->")) == npos) return npos;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if ((i = skipPast("<![CDATA[", "]]>")) == npos) return npos;
      continue;
    }
    if (rest.starts_with("<?")) {
      if ((i = skipPast("<?", "?>")) == npos) return npos;
      continue;
    }
    if (rest.starts_with("<!")) return npos;  // no declarations inside an element
    const bool closing = rest.starts_with("</");
    char quote = 0;
    size_t j = i + 1;
    for (; j < xml.size(); ++j) {
      const char c = xml[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (j >= xml.size()) return npos;
    const bool empty = !closing && xml[j - 1] == '/';
    i = j + 1;
    if (closing) {
      if (--depth <= 0) return depth == 0 ? i : npos;
    } else if (!empty) {
      ++depth;
    } else if (depth == 0) {
      return i;
    }
  }
}

class PugiXmlDocument final : public settings::XmlDocument {
 public:
  bool Load(const std::string& path) override {
    Clear();
    try {
      if (ReadWholeFile(path, original_) != FileRead::kRead) return Clear();
      const pugi::xml_parse_result r =
          doc_.load_buffer(original_.data(), original_.size(), kParseFlags, pugi::encoding_auto);
      if (!r || !doc_.document_element()) return Clear();
      encoding_ = r.encoding;
      bom_ = StartsWithBom(original_);
      // Offsets into the original bytes hold only when pugixml kept them.
      cuttable_ = r.encoding == pugi::encoding_utf8;
      return true;
    } catch (...) {
      return Clear();
    }
  }

  XmlElement DocumentElement() override { return ElementOf(doc_.document_element()); }

  XmlElement AppendRootElement(const std::string& name) override {
    if (doc_.document_element()) return {};
    cuttable_ = false;  // the original bytes do not hold it
    return ElementOf(doc_.append_child(name.c_str()));
  }

  XmlElement SelectChild(XmlElement parent, const std::string& name) override {
    if (!parent) return {};
    // Processing instructions have names too; only elements count.
    for (pugi::xml_node n = NodeOf(parent).child(name.c_str()); n; n = n.next_sibling(name.c_str()))
      if (n.type() == pugi::node_element) return ElementOf(n);
    return {};
  }

  std::string Text(XmlElement element) override {
    std::string text;
    if (!element) return text;
    try {
      const pugi::xml_node root = NodeOf(element);
      for (pugi::xml_node n = root.first_child(); n;) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
        // Depth-first walk of the element's subtree.
        if (n.first_child()) {
          n = n.first_child();
          continue;
        }
        while (n != root && !n.next_sibling()) n = n.parent();
        if (n == root) break;
        n = n.next_sibling();
      }
    } catch (...) {
      return {};
    }
    const auto first = std::find_if_not(text.begin(), text.end(), IsXmlSpace);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsXmlSpace).base();
    return first < last ? std::string(first, last) : std::string();
  }

  XmlElement Parent(XmlElement element) override {
    if (!element) return {};
    return ElementOf(NodeOf(element).parent());
  }

  bool RemoveChild(XmlElement parent, XmlElement child) override {
    if (!parent || !child || NodeOf(child).parent() != NodeOf(parent)) return false;
    // The range must be found before pugixml frees the node.
    if (cuttable_) {
      try {
        cuts_.push_back(CutRange(NodeOf(child)));
      } catch (...) {
        cuttable_ = false;
      }
      if (cuttable_ && cuts_.back().first == std::string_view::npos) cuttable_ = false;
    }
    return NodeOf(parent).remove_child(NodeOf(child));
  }

  bool Save(const std::string& path) override {
    try {
      std::string bytes;
      if (!(cuttable_ && Cut(bytes))) bytes = Serialized();
      return ReplaceFileContents(path, bytes);
    } catch (...) {
      return false;
    }
  }

 private:
  // Always false, so Load can return through it.
  bool Clear() {
    doc_.reset();
    original_.clear();
    cuts_.clear();
    cuttable_ = false;
    bom_ = false;
    encoding_ = pugi::encoding_utf8;
    return false;
  }

  // The bytes of an element, widened to its whole line when the element is
  // alone on it, so removing a value leaves no blank line behind.
  std::pair<size_t, size_t> CutRange(pugi::xml_node element) const {
    constexpr auto npos = std::string_view::npos;
    const std::string_view xml = original_;
    const std::string_view name = element.name();
    const ptrdiff_t nameAt = element.offset_debug();
    if (nameAt < 1 || static_cast<size_t>(nameAt) + name.size() > xml.size()) return {npos, npos};
    const size_t start = static_cast<size_t>(nameAt) - 1;
    if (xml[start] != '<' || xml.substr(start + 1, name.size()) != name) return {npos, npos};
    const size_t end = ElementEnd(xml, start);
    if (end == npos) return {npos, npos};

    size_t lineStart = start;
    while (lineStart > 0 && (xml[lineStart - 1] == ' ' || xml[lineStart - 1] == '\t')) --lineStart;
    size_t lineEnd = end;
    while (lineEnd < xml.size() && (xml[lineEnd] == ' ' || xml[lineEnd] == '\t')) ++lineEnd;
    if (lineEnd < xml.size() && xml[lineEnd] == '\r') ++lineEnd;
    if (lineStart > 0 && xml[lineStart - 1] == '\n' && lineEnd < xml.size() && xml[lineEnd] == '\n')
      return {lineStart, lineEnd + 1};
    return {start, end};
  }

  // The original bytes without the removed ranges; false when the result
  // would not parse back to a document, which never should happen.
  bool Cut(std::string& out) const {
    std::vector<std::pair<size_t, size_t>> cuts = cuts_;
    std::sort(cuts.begin(), cuts.end());
    size_t at = 0;
    for (const auto& [from, to] : cuts) {
      if (to <= at) continue;  // inside a range already cut
      if (from > at) out.append(original_, at, from - at);
      at = std::max(at, to);
    }
    out.append(original_, at, std::string::npos);
    pugi::xml_document check;
    return check.load_buffer(out.data(), out.size(), kParseFlags, pugi::encoding_auto) &&
           check.document_element();
  }

  std::string Serialized() const {
    struct Writer final : pugi::xml_writer {
      std::string bytes;
      void write(const void* data, size_t size) override {
        bytes.append(static_cast<const char*>(data), size);
      }
    } writer;
    // No indentation of our own and no declaration the file did not have.
    unsigned flags = pugi::format_raw | pugi::format_no_declaration;
    if (bom_) flags |= pugi::format_write_bom;
    doc_.save(writer, "", flags, encoding_);
    return std::move(writer.bytes);
  }

  pugi::xml_document doc_;
  std::string original_;                         // the file's bytes as loaded
  std::vector<std::pair<size_t, size_t>> cuts_;  // byte ranges of removed elements
  bool cuttable_ = false;                        // original_ plus cuts_ is the document
  bool bom_ = false;
  pugi::xml_encoding encoding_ = pugi::encoding_utf8;
};

}  // namespace

std::unique_ptr<settings::XmlDocument> CreatePugiXmlDocument() {
  return std::make_unique<PugiXmlDocument>();
}

}  // namespace qmx::platform
