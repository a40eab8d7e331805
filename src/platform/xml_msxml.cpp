// The host profile's XML document on Windows, on the system's COM XML DOM
// (DOMDocument created in-process): loads the file, answers the accessor's
// queries, and saves it back crash-safely through a temporary file.
//
// Every narrow string crosses to the DOM's wide strings in the thread's
// ANSI code page; the path is converted once, and the DOM's load and the
// save's file functions all take that wide name, so both reach the same
// file. Never initialises COM, never throws, and never writes into the
// profile file itself: a save goes to memory, then through
// ReplaceFileContents.
#include "platform/xml_msxml.h"

#include <windows.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/file_io_win32.h"
#include "platform/msxml_interfaces.h"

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
    bool ok = false;
    const std::wstring* wide = WidePath(path);
    if (!path.empty() && wide) {
      // The file is read before load returns, not in the background.
      doc_->put_async(VARIANT_FALSE);
      VARIANT source;
      VariantInit(&source);
      source.vt = VT_BSTR;
      source.bstrVal = SysAllocStringLen(wide->data(), static_cast<UINT>(wide->size()));
      VARIANT_BOOL loaded = VARIANT_FALSE;
      if (source.bstrVal && SUCCEEDED(doc_->load(source, &loaded))) ok = loaded == VARIANT_TRUE;
      VariantClear(&source);
    }
    if (ok) ok = HasRoot();
    if (!ok) Clear();
    return ok;
  }

  XmlElement DocumentElement() override {
    Ref<DomNode> root;
    if (doc_->get_documentElement(root.out()) != S_OK) return {};
    return Track(root.release());
  }

  XmlElement AppendRootElement(const std::string& name) override {
    if (HasRoot()) return {};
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
    // The DOM trims already; trimming again keeps the contract whatever
    // its white-space setting is.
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
    Ref<DomNode> removed;
    // The DOM itself refuses a node that is not a child of `parent`.
    return NodeOf(parent)->removeChild(NodeOf(child), removed.out()) == S_OK;
  }

  bool Save(const std::string& path) override {
    const std::wstring* wide = WidePath(path);
    if (path.empty() || !wide) return false;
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
  // The wide name of `path`, converted when first seen, so that a save to
  // the path loaded from names that file even if the thread's code page
  // has changed in between. Null when it does not convert.
  const std::wstring* WidePath(const std::string& path) {
    if (!widePathValid_ || path != narrowPath_) {
      widePathValid_ = false;
      try {
        narrowPath_ = path;
      } catch (...) {
        return nullptr;
      }
      if (!ToWide(path, codePage_, widePath_)) return nullptr;
      widePathValid_ = true;
    }
    return &widePath_;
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
  void* created = nullptr;
  if (FAILED(CoCreateInstance(msxml::kClsidDomDocument, nullptr, CLSCTX_INPROC_SERVER,
                              msxml::kIidDomDocument, &created)) ||
      !created)
    return nullptr;
  auto* doc = static_cast<DomDocument*>(created);
  try {
    return std::make_unique<MsxmlDocument>(doc);
  } catch (...) {
    doc->Release();
    return nullptr;
  }
}

}  // namespace qmx::platform
