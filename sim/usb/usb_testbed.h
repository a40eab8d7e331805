// The emulated USB bus below libusb: a umockdev testbed holding one
// FT232R-class device (ftdi_chip.h) whose usbdevfs ioctls this testbed
// answers, so that libusb, libftdi and the D2XX library above them run
// unchanged. The process must run with umockdev's preload library
// (`umockdev-wrapper PROGRAM`, or LD_PRELOAD=libumockdev-preload.so.0);
// InMockEnvironment says whether it does.
//
// The ioctls arrive on umockdev's worker thread; the chip's timing (bulk IN
// due by its latency timer, reaps that find nothing held back briefly so
// that libusb's event loop does not spin on a device file that always
// polls ready) runs on a thread of the testbed's own. One mutex guards the
// chip and every URB; an ioctl is completed only once it is let go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "usb/ftdi_chip.h"

namespace qmx::sim::usb {

class UsbTestbed {
 public:
  // The chip held locked for as long as this lives; call nothing outside
  // the chip with it.
  class Access {
   public:
    FtdiChip& chip() { return chip_; }
    CardSimulator& card() { return chip_.card(); }

   private:
    friend class UsbTestbed;
    Access(std::mutex& m, FtdiChip& chip) : lock_(m), chip_(chip) {}
    std::unique_lock<std::mutex> lock_;
    FtdiChip& chip_;
  };

  static bool InMockEnvironment();

  explicit UsbTestbed(const ChipConfig& config = {});
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  Access Lock();
  // The device leaves the bus: open handles die (their transfers end with
  // ENODEV, every later ioctl fails so) and enumeration no longer finds it.
  void Unplug();
  // It comes back, as a new device: a fresh open finds it.
  void Plug();
  bool Plugged();
  // Clients (open device files) the handler serves now.
  int OpenClients();
  // How long a reap that finds nothing waits before it answers EAGAIN.
  static constexpr uint64_t kIdleReapUs = 1000;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmx::sim::usb
