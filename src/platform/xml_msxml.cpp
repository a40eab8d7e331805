// The host profile's XML document on Windows, on the system's COM XML DOM
// (DOMDocument created in-process): loads the file, answers the accessor's
// queries, and saves it back crash-safely through a temporary file.
//
// The profile is the host's, so it is read and written as bytes of our own:
// the DOM parses the file's bytes with white space preserved (its load of
// a file name would take the name for a URL), and a save writes those
// bytes less the removed elements (xml_bytes.h) once they are checked to
// parse to the document as it stands; only otherwise is the DOM's own
// serialization written. Names and text cross to the DOM's wide strings in
// the thread's ANSI code page; the path converts as the host's narrow file
// calls convert it (FileApiCodePage), once, and that wide name is read and
// replaced. Never initialises COM, never throws, and never writes into the
// profile file itself: a save goes through ReplaceFileContents.
#include "platform/xml_msxml.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/file_io_win32.h"
#include "platform/msxml_interfaces.h"
#include "platform/xml_bytes.h"

namespace qmx::platform {

namespace {

using msxml::DomDocument;
using msxml::DomNode;
using settings::XmlElement;

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::wstring& w)
      : b_(SysAllocStringLen(w.data(), static_cast<UINT>(w.size()))) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* out() { return &b_; }
  BSTR get() const { return b_; }
  size_t size() const { return SysStringLen(b_); }

 private:
  BSTR b_ = nullptr;
};

// Owns one reference of a COM interface.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T** out() { return &p_; }
  T* get() const { return p_; }
  void reset(T* p) {
    if (p_) p_->Release();
    p_ = p;
  }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

DomNode* NodeOf(XmlElement e) {
  return static_cast<DomNode*>(e.handle());
}

bool IsElement(DomNode* node) {
  long type = 0;
  return node && node->get_nodeType(&type) == S_OK && type == msxml::kNodeElement;
}

DomDocument* NewDomDocument() {
  void* created = nullptr;
  if (FAILED(CoCreateInstance(msxml::kClsidDomDocument, nullptr, CLSCTX_INPROC_SERVER,
                              msxml::kIidDomDocument, &created)))
    return nullptr;
  return static_cast<DomDocument*>(created);
}

// Replaces the document's content with the one `bytes` hold, white space
// between elements included. The parser finds the encoding from the byte
// order mark or the declaration, as it does in a file.
bool Parse(DomDocument* doc, std::string_view bytes) {
  Ref<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.out())) || !stream) return false;
  while (!bytes.empty()) {
    const ULONG chunk = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<ULONG>(bytes.size());
    ULONG written = 0;
    if (FAILED(stream.get()->Write(bytes.data(), chunk, &written)) || written == 0 ||
        written > chunk)
      return false;
    bytes.remove_prefix(written);
  }
  LARGE_INTEGER start{};
  if (FAILED(stream.get()->Seek(start, STREAM_SEEK_SET, nullptr))) return false;
  // Read before load returns, not in the background; white space is kept
  // only when asked for before the parse.
  doc->put_async(VARIANT_FALSE);
  doc->put_preserveWhiteSpace(VARIANT_TRUE);
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_UNKNOWN;
  source.punkVal = stream.get();  // borrowed: not cleared
  VARIANT_BOOL loaded = VARIANT_FALSE;
  return SUCCEEDED(doc->load(source, &loaded)) && loaded == VARIANT_TRUE;
}

// A text node's characters; false for any other node.
bool TextData(DomNode* node, std::wstring& data) {
  long type = 0;
  if (!node || node->get_nodeType(&type) != S_OK || type != msxml::kNodeText) return false;
  VARIANT value;
  VariantInit(&value);
  bool ok = node->get_nodeValue(&value) == S_OK && value.vt == VT_BSTR;
  if (ok) {
    try {
      data.assign(value.bstrVal ? value.bstrVal : L"", SysStringLen(value.bstrVal));
    } catch (...) {
      ok = false;
    }
  }
  VariantClear(&value);
  return ok;
}

