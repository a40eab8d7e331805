// Whole-file reads and crash-safe replacement on Windows: the new content
// goes to a temporary file beside the target, is flushed, and then takes
// the target's place with ReplaceFileA (which keeps the target's
// attributes and security) or, for a new file, MoveFileExA.
//
// Never writes into the target file itself; never leaves its temporary
// file behind on failure.
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/file_io.h"

namespace qmx::platform {

namespace {

bool WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

FileRead ReadWholeFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  if (path.empty()) return FileRead::kMissing;
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return IsMissing(GetLastError()) ? FileRead::kMissing : FileRead::kFailed;
  FileRead result = FileRead::kRead;
  try {
    char chunk[16384];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
        result = FileRead::kFailed;
        break;
      }
      if (n == 0) break;
      bytes.append(chunk, n);
    }
  } catch (...) {
    result = FileRead::kFailed;
  }
  CloseHandle(file);
  if (result != FileRead::kRead) bytes.clear();
  return result;
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;

  static std::atomic<unsigned> serial{0};
  std::string temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  try {
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
      temp =
          path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
      file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
      if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
  } catch (...) {
    return false;
  }
  if (file == INVALID_HANDLE_VALUE) return false;

  bool ok = WriteAll(file, bytes) && FlushFileBuffers(file);
  ok = CloseHandle(file) && ok;
  if (ok) {
    // ReplaceFileA keeps the target's attributes and security; it needs a
    // target, so a new file is moved into place instead.
    ok = exists ? ReplaceFileA(path.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                               nullptr, nullptr) != 0
                : MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!ok) DeleteFileA(temp.c_str());
  return ok;
}

}  // namespace qmx::platform
