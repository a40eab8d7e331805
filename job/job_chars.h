// Character classes of job text, ASCII only whatever the locale: the job
// readers must not read a letter of another code page as a G-code word.
#pragma once

namespace qmx::tool {

inline bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
inline char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace qmx::tool
