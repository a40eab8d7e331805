// The few XML DOM operations the host-profile accessor needs, as an
// interface of our own so each build can put its platform's XML library
// behind it (a library on Linux, the system's COM DOM on Windows).
//
// Owns nothing but the declarations: no library type may appear here, and
// no implementation may report a failure by throwing.
#pragma once

#include <string>

namespace qmx::settings {

// Names one element of one document; default-constructed it names none.
// Valid until that element is removed or the document is destroyed.
class XmlElement {
 public:
  XmlElement() = default;
  explicit XmlElement(void* handle) : handle_(handle) {}
  explicit operator bool() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }
  friend bool operator==(XmlElement a, XmlElement b) { return a.handle_ == b.handle_; }

 private:
  void* handle_ = nullptr;
};

class XmlDocument {
 public:
  virtual ~XmlDocument() = default;

  // Replaces the document with the file's content. False, leaving the
  // document empty, when the file is missing, unreadable or not
  // well-formed, or holds no element.
  virtual bool Load(const std::string& path) = 0;
  // The root element; none while the document is empty.
  virtual XmlElement DocumentElement() = 0;
  // Creates an element and appends it to the empty document as its root;
  // none when the document already has a root.
  virtual XmlElement AppendRootElement(const std::string& name) = 0;
  // The first child element of `parent` with exactly this name.
  virtual XmlElement SelectChild(XmlElement parent, const std::string& name) = 0;
  // The element's character data and that of its descendants, joined, with
  // white space at both ends removed (the Windows DOM's default handling).
  virtual std::string Text(XmlElement element) = 0;
  virtual XmlElement Parent(XmlElement element) = 0;
  // Removes `child` with its subtree; false when it is not a child of
  // `parent`. Handles to the removed elements become invalid.
  virtual bool RemoveChild(XmlElement parent, XmlElement child) = 0;
  // Writes the document to the file such that a failure or a crash midway
  // leaves the previous file whole. False when it could not be written.
  virtual bool Save(const std::string& path) = 0;
};

}  // namespace qmx::settings
