// The umockdev side of the emulated bus: the device in the testbed's sysfs,
// the usbdevfs ioctls libusb issues (capabilities, claims, URBs submitted,
// reaped and discarded, resets), and the thread that completes bulk-IN
// URBs when the chip has packets due.
#include "usb/usb_testbed.h"

#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qmx::sim::usb {

namespace {

constexpr char kDevNode[] = "/dev/bus/usb/001/002";
constexpr uint32_t kCapabilities = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
constexpr uint8_t kUrbControl = USBDEVFS_URB_TYPE_CONTROL;
constexpr uint8_t kUrbBulk = USBDEVFS_URB_TYPE_BULK;
constexpr size_t kSetupSize = 8;

// One submitted URB: the client's structure and its buffer, as umockdev
// mirrors them; both referenced until the URB is reaped.
struct Urb {
  UMockdevIoctlData* urb = nullptr;
  UMockdevIoctlData* buffer = nullptr;  // null for an empty one
  uint8_t endpoint = 0;
  int length = 0;
  int status = 0;
  int actual = 0;
  std::vector<uint8_t> payload;  // bulk IN: the packets, copied in when reaped
};

void Release(Urb& u) {
  if (u.buffer) g_object_unref(u.buffer);
  if (u.urb) g_object_unref(u.urb);
  u.urb = u.buffer = nullptr;
}

// An open device file.
struct Client {
  uint64_t generation = 0;  // the device's generation when it was opened
  std::deque<Urb> pendingIn;
  std::deque<Urb> reapable;
  UMockdevIoctlData* heldReap = nullptr;  // a reap answered later, with its argument
  uint64_t heldReapUntilUs = 0;
};

// An ioctl's answer, given once the mutex is let go.
struct Completion {
  UMockdevIoctlClient* client;
  long result;
  int error;
};

}  // namespace

struct UsbTestbed::Impl {
  explicit Impl(const ChipConfig& config) : chip(config) {}

  FtdiChip chip;
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string sysPath;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  std::mutex mutex;  // protects the chip and everything below
  std::condition_variable wake;
  std::map<UMockdevIoctlClient*, Client> clients;
  uint64_t generation = 1;
  bool plugged = false;
  bool stop = false;
  bool serviceQueued = false;
  GMainContext* worker = nullptr;  // umockdev's worker thread's context, once seen
  std::atomic<int> servicesPending{0};
  std::thread timing;

