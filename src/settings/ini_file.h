// The INI-file rules of the Windows profile functions, as pure functions on
// a file's text, so the Linux platform reads and writes the plug-in's
// settings file exactly as the Windows build does.
//
// No I/O here: the platform reads and writes the bytes. An edit changes
// only the line of the key it sets (or adds lines); every other byte of the
// file stays as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmx::settings::ini {

// GetPrivateProfileInt's conversion: leading white space, one optional sign,
// a "0x" prefix for hexadecimal, then digits up to the first other
// character; 0 when there are none. A '-' negates. Arithmetic wraps modulo
// 2^32 like the function's own unsigned 32-bit result, so "-1" gives -1 and
// an overlong digit string wraps instead of overflowing.
int32_t ParseInt(std::string_view value);

// The value of `key` in the first section named `section` (names compared
// without regard to ASCII case), with surrounding spaces and tabs and one
// pair of enclosing quotes removed; none when the section or key is missing.
std::optional<std::string> FindValue(std::string_view text, std::string_view section,
                                     std::string_view key);

// ParseInt of the value; `defaultValue` when it is missing or empty.
int32_t ReadInt(std::string_view text, std::string_view section, std::string_view key,
                int32_t defaultValue);

// `text` with `key` in the first section named `section` set to `value`:
// the value of an existing key replaced in its line; a missing key added
// after the section's last non-blank line; a missing section appended at
// the end. New lines end the way the file's lines do (CRLF for a new file).
std::string SetValue(std::string_view text, std::string_view section, std::string_view key,
                     std::string_view value);

}  // namespace qmx::settings::ini
