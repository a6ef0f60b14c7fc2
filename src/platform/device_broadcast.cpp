#include "platform/device_broadcast.h"
#include "platform/local_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace kelvara {

namespace {

using Clock = std::chrono::steady_clock;

bool IsKnownEvent(uint32_t event) {
  return event == kDeviceNodesChanged || event == kDeviceArrival || event == kDeviceRemovePending ||
         event == kDeviceRemoveComplete;
}

// The folder as an open descriptor, after checking that it is a real folder that only its owner
// can change. create (listeners): make it (and the run folder) when missing, and it must be this
// user's. *absent when it does not exist.
WinError OpenChannelFolder(const MachineRoot& root, bool create, int* dirFd, bool* absent) {
  *dirFd = -1;
  *absent = false;
  std::filesystem::path folder = DeviceChangeFolder(root);
  if (create) {
    if (::mkdir(root.RunDir().c_str(), 0700) != 0 && errno != EEXIST) return WinErrorFromErrno(errno);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return WinErrorFromErrno(errno);
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && !create) {
      *absent = true;
      return ERROR_SUCCESS;
    }
    // A symbolic link in place of the folder (ELOOP) or anything that is not a folder.
    return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : WinErrorFromErrno(errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    WinError err = WinErrorFromErrno(errno);
    ::close(fd);
    return err;
  }
  uid_t self = ::geteuid();
  if (st.st_uid == self) {
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
      ::close(fd);
      return ERROR_ACCESS_DENIED;
    }
  } else if (create || self != 0 || (st.st_mode & 022) != 0) {
    // Someone else's folder: nobody listens in it; only root announces into it, and only when
    // nobody but its owner can plant sockets there.
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  *dirFd = fd;
  return ERROR_SUCCESS;
}

struct Pending {
  int fd = -1;
};

}  // namespace

std::filesystem::path DeviceChangeFolder(const MachineRoot& root) { return root.RunDir() / "devchange"; }

WinError EnsureDeviceChangeFolder(const MachineRoot& root) {
  int fd = -1;
  bool absent = false;
  WinError err = OpenChannelFolder(root, true, &fd, &absent);
  if (fd >= 0) ::close(fd);
  return err;
}

bool ValidDeviceChangeMessage(const void* data, size_t length) {
  if (!data || length != sizeof(DeviceChangeMessage)) return false;
  DeviceChangeMessage m;
  std::memcpy(&m, data, sizeof m);
  if (m.magic != kDeviceChangeMagic || !IsKnownEvent(m.event) || m.hasVolume > 1) return false;
  if (m.hasVolume)
    return m.volume.size == sizeof(DeviceBroadcastVolume) && m.volume.deviceType == kDeviceTypeVolume &&
           m.volume.reserved == 0 && (m.volume.unitMask >> 26) == 0;
  return m.volume.size == 0 && m.volume.deviceType == 0 && m.volume.unitMask == 0 && m.volume.flags == 0;
}

WinError BroadcastDeviceChange(const MachineRoot& root, uint32_t event, const DeviceBroadcastVolume* volume,
                               uint32_t timeoutMs, BroadcastReport* report) {
  BroadcastReport local;
  BroadcastReport& rep = report ? *report : local;
  rep = BroadcastReport{};
  if (!IsKnownEvent(event)) return ERROR_INVALID_PARAMETER;
  DeviceChangeMessage message;
  message.magic = kDeviceChangeMagic;
  message.event = event;
  if (volume) {
    message.hasVolume = 1;
    message.volume = *volume;
  } else {
    message.volume.size = 0;  // no record: all of it zero
    message.volume.deviceType = 0;
  }
  if (!ValidDeviceChangeMessage(&message, sizeof message)) return ERROR_INVALID_PARAMETER;

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int dirFd = -1;
  bool absent = false;
  if (WinError err = OpenChannelFolder(root, false, &dirFd, &absent)) return err;
  if (absent) return ERROR_SUCCESS;
  std::filesystem::path folder = DeviceChangeFolder(root);

  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    WinError err = WinErrorFromErrno(errno);
    ::close(dirFd);
    return err;
  }
  std::vector<Pending> pending;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
    struct stat before;
    if (::fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(before.st_mode)) continue;
    sockaddr_un addr;
    if (!MakeLocalAddress(folder / name, &addr)) continue;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd);
      if (err == ECONNREFUSED) {
        // Nobody is bound to it: its monitor ended without cleaning up. Remove exactly the file
        // that refused, not one that replaced it meanwhile.
        struct stat now;
        if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(now.st_mode) &&
            now.st_ino == before.st_ino && now.st_dev == before.st_dev && ::unlinkat(dirFd, name.c_str(), 0) == 0)
          ++rep.staleRemoved;
      }
      continue;
    }
    ssize_t sent = ::send(fd, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof message)) {
      ++rep.delivered;
      ::close(fd);
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pending.push_back({fd});  // its queue is full: wait for it within the budget
    } else {
      ::close(fd);
    }
  }
  ::closedir(dir);

  // Listeners whose queues were full: one wait over all of them until the budget is spent.
  while (!pending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> fds;
    for (const auto& p : pending) fds.push_back({p.fd, POLLOUT, 0});
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    std::vector<Pending> still;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        still.push_back(pending[i]);
        continue;
      }
      ssize_t sent = ::send(pending[i].fd, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(sizeof message)) {
        ++rep.delivered;
        ::close(pending[i].fd);
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        still.push_back(pending[i]);
      } else {
        ::close(pending[i].fd);  // it went away meanwhile
      }
    }
    pending.swap(still);
  }
  rep.timedOut = static_cast<uint32_t>(pending.size());
  for (const auto& p : pending) ::close(p.fd);
  return ERROR_SUCCESS;
}

WinError BroadcastDeviceChange(uint32_t event, const DeviceBroadcastVolume* volume, uint32_t timeoutMs,
                               BroadcastReport* report) {
  return BroadcastDeviceChange(MachineRoot::Current(), event, volume, timeoutMs, report);
}

}  // namespace kelvara