  uint64_t NowUs() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  }

  // ---------------------------------------------------------------- sysfs

  void AddDevice() {
    gchar* path = umockdev_testbed_add_device(
        testbed, "usb", "1-1", nullptr,
        // attributes
        "dev", "189:1", "busnum", "1", "devnum", "2", "idVendor", "0403", "idProduct", "6001",
        "bcdDevice", "0600", "speed", "12", "bConfigurationValue", "1", "bNumConfigurations", "1",
        "manufacturer", "QMX", "product", FtdiChip::kProduct, "serial", "QMX7K0001", nullptr,
        // properties
        "DEVNAME", kDevNode, "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "002",
        "ID_VENDOR_ID", "0403", "ID_MODEL_ID", "6001", "PRODUCT", "403/6001/600", nullptr);
    if (path == nullptr) throw std::runtime_error("umockdev refused the USB device");
    sysPath = path;
    g_free(path);
    std::vector<uint8_t> d = FtdiChip::Descriptors();
    umockdev_testbed_set_attribute_binary(testbed, sysPath.c_str(), "descriptors", d.data(),
                                          static_cast<gint>(d.size()));
    // The device file itself: umockdev connects its opens to the handler.
    const std::filesystem::path node = DevNodePath();
    std::filesystem::create_directories(node.parent_path());
    std::ofstream{node};
  }

  std::filesystem::path DevNodePath() const {
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::filesystem::path node = std::filesystem::path(root) / (kDevNode + 1);
    g_free(root);
    return node;
  }

  void RemoveDevice() {
    umockdev_testbed_remove_device(testbed, sysPath.c_str());
    std::error_code ignored;
    std::filesystem::remove(DevNodePath(), ignored);
  }

  // ---------------------------------------------------------------- ioctls

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    std::vector<Completion> done;
    {
      auto* impl = static_cast<Impl*>(self);
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->Handle(client, done);
    }
    Finish(done);
    return TRUE;
  }

  static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (!impl->worker) impl->worker = g_main_context_ref_thread_default();
    // Held until its file is closed: umockdev keeps no reference of its own.
    g_object_ref(client);
    // A file opened while the device is away belongs to no device.
    impl->clients[client].generation = impl->plugged ? impl->generation : 0;
  }

  // Forgets a client whose file was closed: umockdev 0.17 does not say so
  // by its client-vanished signal, so the timing thread looks for them.
  void DropClosed(std::vector<UMockdevIoctlClient*>& closed) {
    for (auto it = clients.begin(); it != clients.end();) {
      if (umockdev_ioctl_client_get_connected(it->first)) {
        ++it;
        continue;
      }
      for (auto* q : {&it->second.pendingIn, &it->second.reapable})
        for (Urb& u : *q) Release(u);
      if (it->second.heldReap) g_object_unref(it->second.heldReap);
      closed.push_back(it->first);
      it = clients.erase(it);
    }
  }

  static void Finish(std::vector<Completion>& done) {
    for (const Completion& c : done) {
      umockdev_ioctl_client_complete(c.client, c.result, c.error);
      g_object_unref(c.client);
    }
    done.clear();
  }

  static void Answer(std::vector<Completion>& done, UMockdevIoctlClient* client, long result,
                     int error = 0) {
    done.push_back({static_cast<UMockdevIoctlClient*>(g_object_ref(client)), result, error});
  }

  bool Alive(const Client& c) const { return plugged && c.generation == generation; }

  template <typename T>
  static T* Resolve(UMockdevIoctlData* data, UMockdevIoctlData*& out, size_t offset = 0) {
    GError* error = nullptr;
    out = umockdev_ioctl_data_resolve(data, offset, sizeof(T), &error);
    if (error) g_error_free(error);
    return out ? reinterpret_cast<T*>(out->data) : nullptr;
  }

  void Handle(UMockdevIoctlClient* client, std::vector<Completion>& done) {
    Client& c = clients[client];
    const bool alive = Alive(c);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* data = nullptr;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES:
        if (Resolve<uint32_t>(arg, data)) {
          uint32_t caps = kCapabilities;
          umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
        }
        Answer(done, client, 0);
        break;
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP:
        Answer(done, client, alive ? 0 : -1, alive ? 0 : ENODEV);
        break;
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:
        Answer(done, client, -1, alive ? ENODATA : ENODEV);  // no kernel driver bound
        break;
      case USBDEVFS_CONNECTINFO:
        if (auto* info = Resolve<usbdevfs_connectinfo>(arg, data)) {
          usbdevfs_connectinfo reply{};
          reply.devnum = 2;
          reply.slow = 0;
          (void)info;
          umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&reply), sizeof reply);
        }
        Answer(done, client, alive ? 0 : -1, alive ? 0 : ENODEV);
        break;
      case USBDEVFS_RESET:
        if (!alive) {
          Answer(done, client, -1, ENODEV);
          break;
        }
        // The chip re-enumerates: this file is finished, as after a cycle.
        chip.BusReset();
        ++generation;
        EndStale(done, true);
        Answer(done, client, 0);
        break;
      case USBDEVFS_CONTROL:
        SyncControl(client, c, arg, done);
        break;
      case USBDEVFS_SUBMITURB:
        Submit(client, c, arg, done);
        break;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        Reap(client, c, arg, done);
        break;
      case USBDEVFS_DISCARDURB:
        Discard(client, c, arg, done);
        break;
      default:
        Answer(done, client, -1, ENOTTY);
        break;
    }
    if (data) g_object_unref(data);
  }

  void SyncControl(UMockdevIoctlClient* client, Client& c, UMockdevIoctlData* arg,
                   std::vector<Completion>& done) {
    UMockdevIoctlData* data = nullptr;
    auto* t = Resolve<usbdevfs_ctrltransfer>(arg, data);
    if (!t || !Alive(c)) {
      Answer(done, client, -1, t ? ENODEV : EFAULT);
      if (data) g_object_unref(data);
      return;
    }
    const ControlSetup setup{t->bRequestType, t->bRequest, t->wValue, t->wIndex, t->wLength};
    std::vector<uint8_t> bytes(setup.length);
    const int n = chip.Control(setup, bytes.data(), NowUs());
    if (n > 0 && (setup.requestType & 0x80)) {
      GError* error = nullptr;
      UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
          data, offsetof(usbdevfs_ctrltransfer, data), setup.length, &error);
      if (error) g_error_free(error);
      if (buffer) {
        umockdev_ioctl_data_update(buffer, 0, bytes.data(), n);
        g_object_unref(buffer);
      }
    }
    Answer(done, client, n < 0 ? -1 : n, n < 0 ? EPIPE : 0);
    g_object_unref(data);
  }

  void Submit(UMockdevIoctlClient* client, Client& c, UMockdevIoctlData* arg,
              std::vector<Completion>& done) {
    Urb u;
    auto* urb = Resolve<usbdevfs_urb>(arg, u.urb);
    if (!urb || !Alive(c)) {
      Answer(done, client, -1, urb ? ENODEV : EFAULT);
      Release(u);
      return;
    }
    u.endpoint = urb->endpoint;
    u.length = urb->buffer_length;
    if (u.length > 0) {
      GError* error = nullptr;
      u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(u.length), &error);
      if (error) g_error_free(error);
    }
    uint8_t* bytes = u.buffer ? u.buffer->data : nullptr;
    const uint64_t now = NowUs();
    if (urb->type == kUrbControl && u.length >= static_cast<int>(kSetupSize) && bytes) {
      ControlSetup setup;
      setup.requestType = bytes[0];
      setup.request = bytes[1];
      setup.value = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
      setup.index = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
      setup.length = static_cast<uint16_t>(
          std::min<int>(bytes[6] | bytes[7] << 8, u.length - static_cast<int>(kSetupSize)));
      std::vector<uint8_t> reply(setup.length);
      const int n = chip.Control(setup, reply.data(), now);
      if (n > 0 && (setup.requestType & 0x80))
        umockdev_ioctl_data_update(u.buffer, kSetupSize, reply.data(), n);
      u.status = n < 0 ? -EPIPE : 0;
      u.actual = n < 0 ? 0 : (setup.requestType & 0x80) ? n : setup.length;
      c.reapable.push_back(u);
    } else if (urb->type == kUrbBulk && u.endpoint == FtdiChip::kOutEndpoint) {
      if (bytes) chip.BulkOut(bytes, static_cast<size_t>(u.length), now);
      u.actual = u.length;
      c.reapable.push_back(u);
    } else if (urb->type == kUrbBulk && u.endpoint == FtdiChip::kInEndpoint) {
      c.pendingIn.push_back(u);
    } else {
      Answer(done, client, -1, EINVAL);
      Release(u);
      return;
    }
    Answer(done, client, 0);
    wake.notify_all();
  }

  void Reap(UMockdevIoctlClient* client, Client& c, UMockdevIoctlData* arg,
            std::vector<Completion>& done) {
    UMockdevIoctlData* where = nullptr;
    if (!Resolve<void*>(arg, where)) {
      Answer(done, client, -1, EFAULT);
      return;
    }
    if (!c.reapable.empty() || !Alive(c)) {
      AnswerReap(client, c, where, done);
      g_object_unref(where);
      return;
    }
    // Nothing yet: answered when an URB completes, or with EAGAIN shortly.
    c.heldReap = where;
    c.heldReapUntilUs = NowUs() + kIdleReapUs;
    wake.notify_all();
  }

  // Hands the oldest completed URB to a reap, else says why there is none.
  void AnswerReap(UMockdevIoctlClient* client, Client& c, UMockdevIoctlData* where,
                  std::vector<Completion>& done) {
    if (c.reapable.empty()) {
      Answer(done, client, -1, Alive(c) ? EAGAIN : ENODEV);
      return;
    }
    Urb u = c.reapable.front();
    c.reapable.pop_front();
    if (!u.payload.empty() && u.buffer)
      umockdev_ioctl_data_update(u.buffer, 0, u.payload.data(),
                                 static_cast<gint>(u.payload.size()));
    umockdev_ioctl_data_update(u.urb, offsetof(usbdevfs_urb, status),
                               reinterpret_cast<guint8*>(&u.status), sizeof u.status);
    umockdev_ioctl_data_update(u.urb, offsetof(usbdevfs_urb, actual_length),
                               reinterpret_cast<guint8*>(&u.actual), sizeof u.actual);
    umockdev_ioctl_data_set_ptr(where, 0, u.urb);
    Answer(done, client, 0);
    Release(u);
  }

  void Discard(UMockdevIoctlClient* client, Client& c, UMockdevIoctlData* arg,
               std::vector<Completion>& done) {
    gulong address = 0;
    std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, arg->data_len));
    for (auto it = c.pendingIn.begin(); it != c.pendingIn.end(); ++it) {
      if (it->urb->client_addr != address) continue;
      Urb u = *it;
      c.pendingIn.erase(it);
      u.status = -ENOENT;
      u.actual = 0;
      c.reapable.push_back(u);
      Answer(done, client, 0);
      return;
    }
    Answer(done, client, -1, EINVAL);
  }

  // Files of an earlier generation: their IN URBs end with ENODEV, and a
  // reap they hold is answered.
  void EndStale(std::vector<Completion>& done, bool onWorker) {
    for (auto& [client, c] : clients) {
      if (Alive(c)) continue;
      while (!c.pendingIn.empty()) {
        Urb u = c.pendingIn.front();
        c.pendingIn.pop_front();
        u.status = -ENODEV;
        u.actual = 0;
        c.reapable.push_back(u);
      }
      if (onWorker) AnswerHeld(client, c, done);
    }
  }

  void AnswerHeld(UMockdevIoctlClient* client, Client& c, std::vector<Completion>& done) {
    if (!c.heldReap) return;
    UMockdevIoctlData* where = c.heldReap;
    c.heldReap = nullptr;
    AnswerReap(client, c, where, done);
    g_object_unref(where);
  }

  // ---------------------------------------------------------------- timing

  // The timing thread: fills the bulk-IN URBs that are due and wakes the
  // worker for what only it may do. Every umockdev object is touched on
  // umockdev's worker thread alone, whose hand-offs are GLib's own.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      const uint64_t now = NowUs();
      uint64_t next = now + 20000;  // closed files are looked for this often
      bool service = false;
      for (auto& [client, c] : clients) {
        while (Alive(c) && !c.pendingIn.empty()) {
          Urb& u = c.pendingIn.front();
          u.payload.resize(static_cast<size_t>(u.length));
          const size_t n = chip.BulkIn(u.payload.data(), u.payload.size(), now);
          if (n == 0) break;
          u.payload.resize(n);
          u.status = 0;
          u.actual = static_cast<int>(n);
          c.reapable.push_back(std::move(u));
          c.pendingIn.pop_front();
        }
        if (Alive(c) && !c.pendingIn.empty()) next = std::min(next, chip.NextInDueUs());
        if (c.heldReap && (!c.reapable.empty() || !Alive(c) || now >= c.heldReapUntilUs))
          service = true;
        else if (c.heldReap)
          next = std::min(next, c.heldReapUntilUs);
        if (!umockdev_ioctl_client_get_connected(client)) service = true;
      }
      if (service && worker && !serviceQueued) {
        serviceQueued = true;
        ++servicesPending;
        g_main_context_invoke(worker, &Impl::Service, this);
      }
      if (next > now) wake.wait_for(lock, std::chrono::microseconds(next - now));
    }
  }

  // On umockdev's worker thread: answers the held reaps that are due and
  // forgets closed files.
  static gboolean Service(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::vector<Completion> done;
    std::vector<UMockdevIoctlClient*> closed;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->serviceQueued = false;
      const uint64_t now = impl->NowUs();
      for (auto& [client, c] : impl->clients)
        if (c.heldReap && (!c.reapable.empty() || !impl->Alive(c) || now >= c.heldReapUntilUs))
          impl->AnswerHeld(client, c, done);
      impl->DropClosed(closed);
    }
    Finish(done);
    for (auto* c : closed) g_object_unref(c);
    impl->wake.notify_all();
    --impl->servicesPending;
    return G_SOURCE_REMOVE;
  }
};

