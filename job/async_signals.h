// Threads of the job runner's own take no asynchronous signal, so that a
// Ctrl-C's handler runs on the runner's thread, which reads the flag it
// sets. Faults, an abort and a broken pipe still reach the thread they
// concern.
#pragma once

#include <pthread.h>

#include <csignal>

namespace qmx::tool {

// While it lives, threads started on this one take no asynchronous signal.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() {
    sigset_t mask;
    sigfillset(&mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPIPE})
      sigdelset(&mask, sig);
    pthread_sigmask(SIG_BLOCK, &mask, &previous_);
  }
  ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace qmx::tool
