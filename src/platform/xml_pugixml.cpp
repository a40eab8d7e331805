// The host profile's XML document on Linux, with pugixml: loads the file,
// answers the accessor's queries, and saves it back crash-safely.
//
// The profile belongs to the host, so a save must not disturb anything the
// plug-in did not remove. A document saved unchanged is its original bytes;
// one loaded as UTF-8 is saved as those bytes with only the removed
// elements cut out (xml_bytes.h). Only other encodings with an element
// removed, or a document the plug-in built itself, are serialized by
// pugixml. Never throws.
#include <pugixml.hpp>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/xml_bytes.h"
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
      pristine_ = true;
      return true;
    } catch (...) {
      return Clear();
    }
  }

  XmlElement DocumentElement() override { return ElementOf(doc_.document_element()); }

  XmlElement AppendRootElement(const std::string& name) override {
    if (doc_.document_element()) return {};
    cuttable_ = false;  // the original bytes do not hold it
    pristine_ = false;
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
    pristine_ = false;
    // The range must be found before pugixml frees the node.
    if (cuttable_) {
      try {
        cuts_.push_back(CutSpan(NodeOf(child)));
      } catch (...) {
        cuttable_ = false;
      }
      if (cuttable_ && cuts_.back().from == xml_bytes::kNone) cuttable_ = false;
    }
    return NodeOf(parent).remove_child(NodeOf(child));
  }

  bool Save(const std::string& path) override {
    try {
      // Untouched, the document is the file's own bytes in any encoding.
      if (pristine_) return ReplaceFileContents(path, original_);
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
    pristine_ = false;
    bom_ = false;
    encoding_ = pugi::encoding_utf8;
    return false;
  }

  // What removing the element cuts from the original bytes; kNone when
  // it cannot be found there.
  xml_bytes::Span CutSpan(pugi::xml_node element) const {
    constexpr xml_bytes::Span kNotFound{xml_bytes::kNone, xml_bytes::kNone};
    const std::string_view xml = original_;
    const std::string_view name = element.name();
    const ptrdiff_t nameAt = element.offset_debug();
    if (nameAt < 1 || static_cast<size_t>(nameAt) + name.size() > xml.size()) return kNotFound;
    const size_t start = static_cast<size_t>(nameAt) - 1;
    if (xml[start] != '<' || xml.substr(start + 1, name.size()) != name) return kNotFound;
    const size_t end = xml_bytes::ElementEnd(xml, start);
    if (end == xml_bytes::kNone) return kNotFound;
    return xml_bytes::RemovalSpan(xml, start, end);
  }

  // The original bytes without the removed elements; false when the result
  // would not parse back to a document, which never should happen.
  bool Cut(std::string& out) const {
    out = xml_bytes::Without(original_, cuts_);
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
  std::string original_;               // the file's bytes as loaded
  std::vector<xml_bytes::Span> cuts_;  // what the removed elements take from original_
  bool cuttable_ = false;              // original_ less cuts_ is the document
  bool pristine_ = false;              // original_ is the document: nothing removed or added
  bool bom_ = false;
  pugi::xml_encoding encoding_ = pugi::encoding_utf8;
};

}  // namespace

std::unique_ptr<settings::XmlDocument> CreatePugiXmlDocument() {
  return std::make_unique<PugiXmlDocument>();
}

}  // namespace qmx::platform
