// Whole-file reads and crash-safe whole-file replacement for the settings
// files (the host's profile and the plug-in's INI file).
//
// Internal to the platform layer: the core never includes this. A
// replacement must never leave a truncated or half-written file behind.
#pragma once

#include <string>
#include <string_view>

namespace qmx::platform {

enum class FileRead { kRead, kMissing, kFailed };

// Reads the whole file into `bytes`. kMissing only when no such file exists;
// kFailed when one exists but cannot be read, so callers never mistake an
// unreadable file for an absent one and overwrite it.
FileRead ReadWholeFile(const std::string& path, std::string& bytes);

// Replaces the file's content with `bytes`: written to a temporary file
// beside it, flushed, then renamed over it, so the file holds either the old
// or the new content. Keeps an existing file's permissions and writes
// through a symbolic link to its target. False on any failure, with the old
// file in place. On Windows a narrow path is in the code page of the
// system's narrow file functions (file_io_win32.h).
bool ReplaceFileContents(const std::string& path, std::string_view bytes);

}  // namespace qmx::platform
