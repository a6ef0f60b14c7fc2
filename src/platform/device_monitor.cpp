/*
 * Start opens the announcement socket, an inotify watch on the disks folder and, where block
 * devices are listed, a udev monitor, then hands them to one thread that waits on all of them in
 * Run. Announcements reach the callback as they were sent. The other two sources only prompt a
 * fresh look at the disks or devices, which is compared with the last known state, so the callback
 * hears differences and not raw events. Everything opened lives in State; Stop wakes the thread
 * through an eventfd, joins it and only then releases State.
 */
#include "platform/device_monitor.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/block_device.h"
#include "platform/hex_text.h"
#include "platform/virtual_disk.h"

namespace kelvara {

namespace {

// What changes the set of virtual disks: their files coming, going, replaced or rewritten.
constexpr uint32_t kDiskFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR;

// "disk12.img" / "disk12.json" → 12.
bool DiskNumberOfName(const std::string& name, uint32_t* number) {
  // %n stores how many characters were read and is not counted in the result, so 1 means the
  // number was found. For "disk12.img" n is 12, used is 6 and the tail is ".img". A name such as
  // "disk12.img.tmp" has another tail and is refused.
  unsigned n = 0;
  int used = 0;
  if (std::sscanf(name.c_str(), "disk%u%n", &n, &used) != 1 || used <= 4) return false;
  std::string tail = name.substr(static_cast<size_t>(used));
  if (tail != ".img" && tail != ".json") return false;
  *number = n;
  return true;
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from where it stopped.
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return HexBytes(raw.data(), raw.size());
}

}  // namespace

// What Start opens and Run uses. Once the thread runs, diskPresent and listedBlock belong to it
// alone and need no lock; running and watchingDisks are atomic because the accessors read them
// from other threads. The destructor releases whatever was opened, which is why Start can simply
// return at a failure.
struct DeviceMonitor::State {
  Callback callback;
  int sock = -1;
  int stopFd = -1;
  int inotifyFd = -1;
  udev* udevContext = nullptr;
  udev_monitor* udevMonitor = nullptr;
  std::string socketPath;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> watchingDisks{false};
  std::map<uint32_t, bool> diskPresent;  // virtual disks by number
  std::set<std::string> listedBlock;     // kernel names of the listed block devices

  ~State() { Close(); }
  // Each member is reset once released, so a second call does nothing. An empty socketPath means
  // that no socket file was bound, and nothing is unlinked then.
  void Close() {
    for (int* fd : {&sock, &stopFd, &inotifyFd})
      if (*fd >= 0) ::close(*fd), *fd = -1;
    if (udevMonitor) udev_monitor_unref(udevMonitor), udevMonitor = nullptr;
    if (udevContext) udev_unref(udevContext), udevContext = nullptr;
    if (!socketPath.empty()) ::unlink(socketPath.c_str()), socketPath.clear();
  }
};

namespace {

// Present means that the settings load, say attached, and the image file exists. The number is
// checked first because it may come from any file name in the folder. With an error code given,
// exists() returns false on failure and does not throw.
bool DiskIsPresent(const VirtualDisks& disks, uint32_t number) {
  VirtualDiskSpec spec;
  std::error_code ec;
  return number <= kMaxDiskNumber && disks.Load(number, &spec) == ERROR_SUCCESS && spec.attached &&
         std::filesystem::exists(disks.ImagePath(number), ec);
}

std::set<std::string> ListedBlockNames() {
  std::set<std::string> names;
  for (const auto& d : ListBlockDevices()) names.insert(d.name);
  return names;
}

}  // namespace

DeviceMonitor::DeviceMonitor(MachineRoot root) : root_(std::move(root)) {}

DeviceMonitor::~DeviceMonitor() { Stop(); }

// The thread can end by itself when poll fails. Running is false then, but state_ remains, so Stop
// must be called before Start works again.
bool DeviceMonitor::Running() const { return state_ && state_->running.load(); }
bool DeviceMonitor::WatchesVirtualDisks() const { return state_ && state_->watchingDisks.load(); }
bool DeviceMonitor::WatchesBlockDevices() const { return state_ && state_->udevMonitor; }
std::string DeviceMonitor::SocketPath() const { return state_ ? state_->socketPath : std::string(); }

WinError DeviceMonitor::Start(Callback callback) {
  // state_ is set only at the very end, so a Start that failed leaves the monitor as if it had
  // never been started, and it can be tried again.
  if (state_) return ERROR_ALREADY_EXISTS;
  if (WinError err = EnsureDeviceChangeFolder(root_)) return err;
  auto s = std::make_unique<State>();
  s->callback = std::move(callback);

  // The announcement socket: a name of its own in the channel folder, readable by its owner.
  s->sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->sock < 0) return WinErrorFromErrno(errno);
  std::filesystem::path path =
      DeviceChangeFolder(root_) / ("monitor-" + std::to_string(::getpid()) + "-" + RandomHex(8) + ".sock");
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A root whose path is too long for a socket address cannot listen.
  if (path.native().size() >= sizeof addr.sun_path) return ERROR_INVALID_NAME;
  // The path must be shorter than sun_path, so that the zeroed address keeps a terminating null
  // byte after it.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::bind(s->sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return WinErrorFromErrno(errno);
  // Recorded only after bind succeeded: from here on the file is ours, and State removes it on
  // every way out.
  s->socketPath = path.string();
  int on = 1;
  // SO_PASSCRED has the kernel attach the sender's credentials to each datagram. Run drops
  // datagrams that come without them, so no announcement would be heard without this option.
  if (::chmod(path.c_str(), 0600) != 0 || ::setsockopt(s->sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return WinErrorFromErrno(errno);

  s->stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->stopFd < 0) return WinErrorFromErrno(errno);

  // Virtual disks: their folder's entries.
  std::error_code ec;
  // A failure here is not reported: the watch below then fails as well and this source stays off.
  std::filesystem::create_directories(root_.DisksDir(), ec);
  s->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->inotifyFd >= 0 &&
      ::inotify_add_watch(s->inotifyFd, root_.DisksDir().c_str(), kDiskFolderEvents) < 0) {
    ::close(s->inotifyFd);
    s->inotifyFd = -1;
  }
  if (s->inotifyFd >= 0) {
    s->watchingDisks = true;
    VirtualDisks disks(root_);
    // The disks are read after the watch is in place. A change between the two is still queued as
    // an event and compared with this state later; in the other order it could be missed.
    for (uint32_t n : disks.Numbers()) s->diskPresent[n] = DiskIsPresent(disks, n);
  }

