// The host-profile accessor over the XML document the storage gives.
//
// Reads never create anything; the only change a read makes is dropping a
// value element whose text is empty. Nothing here may throw out of a host
// call or write a profile that did not load or was not changed.
#include "settings/host_profile.h"

#include <algorithm>
#include <limits>

namespace qmx::settings {

namespace {

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Saturates rather than overflowing: the value is at most INT32_MAX or
// INT32_MIN however many digits follow.
int32_t LeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    n = std::min(kLimit, n * 10 + (text[i] - '0'));
  if (negative) return static_cast<int32_t>(-n);
  return static_cast<int32_t>(std::min<int64_t>(n, kLimit - 1));
}

}  // namespace

CHostProfile::CHostProfile(Storage& storage, const std::string& profilePath) {
  if (storage.HostProfileByPath()) path_ = profilePath;
  document_ = storage.CreateXmlDocument();
  if (!document_) return;
  loaded_ = document_->Load(path_) && document_->DocumentElement();
  if (!document_->DocumentElement()) document_->AppendRootElement("profile");
}

CHostProfile::~CHostProfile() {
  // A document that did not load is not written back: it would replace a
  // missing or unreadable profile with an empty "profile" element. One that
  // is unchanged is not either: the host may have written the file since,
  // and a rewrite would change its time stamp for nothing. A failed save
  // leaves the file as it was and is not reported.
  if (document_ && loaded_ && changed_) document_->Save(path_);
}

XmlElement CHostProfile::FindValue(const std::string& section, const std::string& key) {
  if (!document_) return {};
  const XmlElement sectionElement = document_->SelectChild(document_->DocumentElement(), section);
  if (!sectionElement) return {};
  return document_->SelectChild(sectionElement, key);
}

bool CHostProfile::ReadText(const std::string& section, const std::string& key, std::string& text) {
  const XmlElement value = FindValue(section, key);
  if (!value) return false;
  text = document_->Text(value);
  if (!text.empty()) return true;
  if (const XmlElement parent = document_->Parent(value))
    changed_ = document_->RemoveChild(parent, value) || changed_;
  return false;
}

int32_t CHostProfile::ReadInt(const std::string& section, const std::string& key,
                              int32_t defaultValue) {
  std::string text;
  return ReadText(section, key, text) ? LeadingInt(text) : defaultValue;
}

std::string CHostProfile::ReadString(const std::string& section, const std::string& key,
                                     const std::string& defaultValue) {
  std::string text;
  return ReadText(section, key, text) ? text : defaultValue;
}

}  // namespace qmx::settings
