// The D2XX calls over libftdi and libusb, for a host without the chip
// maker's driver: open by description, latency timer, write, read, queue
// length, purge, port cycle, close.
//
// libftdi has no call that says how many bytes wait, so each open device
// has ONE I/O thread that owns it: it keeps bulk-IN transfers in flight
// (libusb's asynchronous API), strips the two modem-status bytes from every
// packet into a ring whose level FT_GetStatus reports, and runs every
// write and control request the callers hand it. Two threads doing I/O on
// one device deadlocked in a prototype; here a caller only queues, wakes
// the thread and waits, with a bound, for the answer. No lock is held
// across a libusb call on a caller's thread, and every wait is bounded.
//
// Unplug shows as LIBUSB_ERROR_NO_DEVICE or as a transfer's status; from
// then on every call on the handle fails with FT_IO_ERROR, and the caller
// closes it and opens again by description.
#include "d2xx.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmx::d2xx {
namespace {

constexpr int kVendor = 0x0403;
// FT232R/FT245R, FT2232, FT4232, FT232H, FT230X: whichever carries the
// description.
constexpr int kProducts[] = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};

constexpr int kInTransfers = 4;
constexpr int kInTransferSize = 4096;  // whole packets at full and high speed
constexpr unsigned kUsbTimeoutMs = 1000;
// D2XX waits for ever by default; here FT_Read returns what it has after
// this long, as it does after FT_SetTimeouts.
constexpr auto kReadTimeout = std::chrono::milliseconds(1000);
// How long a caller waits for the I/O thread to run its request: longer
// than any one libusb call the thread makes.
constexpr auto kRequestTimeout = std::chrono::milliseconds(3000);
// How long the thread waits for cancelled transfers to come back.
constexpr auto kWindDown = std::chrono::milliseconds(1000);
constexpr size_t kRingCapacity = 64 * 1024;
constexpr int kStatusBytes = 2;  // at the start of every bulk-IN packet

// Vendor requests (libftdi's names: SIO_*_REQUEST).
constexpr uint8_t kRequestOut = 0x40;  // vendor, device, host to device
constexpr uint8_t kResetRequest = 0x00;
constexpr uint8_t kSetLatencyTimerRequest = 0x09;
// The reset request's purge values name the chip's buffers from the chip's
// side: 1 empties the FIFO of bytes from the host waiting for the serial
// line, 2 the FIFO of bytes waiting to go to the host. D2XX's FT_PURGE_RX
// means the bytes waiting for FT_Read, so it sends 2, and FT_PURGE_TX sends
// 1 (libftdi 1.5's SIO_TCIFLUSH and SIO_TCOFLUSH; its older purge calls had
// them the wrong way round).
constexpr uint16_t kPurgeToHostFifo = 2;
constexpr uint16_t kPurgeFromHostFifo = 1;

// A request a caller hands to the I/O thread. The results are written
// under the device's mutex; the request outlives a caller that gave up.
struct Request {
  enum class Kind { kWrite, kLatency, kPurge, kCycle };
  Kind kind = Kind::kWrite;
  std::vector<uint8_t> bytes;  // kWrite
  uint16_t value = 0;          // latency in ms, purge mask
  bool done = false;
  uint32_t status = kOk;
  uint32_t transferred = 0;
};

class Device {
 public:
  explicit Device(ftdi_context* ftdi) : ftdi_(ftdi) {}
  ~Device() {
    Stop();
    // Transfers still in flight belong to libusb until they come back;
    // closing under them would free what they use.
    if (inFlight_ == 0) {
      ftdi_usb_close(ftdi_);
      ftdi_free(ftdi_);
    }
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void Start() { thread_ = std::thread(&Device::Run, this); }

  // Ends the I/O thread, bounded by its longest libusb call and the
  // wind-down. Callers still waiting are answered FT_IO_ERROR.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    libusb_interrupt_event_handler(ftdi_->usb_ctx);
    if (thread_.joinable()) thread_.join();
  }