  // Block devices, where this root lists them (all real disks, or only the loop devices named).
  if (BlockDevicesEnabled() || !ConfiguredLoopDevices().empty()) {
    s->udevContext = udev_new();
    if (s->udevContext) {
      // From udevd once it has processed the device, else the kernel's own events.
      const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
      s->udevMonitor = udev_monitor_new_from_netlink(s->udevContext, source);
      // The filter has to be set before receiving is enabled. It lets whole disks through and
      // leaves partitions out.
      if (s->udevMonitor && (udev_monitor_filter_add_match_subsystem_devtype(s->udevMonitor, "block", "disk") < 0 ||
                             udev_monitor_enable_receiving(s->udevMonitor) < 0)) {
        udev_monitor_unref(s->udevMonitor);
        s->udevMonitor = nullptr;
      }
    }
    // Taken once events are being received, for the same reason as with the disks: a device that
    // joins meanwhile is in the list or in an event.
    if (s->udevMonitor) s->listedBlock = ListedBlockNames();
  }

  State* raw = s.get();
  // Set before the thread exists, so that it cannot overwrite the false that Run stores when it
  // ends.
  raw->running = true;
  // The thread gets the plain pointer because state_ is not assigned yet. Moving the unique_ptr
  // does not move the State, so the pointer holds until Stop has joined the thread.
  raw->thread = std::thread([this, raw] { Run(raw); });
  state_ = std::move(s);
  return ERROR_SUCCESS;
}

