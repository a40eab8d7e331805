// The USB tests' main: they need umockdev's preload library, which only a
// fresh process can take. Started without it (by ctest's discovery, or by
// hand), the program starts itself again with it, as umockdev-wrapper
// would; with AddressSanitizer the preload comes first, which ASan then
// has to be told is fine, the leaks of GLib's one-time set-up are not ours,
// and neither are the races ThreadSanitizer sees inside GLib (tsan.supp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "usb/usb_testbed.h"

int main(int argc, char** argv) {
  if (!qmx::sim::usb::UsbTestbed::InMockEnvironment() && !std::getenv("QMX_USB_REEXEC")) {
    std::string preload = "libumockdev-preload.so.0";
    if (const char* more = std::getenv("LD_PRELOAD")) preload += std::string(":") + more;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("QMX_USB_REEXEC", "1", 1);  // once only, should the preload not take
    std::string asan = "verify_asan_link_order=0";
    if (const char* more = std::getenv("ASAN_OPTIONS")) asan = std::string(more) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    std::string lsan = "suppressions=" QMX_USB_LSAN_SUPPRESSIONS;
    if (const char* more = std::getenv("LSAN_OPTIONS")) lsan = std::string(more) + ":" + lsan;
    setenv("LSAN_OPTIONS", lsan.c_str(), 1);
    std::string tsan = "suppressions=" QMX_USB_TSAN_SUPPRESSIONS;
    if (const char* more = std::getenv("TSAN_OPTIONS")) tsan = std::string(more) + ":" + tsan;
    setenv("TSAN_OPTIONS", tsan.c_str(), 1);
    execv("/proc/self/exe", argv);
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