  // Queues `r` for the I/O thread and waits for its result.
  uint32_t Submit(const std::shared_ptr<Request>& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (lost_ || stopping_) return kIoError;
      queue_.push_back(r);
    }
    changed_.notify_all();
    libusb_interrupt_event_handler(ftdi_->usb_ctx);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kRequestTimeout, [&] { return r->done || stopping_; })) {
      // The thread is stuck beyond any libusb timeout: treat the device
      // as gone, so the caller opens it afresh.
      lost_ = true;
      changed_.notify_all();
    }
    return r->done ? r->status : kIoError;
  }

  uint32_t Read(uint8_t* out, uint32_t length, uint32_t* got) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kReadTimeout, [&] { return size_ >= length || lost_ || stopping_; });
    if (lost_ || stopping_) return kIoError;
    const size_t n = std::min<size_t>(length, size_);
    const size_t first = std::min(n, kRingCapacity - head_);
    std::memcpy(out, ring_.data() + head_, first);
    std::memcpy(out + first, ring_.data(), n - first);
    head_ = (head_ + n) % kRingCapacity;
    size_ -= n;
    *got = static_cast<uint32_t>(n);
    return kOk;
  }

  uint32_t Status(uint32_t* rxWaiting, uint32_t* txWaiting) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_ || stopping_) return kIoError;
    *rxWaiting = static_cast<uint32_t>(size_);
    size_t queued = 0;
    for (const auto& r : queue_) queued += r->bytes.size();
    *txWaiting = static_cast<uint32_t>(queued);
    return kOk;
  }

 private:
  // ---------------------------------------------------------------- I/O thread

  void Run() {
    libusb_context* ctx = ftdi_->usb_ctx;
    for (int i = 0; i < kInTransfers; ++i) {
      in_[i] = libusb_alloc_transfer(0);
      if (in_[i] == nullptr) {
        Lose();
        break;
      }
      // libftdi names endpoints from the chip's side: out_ep brings bytes in.
      libusb_fill_bulk_transfer(in_[i], ftdi_->usb_dev, static_cast<unsigned char>(ftdi_->out_ep),
                                inBuffers_[i].data(), kInTransferSize, &Device::OnIn, this, 0);
      if (libusb_submit_transfer(in_[i]) != 0) {
        Lose();
        break;
      }
      ++inFlight_;
    }
    for (;;) {
      std::shared_ptr<Request> r;
      bool idle = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) break;
        if (!queue_.empty()) {
          r = queue_.front();
          queue_.pop_front();
        } else if (lost_ && inFlight_ == 0) {
          // Nothing left to come back: wait for requests (failed at once)
          // or the close, without spinning on a device that is gone.
          changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
          continue;
        } else {
          idle = true;
        }
      }
      if (idle) {
        timeval tv{0, 100000};
        if (libusb_handle_events_timeout_completed(ctx, &tv, nullptr) == LIBUSB_ERROR_NO_DEVICE)
          Lose();
        continue;
      }
      Execute(*r);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        r->done = true;
      }
      changed_.notify_all();
    }
    WindDown(ctx);
  }

  void WindDown(libusb_context* ctx) {
    for (libusb_transfer* t : in_)
      if (t != nullptr) libusb_cancel_transfer(t);
    const auto until = std::chrono::steady_clock::now() + kWindDown;
    while (inFlight_ > 0 && std::chrono::steady_clock::now() < until) {
      timeval tv{0, 50000};
      libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    if (inFlight_ > 0) return;  // left to libusb, with the context (see ~Device)
    for (libusb_transfer*& t : in_) {
      libusb_free_transfer(t);
      t = nullptr;
    }
  }

  void Execute(Request& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (lost_) {
        r.status = kIoError;
        return;
      }
    }
    libusb_device_handle* usb = ftdi_->usb_dev;
    switch (r.kind) {
      case Request::Kind::kWrite: {
        int sent = 0;
        const int rc =
            libusb_bulk_transfer(usb, static_cast<unsigned char>(ftdi_->in_ep), r.bytes.data(),
                                 static_cast<int>(r.bytes.size()), &sent, kUsbTimeoutMs);
        r.transferred = static_cast<uint32_t>(sent);
        // A timeout is a short write, which the caller sees in the count.
        r.status = rc == 0 || rc == LIBUSB_ERROR_TIMEOUT ? kOk : Failed(rc);
        break;
      }
      case Request::Kind::kLatency:
        r.status = Control(kSetLatencyTimerRequest, r.value);
        break;
      case Request::Kind::kPurge:
        r.status = kOk;
        if (r.value & kPurgeRx) {
          r.status = Control(kResetRequest, kPurgeToHostFifo);
          // What the transfers brought in up to the purge goes with it.
          std::lock_guard<std::mutex> lock(mutex_);
          head_ = size_ = 0;
        }
        if (r.status == kOk && (r.value & kPurgeTx))
          r.status = Control(kResetRequest, kPurgeFromHostFifo);
        break;
      case Request::Kind::kCycle: {
        // The device leaves the bus and comes back as a new one: this
        // handle is finished either way, as with D2XX's port cycle.
        const int rc = libusb_reset_device(usb);
        r.status = rc == 0 || rc == LIBUSB_ERROR_NOT_FOUND ? kOk : kIoError;
        Lose();
        break;
      }
    }
  }

  uint32_t Control(uint8_t request, uint16_t value) {
    const int rc =
        libusb_control_transfer(ftdi_->usb_dev, kRequestOut, request, value,
                                static_cast<uint16_t>(ftdi_->index), nullptr, 0, kUsbTimeoutMs);
    return rc < 0 ? Failed(rc) : kOk;
  }

  uint32_t Failed(int rc) {
    if (rc == LIBUSB_ERROR_NO_DEVICE || rc == LIBUSB_ERROR_IO) Lose();
    return kIoError;
  }

  void Lose() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lost_ = true;
    }
    changed_.notify_all();
  }

  // Runs on the I/O thread, inside libusb's event handling.
  static void LIBUSB_CALL OnIn(libusb_transfer* t) {
    auto* d = static_cast<Device*>(t->user_data);
    switch (t->status) {
      case LIBUSB_TRANSFER_COMPLETED:
        d->Take(t->buffer, t->actual_length);
        [[fallthrough]];
      case LIBUSB_TRANSFER_TIMED_OUT:
        if (d->Stopping()) break;
        if (libusb_submit_transfer(t) == 0) return;
        d->Lose();
        break;
      case LIBUSB_TRANSFER_CANCELLED:
        break;
      default:  // no device, error, stall, overflow: the link is gone
        d->Lose();
        break;
    }
    --d->inFlight_;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // Packet by packet, everything after the status bytes into the ring;
  // what does not fit is lost, as in a full receive buffer.
  void Take(const uint8_t* bytes, int length) {
    const int packet = std::max<int>(static_cast<int>(ftdi_->max_packet_size), kStatusBytes + 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int at = 0; at < length; at += packet) {
        const int end = std::min(at + packet, length);
        for (int i = at + kStatusBytes; i < end && size_ < kRingCapacity; ++i) {
          ring_[(head_ + size_) % kRingCapacity] = bytes[i];
          ++size_;
        }
      }
    }
    changed_.notify_all();
  }

  ftdi_context* const ftdi_;
  std::thread thread_;

  // The I/O thread's own (and ~Device's, after the join).
  std::array<libusb_transfer*, kInTransfers> in_{};
  std::array<std::array<uint8_t, kInTransferSize>, kInTransfers> inBuffers_{};
  int inFlight_ = 0;

  std::mutex mutex_;  // protects everything below
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::vector<uint8_t> ring_ = std::vector<uint8_t>(kRingCapacity);
  size_t head_ = 0;
  size_t size_ = 0;
  bool lost_ = false;
  bool stopping_ = false;
};

