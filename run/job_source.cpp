// A job's text as the reader gets it: from memory or from a file, refused
// before the reader sees a byte when it is no regular file, larger than
// kMaxJobBytes or holds a NUL byte.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "runner.h"

namespace qmx::tool {

namespace {
// Where the first NUL byte stands, as the scan of a job goes through it in
// pieces: a NUL would end the interpreter's line there without a word.
struct NulScan {
  uint64_t bytes = 0;
  int line = 1;
  uint64_t lineStart = 0;  // offset of the current line's first byte
  bool found = false;
  int column = 0;

  void Take(std::string_view piece) {
    for (size_t i = 0; i < piece.size() && !found; ++i) {
      if (piece[i] == '\n') {
        ++line;
        lineStart = bytes + i + 1;
      } else if (piece[i] == '\0') {
        found = true;
        column = static_cast<int>(bytes + i - lineStart + 1);
      }
    }
    bytes += piece.size();
  }
  void Refuse(const std::string& name) const {
    if (found)
      throw InputError(
          FormatSourceError(name, {line, column}, "a NUL byte: a job is text, and holds none"));
  }
};
}  // namespace

std::unique_ptr<std::istream> JobSource::Open() const {
  if (inMemory) {
    NulScan scan;
    scan.Take(text);
    scan.Refuse(name);
    return std::make_unique<std::istringstream>(text);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status))
    throw InputError(FormatSourceError(name, {}, "cannot open the job: it is a directory"));
  // A device or a FIFO may never end, and is refused before it is opened:
  // opening a FIFO waits for a writer.
  if (!ec && !fs::is_regular_file(status))
    throw InputError(FormatSourceError(
        name, {}, "cannot open the job: not a regular file (a device, FIFO or socket)"));
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in)
    throw InputError(
        FormatSourceError(name, {}, "cannot open the job: " + std::string(std::strerror(errno))));
  // One pass in pieces before the reader's: the size against the cap and
  // the NUL bytes, in bounded memory whatever the file holds.
  const auto tooLarge = [&] {
    return InputError(FormatSourceError(name, {},
                                        "the job is larger than " +
                                            std::to_string(kMaxJobBytes >> 20) +
                                            " MiB, the most the simulator reads"));
  };
  if (const uintmax_t size = fs::file_size(path, ec); !ec && size > kMaxJobBytes) throw tooLarge();
  NulScan scan;
  char piece[1 << 16];
  while (scan.bytes <= kMaxJobBytes && !scan.found && in->read(piece, sizeof piece).gcount() > 0)
    scan.Take({piece, static_cast<size_t>(in->gcount())});
  if (in->bad())
    throw InputError(
        FormatSourceError(name, {}, "cannot read the job: " + std::string(std::strerror(errno))));
  scan.Refuse(name);
  if (scan.bytes > kMaxJobBytes) throw tooLarge();
  in->clear();
  in->seekg(0);
  return in;
}

}  // namespace qmx::tool
