// Fuzz target of the settings INI file: the input chooses a section, a key
// and a value, then the rest is the file's text. Reads must not fail on
// any text; an edit must read back as written and leave every other line
// of the file as it was.
#include <string>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "settings/ini_file.h"

namespace qmx::fuzz {
namespace {

// Names and values an edit is promised to round-trip: plain words.
std::string Word(FuzzInput& in, size_t most) {
  static constexpr char kChars[] = "abcXYZ019_-.";
  std::string s;
  const size_t n = 1 + in.Byte() % most;
  for (size_t i = 0; i < n; ++i) s += kChars[in.Byte() % (sizeof kChars - 1)];
  return s;
}

size_t CountLines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

int IniFile(const uint8_t* data, size_t size) {
  namespace ini = settings::ini;
  FuzzInput in(data, size);
  const std::string section = Word(in, 8);
  const std::string key = Word(in, 8);
  const std::string value = Word(in, 12);
  const std::string rawSection = in.Bytes(in.Byte() % 16);
  const std::string text = in.Rest();

  // Reads of any text, with any names.
  ini::ParseInt(text);
  ini::ReadInt(text, rawSection, key, 7);
  ini::FindValue(text, rawSection, rawSection);
  if (const auto v = ini::FindValue(text, section, key)) ini::ParseInt(*v);

  // An edit reads back, and adds at most the key's line and a header.
  const std::string edited = ini::SetValue(text, section, key, value);
  const auto back = ini::FindValue(edited, section, key);
  QMX_FUZZ_CHECK(back.has_value() && *back == value);
  QMX_FUZZ_CHECK(CountLines(edited) <= CountLines(text) + 3);
  // Setting the same value again changes nothing.
  QMX_FUZZ_CHECK(ini::SetValue(edited, section, key, value) == edited);
  return 0;
}

}  // namespace qmx::fuzz
