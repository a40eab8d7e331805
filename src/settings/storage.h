// Where the settings live, as the settings code needs it: the host's XML
// profile, the INI-style settings file and the directory it is found in.
// The platform implements it; the defaults describe one without any
// storage (a test platform that does not care): no XML documents, every
// read its default, every write refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "settings/xml_document.h"

namespace qmx::settings {

// Between a directory and a file name. Windows takes a backslash; the Linux
// build uses a slash so the same code names a real file there.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

class Storage {
 public:
  // A new, empty XML document; null when the platform has no XML DOM.
  virtual std::unique_ptr<XmlDocument> CreateXmlDocument() { return nullptr; }
  // Whether the host's profile may be opened by its path. Windows 9x cannot
  // (the accessor then loads nothing); everywhere else it can.
  virtual bool HostProfileByPath() { return false; }
  // The integer value of `key` in `section` of an INI file, with the
  // Windows profile functions' rules; `defaultValue` when the file, the
  // section or the key is missing.
  virtual int32_t ReadProfileInt(const std::string& path, const char* section, const char* key,
                                 int32_t defaultValue) {
    (void)path, (void)section, (void)key;
    return defaultValue;
  }
  // Sets `key` in `section` of an INI file to `value`, creating the file
  // and the section on the first write; false when it could not be written.
  virtual bool WriteProfileString(const std::string& path, const char* section, const char* key,
                                  const char* value) {
    (void)path, (void)section, (void)key, (void)value;
    return false;
  }
  // The process's current directory into a buffer of `size` characters;
  // false when it does not fit or cannot be read.
  virtual bool CurrentDirectory(char* buffer, uint32_t size) = 0;

 protected:
  ~Storage() = default;
};

}  // namespace qmx::settings
