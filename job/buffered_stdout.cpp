// Preloaded into rs274 by the job reader, to make it quicker; without it
// rs274 runs as it is, only slower.
//
// The interpreter makes its standard output unbuffered, so each line of
// its canonical output costs three system calls, and on a pipe that is most
// of its time: an hour of short moves took it longer than simulating the
// machine. Here its standard output stays buffered, a page at a time, so
// that the reader still gets its first lines soon; the bytes, and their
// order, are the same, and exit flushes them.
//
// The interpreter also syncs its parameter file to disk each time it
// writes it, at start and at exit, and waits for the disk; the reader's
// files are scratch, removed after the run, so here syncing does nothing.
//
// Starting up (loading its libraries, its embedded Python) takes rs274
// tens of milliseconds, before it reads a file of the job's. So the reader
// starts it ahead, while it still writes those files: with
// QMX_RS274_GATE=<fd>:<path> in its environment, rs274 waits before it
// first opens <path> until a byte arrives on <fd>, and exits if the
// reader closes <fd> without one. Its Python starts without the site
// module: rs274 runs no Python of a job's without an INI file, which the
// reader never gives it, and site's search of the installed packages was
// a third of its start-up.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// libpython's, when rs274 is linked with it.
extern "C" int Py_NoSiteFlag __attribute__((weak));

namespace {
char g_buffer[4096];
int g_gateFd = -1;
char g_gatePath[4096];

using SetvbufFn = int (*)(FILE*, char*, int, size_t);
using FopenFn = FILE* (*)(const char*, const char*);

SetvbufFn RealSetvbuf() {
  static const SetvbufFn real = reinterpret_cast<SetvbufFn>(dlsym(RTLD_NEXT, "setvbuf"));
  return real;
}

__attribute__((constructor)) void Start() {
  if (RealSetvbuf()) RealSetvbuf()(stdout, g_buffer, _IOFBF, sizeof g_buffer);
  if (&Py_NoSiteFlag) Py_NoSiteFlag = 1;
  const char* gate = std::getenv("QMX_RS274_GATE");
  if (!gate) return;
  char* end = nullptr;
  const long fd = std::strtol(gate, &end, 10);
  if (end != gate && *end == ':' && fd >= 0 && std::strlen(end + 1) < sizeof g_gatePath) {
    g_gateFd = static_cast<int>(fd);
    std::strcpy(g_gatePath, end + 1);
  }
  unsetenv("QMX_RS274_GATE");
}

void PassGate(const char* path) {
  if (g_gateFd < 0 || !path || std::strcmp(path, g_gatePath) != 0) return;
  char c = 0;
  ssize_t n;
  while ((n = ::read(g_gateFd, &c, 1)) < 0 && errno == EINTR) {
  }
  ::close(g_gateFd);
  g_gateFd = -1;
  if (n != 1) _exit(0);  // not wanted after all
}

FILE* Open(const char* name, const char* path, const char* mode) {
  PassGate(path);
  const FopenFn real = reinterpret_cast<FopenFn>(dlsym(RTLD_NEXT, name));
  if (!real) {
    errno = ENOSYS;
    return nullptr;
  }
  return real(path, mode);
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

extern "C" FILE* fopen(const char* path, const char* mode) {
  return Open("fopen", path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
  return Open("fopen64", path, mode);
}

// rs274 writes only the reader's scratch files.
extern "C" int fdatasync(int) {
  return 0;
}
extern "C" int fsync(int) {
  return 0;
}