bool UsbTestbed::InMockEnvironment() {
  // Whether ioctl is umockdev's: its own check looks at the environment,
  // not at what was preloaded.
  Dl_info info{};
  void* ioctlFn = dlsym(RTLD_DEFAULT, "ioctl");
  return ioctlFn && dladdr(ioctlFn, &info) && info.dli_fname &&
         std::strstr(info.dli_fname, "libumockdev-preload") != nullptr;
}

UsbTestbed::UsbTestbed(const ChipConfig& config) : impl_(std::make_unique<Impl>(config)) {
  Impl& i = *impl_;
  i.testbed = umockdev_testbed_new();
  i.AddDevice();
  i.handler = umockdev_ioctl_base_new();
  g_signal_connect(i.handler, "handle-ioctl", G_CALLBACK(&Impl::OnIoctl), &i);
  g_signal_connect(i.handler, "client-connected", G_CALLBACK(&Impl::OnConnected), &i);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(i.testbed, kDevNode, i.handler, &error)) {
    std::string why = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("umockdev cannot attach the USB device's ioctls: " + why);
  }
  i.plugged = true;
  i.timing = std::thread(&Impl::Run, &i);
}

UsbTestbed::~UsbTestbed() {
  Impl& i = *impl_;
  {
    std::lock_guard<std::mutex> lock(i.mutex);
    i.stop = true;
  }
  i.wake.notify_all();
  i.timing.join();
  // A service still queued on the worker runs before this is freed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (i.servicesPending.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  umockdev_testbed_detach_ioctl(i.testbed, kDevNode, nullptr);
  g_object_unref(i.handler);
  g_object_unref(i.testbed);
  if (i.worker) g_main_context_unref(i.worker);
}

UsbTestbed::Access UsbTestbed::Lock() {
  return Access(impl_->mutex, impl_->chip);
}

void UsbTestbed::Unplug() {
  Impl& i = *impl_;
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lock(i.mutex);
    if (!i.plugged) return;
    i.plugged = false;
    ++i.generation;
    i.EndStale(done, false);
  }
  Impl::Finish(done);
  i.wake.notify_all();
  i.RemoveDevice();
}

void UsbTestbed::Plug() {
  Impl& i = *impl_;
  {
    std::lock_guard<std::mutex> lock(i.mutex);
    if (i.plugged) return;
  }
  i.AddDevice();
  std::lock_guard<std::mutex> lock(i.mutex);
  i.chip.BusReset();
  i.plugged = true;
}

bool UsbTestbed::Plugged() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->plugged;
}

int UsbTestbed::OpenClients() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->clients.size());
}

}  // namespace qmx::sim::usb