bool SetTextData(DomNode* node, const std::wstring& data) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocStringLen(data.data(), static_cast<UINT>(data.size()));
  const bool ok = value.bstrVal && node->put_nodeValue(value) == S_OK;
  VariantClear(&value);
  return ok;
}

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// After the removal of an element that stood alone on its line: takes its
// indentation from the text before it and its line end from the text after
// it, as the cut of its bytes does (xml_bytes::RemovalSpan), so that no
// blank line is left either way. The two texts become one node, as a parse
// of the cut bytes makes them, so the next removal finds its line the same.
void TrimLine(DomNode* parent, DomNode* previous, DomNode* next) {
  std::wstring before, after;
  if (!TextData(previous, before) || !TextData(next, after)) return;
  size_t indent = before.size();
  while (indent > 0 && IsBlank(before[indent - 1])) --indent;
  size_t lineEnd = 0;
  while (lineEnd < after.size() && IsBlank(after[lineEnd])) ++lineEnd;
  if (lineEnd < after.size() && after[lineEnd] == L'\r') ++lineEnd;
  if (indent == 0 || before[indent - 1] != L'\n' || lineEnd >= after.size() ||
      after[lineEnd] != L'\n')
    return;
  try {
    before.resize(indent);
    before.append(after, lineEnd + 1);
  } catch (...) {
    return;
  }
  if (!SetTextData(previous, before)) return;
  Ref<DomNode> removed;
  if (parent->removeChild(next, removed.out()) != S_OK) SetTextData(next, std::wstring());
}

// The element's place below the root: at each level, its index among its
// parent's child elements. False when the DOM does not tell.
bool IndexPath(DomNode* element, std::vector<size_t>& path) {
  path.clear();
  element->AddRef();
  Ref<DomNode> node(element);
  try {
    for (;;) {
      Ref<DomNode> parent;
      if (node.get()->get_parentNode(parent.out()) != S_OK || !parent) return false;
      if (!IsElement(parent.get())) break;  // the document's own node: `node` is the root
      size_t index = 0;
      Ref<DomNode> sibling;
      if (FAILED(node.get()->get_previousSibling(sibling.out()))) return false;
      while (sibling) {
        if (IsElement(sibling.get())) ++index;
        Ref<DomNode> before;
        if (FAILED(sibling.get()->get_previousSibling(before.out()))) return false;
        sibling.reset(before.release());
      }
      path.push_back(index);
      node.reset(parent.release());
    }
  } catch (...) {
    return false;
  }
  std::reverse(path.begin(), path.end());
  return true;
}

class MsxmlDocument final : public settings::XmlDocument {
 public:
  explicit MsxmlDocument(DomDocument* doc) : doc_(doc), codePage_(ThreadAnsiCodePage()) {}
  ~MsxmlDocument() override {
    ReleaseNodes();
    doc_->Release();
  }
  MsxmlDocument(const MsxmlDocument&) = delete;
  MsxmlDocument& operator=(const MsxmlDocument&) = delete;

  bool Load(const std::string& path) override {
    ReleaseNodes();
    bytes_.clear();
    bool ok = false;
    const std::wstring* wide = WidePath(path);
    if (!path.empty() && wide && ReadWholeFile(*wide, bytes_) == FileRead::kRead)
      ok = Parse(doc_, bytes_) && HasRoot();
    if (!ok) {
      Clear();
      bytes_.clear();
      bytesAre_ = Bytes::kStale;
      utf16_ = Utf16::kNo;
      return false;
    }
    bytesAre_ = Bytes::kTheDocument;
    asciiCompatible_ = xml_bytes::AsciiCompatible(bytes_);
    const std::string_view b = bytes_;
    utf16_ = b.starts_with("\xFF\xFE")   ? Utf16::kLittleEndian
             : b.starts_with("\xFE\xFF") ? Utf16::kBigEndian
                                         : Utf16::kNo;
    return true;
  }

  XmlElement DocumentElement() override {
    Ref<DomNode> root;
    if (doc_->get_documentElement(root.out()) != S_OK) return {};
    return Track(root.release());
  }

  XmlElement AppendRootElement(const std::string& name) override {
    if (HasRoot()) return {};
    bytesAre_ = Bytes::kStale;
    std::wstring wide;
    if (!ToWide(name, codePage_, wide)) return {};
    const Bstr tag(wide);
    Ref<DomNode> element;
    if (!tag.get() || doc_->createElement(tag.get(), element.out()) != S_OK || !element) return {};
    Ref<DomNode> appended;
    if (doc_->appendChild(element.get(), appended.out()) != S_OK) return {};
    return Track(appended.release());
  }

  XmlElement SelectChild(XmlElement parent, const std::string& name) override {
    if (!parent) return {};
    std::wstring wide;
    if (!ToWide(name, codePage_, wide)) return {};
    // Walks the children rather than asking a query language, so any name
    // means exactly that element name.
    Ref<DomNode> child;
    if (NodeOf(parent)->get_firstChild(child.out()) != S_OK) return {};
    while (child) {
      if (IsElement(child.get())) {
        Bstr nodeName;
        if (child.get()->get_nodeName(nodeName.out()) == S_OK && nodeName.size() == wide.size() &&
            (wide.empty() || wmemcmp(nodeName.get(), wide.data(), wide.size()) == 0))
          return Track(child.release());
      }
      Ref<DomNode> next;
      if (child.get()->get_nextSibling(next.out()) != S_OK) return {};
      child.reset(next.release());
    }
    return {};
  }

