// Child processes that never outlive this one, and a scratch directory
// that is removed however this process ends, each owned by an object that
// frees it when it goes: UniqueFd, WatchedChild, GuardedScratchDir.
//
// A child is forked, not spawned, so that before it execs it can ask the
// kernel for SIGKILL when its parent goes (PR_SET_PDEATHSIG), checking that
// the parent has not gone already; it leads a process group of its own, so
// that a Ctrl-C at the terminal reaches this process alone, which stops in
// its own time. The kernel sends that signal when the thread that forked
// the child ends, so the owner forks on a thread that lives as long as it.
//
// The scratch directory's guardian is a second process, forked before any
// child, holding one end of a socket of which this process holds the
// other. Told "done", it exits. At end of file (this process ended without
// saying so: killed, crashed, or a signal's default action) it kills the
// children it was told of and removes the directory. Between fork and exit
// both run only system calls, since the process they came from may have
// had other threads holding locks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace qmx::tool {

namespace child_detail {

// Closes every descriptor but `keep` (-1: none).
inline void CloseAllBut(int keep) {
  if (keep < 0) {
    ::close_range(0, ~0u, 0);
    return;
  }
  if (keep > 0) ::close_range(0, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
}

// Removes what `dirFd` holds, `depth` levels down; system calls only.
inline void RemoveEntries(int dirFd, int depth) {
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dirFd, buf, sizeof buf);
    if (n <= 0) return;
    bool removed = false;
    for (long at = 0; at < n;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const Entry* e = reinterpret_cast<const Entry*>(buf + at);
      at += e->reclen;
      const char* name = e->name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (::unlinkat(dirFd, name, 0) == 0) {
        removed = true;
        continue;
      }
      if (errno != EISDIR || depth <= 0) continue;
      const int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      RemoveEntries(sub, depth - 1);
      ::close(sub);
      if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0) removed = true;
    }
    // What is left was read past while entries went: read it again.
    if (removed) ::lseek(dirFd, 0, SEEK_SET);
  }
}

// dup2, which leaves `from` alone and to close on exec when it is `to`.
inline int MoveFd(int from, int to) {
  if (from != to) return ::dup2(from, to);
  const int flags = ::fcntl(to, F_GETFD);
  return flags < 0 ? -1 : ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC);
}

inline void RemoveTree(const char* path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    RemoveEntries(fd, 8);
    ::close(fd);
    if (::rmdir(path) == 0 || errno == ENOENT) return;
  }
}

// The guardian's life after fork: `fd` is its end of the socket.
[[noreturn]] inline void Guard(int fd, const char* dir) {
  CloseAllBut(fd);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int k = 0; k < 3; ++k)
      if (null != k) ::dup2(null, k);
    if (null > 2) ::close(null);
  }
  ::setpgid(0, 0);  // out of the terminal's foreground group
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  constexpr int kMax = 64;
  pid_t children[kMax];
  int count = 0;
  int32_t message = 0;
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&message) + have, sizeof message - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have < sizeof message) continue;
    have = 0;
    if (message == 0) ::_exit(0);  // the owner has cleaned up
    if (message > 0 && count < kMax) {
      children[count++] = message;
    } else if (message < 0) {
      for (int k = 0; k < count; ++k)
        if (children[k] == -message) children[k] = children[--count];
    }
  }
  // Each leads its own group.
  for (int k = 0; k < count; ++k) ::kill(-children[k], SIGKILL);
  RemoveTree(dir);
  ::_exit(0);
}

}  // namespace child_detail

