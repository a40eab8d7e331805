// Not a measurement: a guard every benchmark program calls first, so a
// figure taken from an unoptimised or instrumented build says so on stderr.
#pragma once

#include <cstdio>

namespace qmx::bench {

inline void WarnIfUnoptimized(const char* program) {
#if !defined(__OPTIMIZE__)
  std::fprintf(stderr, "%s: WARNING: built without optimisation; its figures mean little\n",
               program);
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::fprintf(stderr, "%s: WARNING: built with a sanitizer; its figures mean little\n", program);
#else
  (void)program;
#endif
}

}  // namespace qmx::bench
