// Takes the real-time permission from the calling thread, as an
// unprivileged user's process lacks it: RLIMIT_RTPRIO 0 and no
// CAP_SYS_NICE. Capabilities are per thread, so call it on the thread that
// starts the timer, whose thread inherits them. False if it failed.
// Linux only; for the tests and benchmarks of the platform's timer.
#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace qmx::test {

inline bool DropRealTimePermission() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
  __user_cap_data_struct& word = caps[CAP_SYS_NICE / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  return syscall(SYS_capset, &header, caps) == 0;
}

}  // namespace qmx::test