void DeviceMonitor::Stop() {
  if (!state_) return;
  if (state_->thread.joinable()) {
    uint64_t one = 1;
    while (::write(state_->stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The join comes before the reset, since the thread uses the descriptors and the callback in
    // State until it returns.
    state_->thread.join();
  }
  state_.reset();
}

// The thread's loop. Each turn waits without a timeout, then handles the sources that are ready,
// in a fixed order. Callbacks run in here, so a slow one delays all sources and Stop.
void DeviceMonitor::Run(State* s) {
  auto emit = [s](uint32_t event, DeviceEventSource source, const std::string& detail) {
    DeviceChangeEvent e;
    e.event = event;
    e.source = source;
    e.detail = detail;
    s->callback(e);
  };

  while (true) {
    // Built anew each turn because the inotify source can end while running. Index 0 is the stop
    // descriptor, so an inotifyAt or udevAt of 0 means that the source is absent.
    std::vector<pollfd> fds{{s->stopFd, POLLIN, 0}, {s->sock, POLLIN, 0}};
    size_t inotifyAt = 0, udevAt = 0;
    if (s->inotifyFd >= 0) inotifyAt = fds.size(), fds.push_back({s->inotifyFd, POLLIN, 0});
    if (s->udevMonitor) udevAt = fds.size(), fds.push_back({udev_monitor_get_fd(s->udevMonitor), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stopping comes first: events that are ready in the same turn are no longer reported.
    if (fds[0].revents) break;

    if (fds[1].revents & POLLIN) {
      // Announcements: whole, well-formed datagrams from this user (or root) only.
      while (true) {
        // Twice the 32 bytes of a message, so a longer datagram shows as such: one of 40 bytes
        // arrives whole and fails the length check, one of 100 bytes sets MSG_TRUNC.
        alignas(DeviceChangeMessage) uint8_t buffer[64];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buffer, sizeof buffer};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(s->sock, &msg, MSG_DONTWAIT);
        // Usually EAGAIN, when the queue is empty. A refused datagram only moves on to the next
        // one.
        if (n < 0) break;
        bool trusted = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            trusted = cred.uid == ::geteuid() || cred.uid == 0;
          }
        if (!trusted || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
            !ValidDeviceChangeMessage(buffer, static_cast<size_t>(n)))
          continue;
        DeviceChangeMessage m;
        std::memcpy(&m, buffer, sizeof m);
        DeviceChangeEvent e;
        e.event = m.event;
        e.hasVolume = m.hasVolume == 1;
        e.volume = m.volume;
        e.source = DeviceEventSource::kAnnouncement;
        s->callback(e);
      }
    }

    if (inotifyAt && (fds[inotifyAt].revents & POLLIN)) {
      // A set, so a burst of events about one disk, such as its .img and .json being written,
      // leads to one check.
      std::set<uint32_t> touched;
      bool rescanAll = false, rewatch = false;
      alignas(inotify_event) char buffer[8192];
      while (true) {
        ssize_t n = ::read(s->inotifyFd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
          // The kernel dropped events, so the names read here are not complete and every disk has
          // to be looked at.
          if (ev->mask & IN_Q_OVERFLOW) rescanAll = true;
          if (ev->mask & IN_IGNORED) rescanAll = rewatch = true;  // the folder itself went away
          uint32_t number = 0;
          if (ev->len && DiskNumberOfName(ev->name, &number)) touched.insert(number);
          // Records vary in length: ev->len counts the name with its padding and is 0 when the
          // event carries no name.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      if (rewatch) {
        // Watch the folder again as it is made anew; without it, this source ends.
        std::error_code ec;
        std::filesystem::create_directories(root_.DisksDir(), ec);
        // The new watch is set before the rescan below, so disks put into the new folder meanwhile
        // are found by one or the other. If it fails, the rescan still runs once and reports the
        // disks that went with the folder.
        if (::inotify_add_watch(s->inotifyFd, root_.DisksDir().c_str(), kDiskFolderEvents) < 0) {
          s->watchingDisks = false;
          ::close(s->inotifyFd);
          s->inotifyFd = -1;
        }
      }
      VirtualDisks disks(root_);
      if (rescanAll) {
        // The known disks are needed as well as those found now, or a disk that vanished would
        // never be checked.
        for (const auto& [number, present] : s->diskPresent) touched.insert(number);
        for (uint32_t number : disks.Numbers()) touched.insert(number);
      }
      for (uint32_t number : touched) {
        bool present = DiskIsPresent(disks, number);
        // A number not seen before starts as false. If disk3.json appears without its image,
        // nothing changes and nothing is sent; when disk3.img follows and the disk is attached,
        // that is one event.
        bool& known = s->diskPresent[number];
        if (present == known) continue;
        known = present;
        emit(kDeviceNodesChanged, DeviceEventSource::kVirtualDisk, "disk" + std::to_string(number));
      }
    }

    if (udevAt && (fds[udevAt].revents & POLLIN)) {
      std::set<std::string> changedListed;
      bool any = false;
      while (udev_device* device = udev_monitor_receive_device(s->udevMonitor)) {
        any = true;
        const char* action = udev_device_get_action(device);
        const char* name = udev_device_get_sysname(device);
        // The name is copied because the string belongs to the device, which is released on the
        // next line. Whether it is a listed device is decided below.
        if (action && name && std::strcmp(action, "change") == 0) changedListed.insert(name);
        udev_device_unref(device);
      }
      if (any) {
        // The list is read once for the whole batch. A device that came and went within it is in
        // neither list and causes no event.
        std::set<std::string> now = ListedBlockNames();
        std::set<std::string> report;
        // A device that is new and also changed enters the set once, so it gives one event.
        for (const auto& name : now)
          if (!s->listedBlock.count(name) || changedListed.count(name)) report.insert(name);
        for (const auto& name : s->listedBlock)
          if (!now.count(name)) report.insert(name);
        s->listedBlock = std::move(now);
        for (const auto& name : report) emit(kDeviceNodesChanged, DeviceEventSource::kBlockDevice, name);
      }
    }
  }
  s->running = false;
}

}  // namespace kelvara
