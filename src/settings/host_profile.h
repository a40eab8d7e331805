// CHostProfile: the short-lived accessor of the host's XML profile. It
// loads the file when it is created, answers reads by section and key, and
// saves the document back when it is destroyed, if a read changed it.
//
// Lives for one host call on the host's thread. It never writes back a
// profile that did not load or that it did not change (the file stays the
// host's, down to its time stamp), and never adds anything to the file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "settings/storage.h"
#include "settings/xml_document.h"

namespace qmx::settings {

// The host profile's path, set by SetProName and read by every accessor,
// all on the host's thread but for a host that calls from elsewhere.
class ProfilePath {
 public:
  void Set(std::string path) {
    std::lock_guard<std::mutex> guard(lock_);
    path_ = std::move(path);
  }
  std::string Get() {
    std::lock_guard<std::mutex> guard(lock_);
    return path_;
  }

 private:
  std::mutex lock_;  // protects path_
  std::string path_;
};

class CHostProfile {
 public:
  // Opens the profile the host named in SetProName.
  CHostProfile(Storage& storage, const std::string& profilePath);
  // Saves the profile, without the empty values that reads removed; does
  // not touch the file when no read removed any.
  ~CHostProfile();
  CHostProfile(const CHostProfile&) = delete;
  CHostProfile& operator=(const CHostProfile&) = delete;

  // The value's leading decimal integer (white space, a sign, digits up to
  // the first other character), 0 when it does not begin with one; digit
  // strings beyond the int32 range saturate. `defaultValue` when missing.
  int32_t ReadInt(const std::string& section, const std::string& key, int32_t defaultValue);
  // The value's text as the document reports it; `defaultValue` when missing.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue);
  // The value element of section/key: the first child of the root named
  // `section`, then its first child named `key`.
  XmlElement FindValue(const std::string& section, const std::string& key);

 private:
  // The value's text; none when missing. A value element with empty text
  // counts as missing and is removed from the document.
  bool ReadText(const std::string& section, const std::string& key, std::string& text);

  std::unique_ptr<XmlDocument> document_;  // null: the platform has no XML DOM
  std::string path_;
  bool loaded_ = false;   // the file parsed into a document with a root
  bool changed_ = false;  // the document no longer is what the file holds
};

}  // namespace qmx::settings