// ---------------------------------------------------------------- handles

// Handles are tokens, never pointers, so a stale or made-up handle finds
// nothing instead of freed memory.
class Registry {
 public:
  void* Add(std::shared_ptr<Device> d) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uintptr_t token = next_++;
    devices_[token] = std::move(d);
    return reinterpret_cast<void*>(token);
  }
  std::shared_ptr<Device> Find(void* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(reinterpret_cast<uintptr_t>(handle));
    return it == devices_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Device> Remove(void* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == devices_.end()) return nullptr;
    std::shared_ptr<Device> d = std::move(it->second);
    devices_.erase(it);
    return d;
  }

 private:
  std::mutex mutex_;  // protects the fields below
  uintptr_t next_ = 0x5D2C0001;
  std::map<uintptr_t, std::shared_ptr<Device>> devices_;
};

Registry& Handles() {
  // Never destroyed: a thread still in a call at exit finds it intact.
  static auto* registry = new Registry;
  return *registry;
}

// Whether sysfs lists a device of ours whose product string (or serial
// number) is `text`; true when there is no sysfs to ask. An open that finds
// none returns at once: a caller retrying while the card is unplugged then
// costs no libusb context a time, and libusb's start and stop of its udev
// thread, done thousands of times in a row, once hung in a join.
bool MayBePresent(const char* text, uint32_t flags) {
  namespace fs = std::filesystem;
  std::error_code e;
  fs::directory_iterator it("/sys/bus/usb/devices", e);
  if (e) return true;
  const char* attribute = flags == kOpenByDescription ? "product" : "serial";
  for (const fs::directory_entry& d : it) {
    std::ifstream vendor(d.path() / "idVendor");
    std::string v;
    if (!(vendor >> v) || std::strtol(v.c_str(), nullptr, 16) != kVendor) continue;
    std::ifstream value(d.path() / attribute);
    std::string line;
    std::getline(value, line);
    if (line == text) return true;
  }
  return false;
}

