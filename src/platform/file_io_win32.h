// The Windows side of file_io.h: the same reads and replacement on wide
// paths, and the file operations a replacement is built from, behind a
// class of our own so a test can fail each of them the ways the system
// documents.
//
// Internal to the platform layer. A narrow path is converted once, in the
// code page of the process's narrow file functions (FileApiCodePage), and
// the wide string names the file from then on.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace qmx::platform {

// Each operation returns ERROR_SUCCESS or the system's error code; the
// base class performs it on the real file system.
class Win32Files {
 public:
  virtual ~Win32Files() = default;
  // INVALID_FILE_ATTRIBUTES with the error when the name cannot be queried.
  virtual DWORD Attributes(const std::wstring& path, DWORD& attributes);
  // A new file for exclusive writing; fails when the name exists.
  virtual DWORD CreateNew(const std::wstring& path, HANDLE& file);
  virtual DWORD Write(HANDLE file, const char* data, DWORD size, DWORD& written);
  virtual DWORD Flush(HANDLE file);
  virtual DWORD Close(HANDLE file);
  // ReplaceFileW, keeping the replaced file's content under `backup`.
  virtual DWORD Replace(const std::wstring& replaced, const std::wstring& replacement,
                        const std::wstring& backup);
  // A rename that never takes the place of an existing file.
  virtual DWORD Move(const std::wstring& from, const std::wstring& to);
  virtual DWORD Delete(const std::wstring& path);
};

Win32Files& SystemFiles();

// The code page in which the system's narrow file functions (CreateFileA
// and the rest) read a path: the ANSI code page, or the OEM one after
// SetFileApisToOEM. The host names its files with those functions, so a
// narrow path it hands over converts in this code page, whatever the
// thread's locale is.
unsigned FileApiCodePage();

FileRead ReadWholeFile(const std::wstring& path, std::string& bytes);

// As the narrow ReplaceFileContents. False whenever the file does not hold
// `bytes` afterwards; then it holds its old content under its own name
// wherever the system allows that, and a temporary or backup file is
// deleted only while another copy of its content exists.
bool ReplaceFileContents(Win32Files& files, const std::wstring& path, std::string_view bytes);
bool ReplaceFileContents(const std::wstring& path, std::string_view bytes);

}  // namespace qmx::platform