  std::string Text(XmlElement element) override {
    if (!element) return {};
    Bstr text;
    if (NodeOf(element)->get_text(text.out()) != S_OK || !text.get()) return {};
    std::string narrow;
    if (!ToNarrow(text.get(), text.size(), codePage_, narrow)) return {};
    // The DOM keeps the white space it was asked to preserve.
    size_t first = 0, last = narrow.size();
    while (first < last && IsXmlSpace(narrow[first])) ++first;
    while (last > first && IsXmlSpace(narrow[last - 1])) --last;
    return narrow.substr(first, last - first);
  }

  XmlElement Parent(XmlElement element) override {
    if (!element) return {};
    Ref<DomNode> parent;
    if (NodeOf(element)->get_parentNode(parent.out()) != S_OK || !IsElement(parent.get()))
      return {};
    return Track(parent.release());
  }

  bool RemoveChild(XmlElement parent, XmlElement child) override {
    if (!parent || !child) return false;
    DomNode* const node = NodeOf(child);
    // Where the element lies in the bytes, found while it is in the tree.
    size_t start = xml_bytes::kNone;
    xml_bytes::Span span;
    if (bytesAre_ != Bytes::kStale && asciiCompatible_) {
      std::vector<size_t> path;
      if (IndexPath(node, path)) start = xml_bytes::FindElement(bytes_, path);
      const size_t end = start == xml_bytes::kNone ? start : xml_bytes::ElementEnd(bytes_, start);
      if (end != xml_bytes::kNone)
        span = xml_bytes::RemovalSpan(bytes_, start, end);
      else
        start = xml_bytes::kNone;
    }
    Ref<DomNode> previous, next;
    node->get_previousSibling(previous.out());
    node->get_nextSibling(next.out());
    Ref<DomNode> removed;
    // The DOM itself refuses a node that is not a child of `parent`.
    if (NodeOf(parent)->removeChild(node, removed.out()) != S_OK) return false;
    bytesAre_ = Bytes::kStale;
    if (start != xml_bytes::kNone) {
      try {
        bytes_ = xml_bytes::Without(bytes_, {span});
        bytesAre_ = Bytes::kCut;
      } catch (...) {
      }
    }
    // Its line goes from the tree too where its bytes went with their
    // line, or where the tree is all there is to save.
    if (bytesAre_ == Bytes::kStale || span.from != start)
      TrimLine(NodeOf(parent), previous.get(), next.get());
    return true;
  }

