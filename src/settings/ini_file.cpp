// INI-file reading and in-place editing with the Windows profile functions'
// rules. Lines may end in CRLF or LF; a UTF-8 byte-order mark is kept.
//
// Must stay free of I/O and must never rewrite a line it was not asked to.
#include "settings/ini_file.h"

#include <vector>

namespace qmx::settings::ini {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct Line {
  size_t begin;  // first character
  size_t end;    // past the last character, before the line terminator
  size_t next;   // start of the following line
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t at = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end > at && text[end - 1] == '\r') --end;
    lines.push_back({at, end, next});
    at = next;
  }
  return lines;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// "[name]" with optional blanks; a missing ']' takes the rest of the line.
bool SectionHeader(std::string_view line, std::string_view& name) {
  line = Trim(line);
  if (!line.starts_with('[')) return false;
  line.remove_prefix(1);
  name = Trim(line.substr(0, line.find(']')));
  return true;
}

// "key = value"; the position of '=' lets an edit keep the key as written.
bool KeyLine(std::string_view line, std::string_view& key, size_t& equals) {
  std::string_view ignored;
  if (SectionHeader(line, ignored)) return false;
  equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  key = Trim(line.substr(0, equals));
  return true;
}

struct Found {
  bool section = false;
  size_t header = 0;       // line index of the section's header
  size_t lastContent = 0;  // line index of its last non-blank line
  bool key = false;
  size_t keyLine = 0;
  size_t equals = 0;  // offset of '=' within the key's line
};

Found Locate(std::string_view text, const std::vector<Line>& lines, std::string_view section,
             std::string_view key) {
  Found f;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    std::string_view name;
    if (SectionHeader(line, name)) {
      if (f.section) break;  // only the first section of that name counts
      if (SameName(name, section)) f = {true, i, i};
      continue;
    }
    if (!f.section) continue;
    if (!Trim(line).empty()) f.lastContent = i;
    size_t equals = 0;
    if (KeyLine(line, name, equals) && SameName(name, key)) {
      f.key = true;
      f.keyLine = i;
      f.equals = equals;
      break;
    }
  }
  return f;
}

// What ends a last line that has no '\n': a CR already there (which the
// reads take for the start of a CRLF) gets its LF, so that neither the new
// line nor the CR joins that line.
std::string_view EndOfLastLine(std::string_view text, std::string_view eol) {
  return text.ends_with('\r') ? "\n" : eol;
}

std::string_view LineEnding(std::string_view text) {
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  if (text.find('\n') != std::string_view::npos) return "\n";
  return "\r\n";
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

int32_t ParseInt(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  uint32_t base = 10;
  if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  uint32_t n = 0;
  for (; i < v.size(); ++i) {
    const auto d = static_cast<uint32_t>(DigitValue(v[i]));
    if (d >= base) break;
    n = n * base + d;
  }
  if (negative) n = 0u - n;
  return static_cast<int32_t>(n);  // modular since C++20
}

std::optional<std::string> FindValue(std::string_view text, std::string_view section,
                                     std::string_view key) {
  const std::vector<Line> lines = SplitLines(text);
  const Found f = Locate(text, lines, section, key);
  if (!f.key) return std::nullopt;
  const Line& l = lines[f.keyLine];
  std::string_view value =
      Trim(text.substr(l.begin + f.equals + 1, l.end - l.begin - f.equals - 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

int32_t ReadInt(std::string_view text, std::string_view section, std::string_view key,
                int32_t defaultValue) {
  const std::optional<std::string> value = FindValue(text, section, key);
  return value && !value->empty() ? ParseInt(*value) : defaultValue;
}

std::string SetValue(std::string_view text, std::string_view section, std::string_view key,
                     std::string_view value) {
  const std::vector<Line> lines = SplitLines(text);
  const Found f = Locate(text, lines, section, key);
  const std::string_view eol = LineEnding(text);
  std::string out;
  out.reserve(text.size() + section.size() + key.size() + value.size() + 8);

  if (f.key) {
    const Line& l = lines[f.keyLine];
    out.append(text.substr(0, l.begin + f.equals + 1));
    out.append(value);
    out.append(text.substr(l.end));
    return out;
  }
  const std::string entry = std::string(key) + "=" + std::string(value) + std::string(eol);
  if (f.section) {
    const Line& l = lines[f.lastContent];
    out.append(text.substr(0, l.next));
    if (l.next == text.size() && text.back() != '\n') out.append(EndOfLastLine(text, eol));
    out.append(entry);
    out.append(text.substr(l.next));
    return out;
  }
  out.append(text);
  if (!out.empty() && out.back() != '\n' && out != kUtf8Bom) out.append(EndOfLastLine(text, eol));
  out.append("[").append(section).append("]").append(eol).append(entry);
  return out;
}

}  // namespace qmx::settings::ini
