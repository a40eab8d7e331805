// Runs one measurement in a child process, so that each figure's peak
// memory is its own, and brings back its plain-struct result by a pipe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <type_traits>

namespace qmx::bench {

// `measure` returns Result; `succeeded(result)` says whether it finished.
// False when the child failed, crashed or could not be started.
template <typename Result, typename Measure, typename Succeeded>
bool RunInChild(const char* tool, Measure measure, Succeeded succeeded, Result& out) {
  static_assert(std::is_trivially_copyable_v<Result>);
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    Result r{};
    try {
      r = measure();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", tool, e.what());
    }
    const ssize_t written = write(fds[1], &r, sizeof r);
    _exit(written == static_cast<ssize_t>(sizeof r) && succeeded(r) ? 0 : 1);
  }
  close(fds[1]);
  const ssize_t got = read(fds[0], &out, sizeof out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got == static_cast<ssize_t>(sizeof out) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qmx::bench