  bool Save(const std::string& path) override {
    const std::wstring* wide = WidePath(path);
    if (path.empty() || !wide) return false;
    if (bytesAre_ == Bytes::kTheDocument || (bytesAre_ == Bytes::kCut && BytesHoldTheDocument()))
      return ReplaceFileContents(*wide, bytes_);
    // The DOM's own save writes UTF-8 unless a declaration names another
    // encoding; a UTF-16 file stays UTF-16, as its text.
    if (utf16_ != Utf16::kNo) {
      Bstr xml;
      std::string bytes;
      if (doc_->get_xml(xml.out()) != S_OK || !xml.get() || !Utf16Bytes(xml, bytes)) return false;
      return ReplaceFileContents(*wide, bytes);
    }
    Ref<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.out())) || !stream) return false;
    VARIANT destination;
    VariantInit(&destination);
    destination.vt = VT_UNKNOWN;
    destination.punkVal = stream.get();  // borrowed: not cleared
    std::string bytes;
    if (doc_->save(destination) != S_OK || !ReadAll(stream.get(), bytes)) return false;
    return ReplaceFileContents(*wide, bytes);
  }

 private:
  // What bytes_ are: the file as loaded, that file less the removed
  // elements (to be checked before it is written), or nothing to write.
  enum class Bytes { kTheDocument, kCut, kStale };
  // The byte order of a file that came in UTF-16 with its mark.
  enum class Utf16 { kNo, kLittleEndian, kBigEndian };

  // `text` with the file's byte order mark, in its byte order.
  bool Utf16Bytes(const Bstr& text, std::string& bytes) const {
    const bool big = utf16_ == Utf16::kBigEndian;
    try {
      bytes = big ? "\xFE\xFF" : "\xFF\xFE";
      bytes.reserve(2 + 2 * text.size());
      for (size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<uint16_t>(text.get()[i]);
        const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        bytes += big ? high : low;
        bytes += big ? low : high;
      }
    } catch (...) {
      return false;
    }
    return true;
  }

  // The wide name of `path`, converted when first seen, so that a save to
  // the path loaded from names that file even if the file functions' code
  // page has changed in between. Null when it does not convert.
  const std::wstring* WidePath(const std::string& path) {
    if (!widePathValid_ || path != narrowPath_) {
      widePathValid_ = false;
      try {
        narrowPath_ = path;
      } catch (...) {
        return nullptr;
      }
      if (!ToWide(path, FileApiCodePage(), widePath_)) return nullptr;
      widePathValid_ = true;
    }
    return &widePath_;
  }

  // Whether the cut bytes parse to the document as it now stands: the
  // cut found the elements by their place, and an entity, a character
  // reference or a parser's rule may make bytes and tree differ.
  bool BytesHoldTheDocument() {
    Ref<DomDocument> check(NewDomDocument());
    if (!check || !Parse(check.get(), bytes_)) return false;
    Bstr ours, theirs;
    if (doc_->get_xml(ours.out()) != S_OK || check.get()->get_xml(theirs.out()) != S_OK ||
        !ours.get() || !theirs.get())
      return false;
    return ours.size() == theirs.size() && wmemcmp(ours.get(), theirs.get(), ours.size()) == 0;
  }

  bool HasRoot() {
    Ref<DomNode> root;
    return doc_->get_documentElement(root.out()) == S_OK && root;
  }

  // Leaves the document without any node, as after a failed load.
  void Clear() {
    for (;;) {
      Ref<DomNode> child;
      if (doc_->get_firstChild(child.out()) != S_OK || !child) return;
      Ref<DomNode> removed;
      if (doc_->removeChild(child.get(), removed.out()) != S_OK) return;
    }
  }

  // Hands out a node the document keeps a reference on until the next
  // load or its destruction, so an XmlElement stays valid that long.
  XmlElement Track(DomNode* node) {
    if (!node) return {};
    try {
      nodes_.push_back(node);
    } catch (...) {
      node->Release();
      return {};
    }
    return XmlElement(node);
  }

  void ReleaseNodes() {
    for (DomNode* n : nodes_) n->Release();
    nodes_.clear();
  }

  static bool ReadAll(IStream* stream, std::string& bytes) {
    LARGE_INTEGER start{};
    if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return false;
    try {
      char chunk[16384];
      for (;;) {
        ULONG n = 0;
        const HRESULT hr = stream->Read(chunk, sizeof chunk, &n);
        if (FAILED(hr)) return false;
        bytes.append(chunk, n);
        if (n == 0 || hr == S_FALSE) return true;
      }
    } catch (...) {
      return false;
    }
  }

  DomDocument* doc_;
  UINT codePage_;
  std::string narrowPath_;
  std::wstring widePath_;
  bool widePathValid_ = false;
  std::vector<DomNode*> nodes_;  // one reference each, see Track
  std::string bytes_;            // see Bytes
  Bytes bytesAre_ = Bytes::kStale;
  bool asciiCompatible_ = false;  // markup can be found in bytes_ byte by byte
  Utf16 utf16_ = Utf16::kNo;
};

}  // namespace

unsigned ThreadAnsiCodePage() {
  if ((GetVersion() & 0x80000000u) == 0) return CP_THREAD_ACP;
  // Windows 9x cannot name the thread's code page: take the thread
  // locale's default ANSI code page, else the system's.
  char digits[8] = {};
  if (GetLocaleInfoA(GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE, digits, sizeof digits) > 0) {
    const unsigned cp = static_cast<unsigned>(std::strtoul(digits, nullptr, 10));
    if (cp != 0) return cp;
  }
  return CP_ACP;
}

bool ToWide(const std::string& text, unsigned codePage, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  const int length = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
  if (n <= 0) return false;
  try {
    wide.resize(static_cast<size_t>(n));
  } catch (...) {
    return false;
  }
  if (MultiByteToWideChar(codePage, 0, text.data(), length, wide.data(), n) != n) {
    wide.clear();
    return false;
  }
  return true;
}

bool ToNarrow(const wchar_t* text, size_t length, unsigned codePage, std::string& narrow) {
  narrow.clear();
  if (length == 0) return true;
  if (!text || length > static_cast<size_t>(INT_MAX)) return false;
  const int wideLength = static_cast<int>(length);
  const int n = WideCharToMultiByte(codePage, 0, text, wideLength, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  try {
    narrow.resize(static_cast<size_t>(n));
  } catch (...) {
    return false;
  }
  if (WideCharToMultiByte(codePage, 0, text, wideLength, narrow.data(), n, nullptr, nullptr) != n) {
    narrow.clear();
    return false;
  }
  return true;
}

std::unique_ptr<settings::XmlDocument> CreateMsxmlDocument() {
  DomDocument* const doc = NewDomDocument();
  if (!doc) return nullptr;
  try {
    return std::make_unique<MsxmlDocument>(doc);
  } catch (...) {
    doc->Release();
    return nullptr;
  }
}

}  // namespace qmx::platform