uint32_t Run(void* handle, Request::Kind kind, uint16_t value) {
  std::shared_ptr<Device> d = Handles().Find(handle);
  if (!d) return kInvalidHandle;
  auto r = std::make_shared<Request>();
  r->kind = kind;
  r->value = value;
  return d->Submit(r);
}

}  // namespace
}  // namespace qmx::d2xx

using namespace qmx::d2xx;

extern "C" {

uint32_t FT_OpenEx(void* arg, uint32_t flags, void** handle) {
  if (handle == nullptr || arg == nullptr) return kInvalidParameter;
  if (flags != kOpenByDescription && flags != kOpenBySerialNumber) return kInvalidParameter;
  const char* text = static_cast<const char*>(arg);
  if (!MayBePresent(text, flags)) return kDeviceNotFound;
  // A context of its own for every open: the device list that the open
  // searches comes from the context that opens it, and a device plugged in
  // since the last open is in it.
  ftdi_context* ftdi = ftdi_new();
  if (ftdi == nullptr) return kInsufficientResources;
  int rc = -1;
  for (int product : kProducts) {
    rc = flags == kOpenByDescription ? ftdi_usb_open_desc(ftdi, kVendor, product, text, nullptr)
                                     : ftdi_usb_open_desc(ftdi, kVendor, product, nullptr, text);
    if (rc == 0) break;
  }
  if (rc != 0) {
    ftdi_free(ftdi);
    return kDeviceNotFound;
  }
  auto d = std::make_shared<Device>(ftdi);
  d->Start();
  *handle = Handles().Add(std::move(d));
  return kOk;
}

uint32_t FT_CyclePort(void* handle) {
  return Run(handle, Request::Kind::kCycle, 0);
}

uint32_t FT_SetLatencyTimer(void* handle, uint8_t ms) {
  if (ms == 0) return kInvalidParameter;
  return Run(handle, Request::Kind::kLatency, ms);
}

uint32_t FT_Write(void* handle, void* bytes, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (written == nullptr || (bytes == nullptr && length > 0)) return kInvalidParameter;
  std::shared_ptr<Device> d = Handles().Find(handle);
  if (!d) return kInvalidHandle;
  if (length == 0) return kOk;
  auto r = std::make_shared<Request>();
  r->kind = Request::Kind::kWrite;
  const auto* p = static_cast<const uint8_t*>(bytes);
  r->bytes.assign(p, p + length);
  const uint32_t status = d->Submit(r);
  if (status == kOk) *written = r->transferred;
  return status;
}

uint32_t FT_Read(void* handle, void* bytes, uint32_t length, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (read == nullptr || (bytes == nullptr && length > 0)) return kInvalidParameter;
  std::shared_ptr<Device> d = Handles().Find(handle);
  if (!d) return kInvalidHandle;
  return d->Read(static_cast<uint8_t*>(bytes), length, read);
}

uint32_t FT_GetStatus(void* handle, uint32_t* rxWaiting, uint32_t* txWaiting, uint32_t* events) {
  if (rxWaiting == nullptr || txWaiting == nullptr || events == nullptr) return kInvalidParameter;
  std::shared_ptr<Device> d = Handles().Find(handle);
  if (!d) return kInvalidHandle;
  *events = 0;
  return d->Status(rxWaiting, txWaiting);
}

uint32_t FT_Purge(void* handle, uint32_t mask) {
  return Run(handle, Request::Kind::kPurge, static_cast<uint16_t>(mask & (kPurgeRx | kPurgeTx)));
}

uint32_t FT_Close(void* handle) {
  std::shared_ptr<Device> d = Handles().Remove(handle);
  if (!d) return kInvalidHandle;
  d->Stop();
  return kOk;  // the USB side is released when the last call on it returns
}

}  // extern "C"