// The guardian of one scratch directory (see the top of the file).
class ScratchGuardian {
 public:
  ScratchGuardian() = default;
  // Forks the guardian of `dir`; throws std::runtime_error when it cannot.
  explicit ScratchGuardian(std::string dir) : dir_(std::move(dir)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("cannot make a socket for the scratch guardian: " +
                               std::string(std::strerror(errno)));
    const char* path = dir_.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) child_detail::Guard(fds[1], path);
    ::close(fds[1]);
    if (pid < 0) {
      const int e = errno;
      ::close(fds[0]);
      throw std::runtime_error("cannot start the scratch guardian: " +
                               std::string(std::strerror(e)));
    }
    pid_ = pid;
    fd_ = fds[0];
  }
  // Done() unless it was said.
  ~ScratchGuardian() { Done(); }
  ScratchGuardian(const ScratchGuardian&) = delete;
  ScratchGuardian& operator=(const ScratchGuardian&) = delete;
  ScratchGuardian(ScratchGuardian&& o) noexcept { *this = std::move(o); }
  ScratchGuardian& operator=(ScratchGuardian&& o) noexcept {
    if (this != &o) {
      Done();
      dir_ = std::move(o.dir_);
      pid_ = std::exchange(o.pid_, -1);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }

  // A child the guardian kills if this process ends before it forgets it.
  void Watch(pid_t child) { Say(static_cast<int32_t>(child)); }
  void Forget(pid_t child) { Say(-static_cast<int32_t>(child)); }
  // The children are reaped and the directory is gone: the guardian exits
  // without touching anything, and is reaped.
  void Done() {
    if (pid_ <= 0) return;
    Say(0);
    ::close(fd_);
    fd_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  void Say(int32_t message) {
    if (fd_ < 0) return;
    // A guardian gone (killed by someone) costs its service, not this process.
    while (::send(fd_, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  std::string dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

// A file descriptor, closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A child the guardian watches: killed, reaped and forgotten by the
// guardian when its owner lets it go, unless Wait reaped it first. The
// guardian must outlive it.
class WatchedChild {
 public:
  WatchedChild() = default;
  WatchedChild(pid_t pid, ScratchGuardian& guardian) : pid_(pid), guardian_(&guardian) {
    guardian.Watch(pid);
  }
  ~WatchedChild() { End(); }
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;
  WatchedChild(WatchedChild&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), guardian_(std::exchange(o.guardian_, nullptr)) {}
  WatchedChild& operator=(WatchedChild&& o) noexcept {
    if (this != &o) {
      End();
      pid_ = std::exchange(o.pid_, -1);
      guardian_ = std::exchange(o.guardian_, nullptr);
    }
    return *this;
  }

  bool running() const { return pid_ > 0; }
  // SIGKILL, without waiting: what reads its output then sees the end.
  // Any thread may call it while the owner's thread does not let it go.
  void Kill() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Waits for it to end by itself and reaps it; its wait status.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    guardian_->Forget(pid_);
    pid_ = -1;
    return status;
  }

 private:
  void End() {
    if (pid_ <= 0) return;
    Kill();
    Wait();
  }

  pid_t pid_ = -1;
  ScratchGuardian* guardian_ = nullptr;
};

// A fresh directory under the system's temporary one, with its guardian:
// when it goes, the directory is removed and then the guardian dismissed;
// if this process is killed first, the guardian removes it. What it holds
// (children watched by its guardian) must go before it.
class GuardedScratchDir {
 public:
  // Named `prefix` and six random characters; throws std::runtime_error.
  explicit GuardedScratchDir(const std::string& prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data()))
      throw std::runtime_error("cannot make a temporary directory: " +
                               std::string(std::strerror(errno)));
    path_ = templ;
    try {
      guardian_ = ScratchGuardian(path_.string());
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      throw;
    }
  }
  ~GuardedScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    guardian_.Done();
  }
  GuardedScratchDir(const GuardedScratchDir&) = delete;
  GuardedScratchDir& operator=(const GuardedScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  ScratchGuardian& guardian() { return guardian_; }

 private:
  std::filesystem::path path_;
  ScratchGuardian guardian_;
};

// What a forked child does before it execs: descriptors put in place.
struct ChildFds {
  int in = -1;  // opened from `inPath` when -1
  const char* inPath = "/dev/null";
  int out = -1;                   // stdout
  const char* errPath = nullptr;  // stderr, created or truncated
  int extra = -1, extraAt = -1;   // one more descriptor, moved to extraAt
};

// Forks and execs `path` with `argv` and `envp` (null-terminated), in a
// process group of its own, killed when this process's forking thread
// ends. Throws std::runtime_error, with the reason, when it cannot run.
inline pid_t SpawnTiedChild(const std::string& path, char* const* argv, char* const* envp,
                            const ChildFds& fds) {
  // exec failing says why on this pipe; exec succeeding closes it unwritten.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make a pipe to start " + path);
  const pid_t parent = ::getpid();
  // Signals stay blocked through fork, so that no handler of this
  // process's runs in the child before it has reset them.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    if (::getppid() != parent) ::_exit(127);  // gone already: no one to run for
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // The extra descriptor first, out of the way of 0 to 2.
    if (fds.extra >= 0 && fds.extraAt >= 0 && child_detail::MoveFd(fds.extra, fds.extraAt) < 0)
      err = errno;
    if (!err && fds.out >= 0 && child_detail::MoveFd(fds.out, 1) < 0) err = errno;
    if (!err) {
      const int in = fds.in >= 0 ? fds.in : ::open(fds.inPath, O_RDONLY);
      if (in < 0 || child_detail::MoveFd(in, 0) < 0) err = errno;
    }
    if (!err && fds.errPath) {
      const int e = ::open(fds.errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0 || child_detail::MoveFd(e, 2) < 0) err = errno;
    }
    // The program starts with no signal blocked, whatever the forking thread had.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!err) {
      ::execve(path.c_str(), argv, envp);
      err = errno;
    }
    while (::write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error("cannot run " + path + ": " + std::strerror(forkErr));
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("cannot run " + path + ": " + std::strerror(err));
  }
  return pid;
}

}  // namespace qmx::tool
