// Whole-file reads and crash-safe replacement on Windows: the new content
// goes to a temporary file beside the target, is flushed, and then takes
// the target's place with ReplaceFileW (which keeps the target's
// attributes and security) or, for a new file, MoveFileExW.
//
// Never writes into the target file itself. When the replacement fails
// partway, whatever name still holds data is kept: a temporary or backup
// file is deleted only once its content exists under another name too.
#include "platform/file_io_win32.h"

#include <atomic>
#include <string>

#include "platform/xml_msxml.h"

namespace qmx::platform {

namespace {

DWORD ErrorOf(BOOL ok) {
  return ok ? ERROR_SUCCESS : GetLastError();
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

enum class Presence { kPresent, kMissing, kUnknown };

Presence PresenceOf(Win32Files& files, const std::wstring& path) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  const DWORD error = files.Attributes(path, attributes);
  if (error == ERROR_SUCCESS) return Presence::kPresent;
  return IsMissing(error) ? Presence::kMissing : Presence::kUnknown;
}

bool WriteAll(Win32Files& files, HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (files.Write(file, bytes.data(), chunk, written) != ERROR_SUCCESS || written == 0 ||
        written > chunk)
      return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// After ReplaceFileW failed: the documented outcomes differ in where the
// target's old content is, so the names are looked at rather than trusted.
//  - ERROR_UNABLE_TO_REMOVE_REPLACED, ERROR_UNABLE_TO_MOVE_REPLACEMENT with
//    a backup named, and every other error: the target keeps its name (a
//    backup may hold a copy of it).
//  - ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: the target's content is under the
//    backup name, and the new content still under the temporary one.
//  - ERROR_UNABLE_TO_MOVE_REPLACEMENT without a backup: the target is gone
//    and the temporary file holds the only content left.
// True only when the target ends up holding the new content.
bool RecoverFailedReplace(Win32Files& files, const std::wstring& path, const std::wstring& temp,
                          const std::wstring& backup) {
  switch (PresenceOf(files, path)) {
    case Presence::kPresent:
      files.Delete(temp);
      files.Delete(backup);
      return false;
    case Presence::kUnknown:
      return false;  // nothing can be known to be a spare copy
    case Presence::kMissing:
      break;
  }
  if (PresenceOf(files, backup) == Presence::kPresent) {
    if (files.Move(backup, path) == ERROR_SUCCESS) {
      files.Delete(temp);
      return false;
    }
    if (files.Move(temp, path) != ERROR_SUCCESS) return false;
    files.Delete(backup);
    return true;
  }
  return files.Move(temp, path) == ERROR_SUCCESS;
}

}  // namespace

DWORD Win32Files::Attributes(const std::wstring& path, DWORD& attributes) {
  attributes = GetFileAttributesW(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
}

DWORD Win32Files::CreateNew(const std::wstring& path, HANDLE& file) {
  file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
  return file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

DWORD Win32Files::Write(HANDLE file, const char* data, DWORD size, DWORD& written) {
  written = 0;
  return ErrorOf(::WriteFile(file, data, size, &written, nullptr));
}

DWORD Win32Files::Flush(HANDLE file) {
  return ErrorOf(FlushFileBuffers(file));
}

DWORD Win32Files::Close(HANDLE file) {
  return ErrorOf(CloseHandle(file));
}

DWORD Win32Files::Replace(const std::wstring& replaced, const std::wstring& replacement,
                          const std::wstring& backup) {
  return ErrorOf(ReplaceFileW(replaced.c_str(), replacement.c_str(), backup.c_str(),
                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
}

DWORD Win32Files::Move(const std::wstring& from, const std::wstring& to) {
  return ErrorOf(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH));
}

DWORD Win32Files::Delete(const std::wstring& path) {
  return ErrorOf(DeleteFileW(path.c_str()));
}

Win32Files& SystemFiles() {
  static Win32Files files;
  return files;
}

unsigned FileApiCodePage() {
  return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

FileRead ReadWholeFile(const std::wstring& path, std::string& bytes) {
  bytes.clear();
  if (path.empty()) return FileRead::kMissing;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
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

FileRead ReadWholeFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  std::wstring wide;
  if (!ToWide(path, FileApiCodePage(), wide)) return FileRead::kFailed;
  return ReadWholeFile(wide, bytes);
}

bool ReplaceFileContents(Win32Files& files, const std::wstring& path, std::string_view bytes) {
  if (path.empty()) return false;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  const DWORD queried = files.Attributes(path, attributes);
  if (queried != ERROR_SUCCESS && !IsMissing(queried)) return false;
  const bool exists = queried == ERROR_SUCCESS;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;

  static std::atomic<unsigned> serial{0};
  std::wstring temp, backup;
  HANDLE file = INVALID_HANDLE_VALUE;
  try {
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
      const std::wstring suffix =
          std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
      temp = path + L".tmp-" + suffix;
      // The backup must not take the place of a file left by an earlier run.
      backup = path + L".bak-" + suffix;
      if (PresenceOf(files, backup) != Presence::kMissing) continue;
      const DWORD error = files.CreateNew(temp, file);
      if (error != ERROR_SUCCESS && error != ERROR_FILE_EXISTS) return false;
    }
  } catch (...) {
    return false;
  }
  if (file == INVALID_HANDLE_VALUE) return false;

  bool ok = WriteAll(files, file, bytes) && files.Flush(file) == ERROR_SUCCESS;
  ok = files.Close(file) == ERROR_SUCCESS && ok;
  if (!ok) {
    files.Delete(temp);
    return false;
  }
  if (!exists) {
    // ReplaceFileW needs a target; a new file is moved into place, which
    // fails rather than overwrite a file that appeared meanwhile.
    if (files.Move(temp, path) == ERROR_SUCCESS) return true;
    files.Delete(temp);
    return false;
  }
  if (files.Replace(path, temp, backup) != ERROR_SUCCESS)
    return RecoverFailedReplace(files, path, temp, backup);
  // The new content is in place; the backup is only its predecessor.
  files.Delete(backup);
  return true;
}

bool ReplaceFileContents(const std::wstring& path, std::string_view bytes) {
  return ReplaceFileContents(SystemFiles(), path, bytes);
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes) {
  std::wstring wide;
  return ToWide(path, FileApiCodePage(), wide) && ReplaceFileContents(wide, bytes);
}

}  // namespace qmx::platform
