// Preloaded into rs274 by the job reader. The interpreter makes its
// standard output unbuffered, so each line of its canonical output costs
// three system calls, and on a pipe that is most of its time: an hour of
// short moves took it longer than simulating the machine. Here its
// standard output stays fully buffered; the bytes, and their order, are
// the same, and exit flushes them. Nothing else of the program changes.
#include <dlfcn.h>

#include <cstdio>

namespace {
char g_buffer[1 << 16];

using SetvbufFn = int (*)(FILE*, char*, int, size_t);

SetvbufFn RealSetvbuf() {
  static const SetvbufFn real = reinterpret_cast<SetvbufFn>(dlsym(RTLD_NEXT, "setvbuf"));
  return real;
}

__attribute__((constructor)) void BufferStdout() {
  if (RealSetvbuf()) RealSetvbuf()(stdout, g_buffer, _IOFBF, sizeof g_buffer);
}
}  // namespace

extern "C" int setvbuf(FILE* stream, char* buffer, int mode, size_t size) noexcept {
  if (stream == stdout && mode == _IONBF) return 0;
  const SetvbufFn real = RealSetvbuf();
  return real ? real(stream, buffer, mode, size) : -1;
}

extern "C" void setbuf(FILE* stream, char* buffer) noexcept {
  if (stream == stdout && !buffer) return;
  setvbuf(stream, buffer, buffer ? _IOFBF : _IONBF, BUFSIZ);
}
