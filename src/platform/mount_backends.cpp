// Kernel and user-space mounts of a volume, and the records that let another process take them
// down again. A user-space driver writes its last data after the unmount returns, so an unmount
// is finished only when its process has ended; everything that follows (a format, a removal)
// relies on that.
#include "platform/mount_backends.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/fuse_block_file.h"
#include "platform/json_numbers.h"
#include "platform/process.h"
#include "platform/registry_hive.h"
#include "platform/serving_lock.h"
#include "platform/small_file.h"
#include "platform/system_info.h"

namespace kelvara {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMountWait = std::chrono::seconds(15);
constexpr auto kExitWait = std::chrono::seconds(60);

constexpr const char* kOwnFatDriver = "kelvara-fat";

// The lock our FAT server holds while it serves a letter.
std::filesystem::path ServingLockPath(const MachineRoot& root, char letter) {
  return root.RunDir() / "mounts" / (std::string(1, letter) + ".serving");
}

struct InProcessFatServers {
  std::mutex lock;
  std::map<std::filesystem::path, InProcessFatServer> byBlockFile;
};
InProcessFatServers& FatServers() {
  static InProcessFatServers servers;
  return servers;
}

bool IsFat(FileSystemKind kind) {
  return kind == FileSystemKind::kFat12 || kind == FileSystemKind::kFat16 || kind == FileSystemKind::kFat32;
}

std::filesystem::path RecordPath(const MachineRoot& root, char letter) {
  return root.RunDir() / "mounts" / (std::string(1, letter) + ".json");
}

std::string MountPathSetting() {
  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive) != ERROR_SUCCESS) return "auto";
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive->QueryValue(RegRoot::LocalMachine, kPlatformSettingsKey, kMountPathSetting, &type, &data) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return "auto";
  std::string text(data.begin(), data.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "kernel" || text == "fuse" ? text : "auto";
}

const char* KernelType(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kFat12: case FileSystemKind::kFat16: case FileSystemKind::kFat32: return "vfat";
    case FileSystemKind::kNtfs: return "ntfs3";
    case FileSystemKind::kExFat: return "exfat";
    case FileSystemKind::kRaw: break;
  }
  return nullptr;
}

// The process started at startTime has ended. Once it is reaped the system may give its pid to
// any later process, which must not be taken for it: a pid that now names a process of another
// start time means ours is gone. startTime 0 (not known): any live process of that pid counts.
bool ProcessGone(pid_t pid, uint64_t startTime) {
  if (startTime != 0) {
    uint64_t now = ProcessStartTime(pid);
    if (now != 0 && now != startTime) return true;  // the pid names a later process, even a child of ours
  }
  uint32_t code = 0;
  WinError err = WaitForProcess(pid, 0, &code);
  if (err == ERROR_SUCCESS) return true;          // our child, reaped now
  if (err == ERROR_WAIT_TIMEOUT) return false;    // our child, still running
  // Not (or no longer) our child: gone once /proc has no live entry of that start for it.
  uint64_t now = ProcessStartTime(pid);
  return now == 0 || (startTime != 0 && now != startTime);
}

// Waits for a process to end; after the wait, one still running is terminated, but only while
// its pid still names the process started at startTime.
void WaitForExit(pid_t pid, uint64_t startTime) {
  if (pid <= 0) return;
  auto deadline = Clock::now() + kExitWait;
  while (!ProcessGone(pid, startTime)) {
    if (Clock::now() >= deadline) {
      if (!SignalProcess(pid, startTime, SIGTERM)) return;
      deadline = Clock::now() + std::chrono::seconds(5);
      while (!ProcessGone(pid, startTime) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The mount daemons this process started (FUSE drivers, block windows) end when their folder is
// unmounted, often by another process (FORMAT.COM, kelvaractl, the driver's client); only this
// process, their parent, can collect them. Without a watcher each one would stay a zombie for as
// long as this process (the driver daemon) lives. The watcher lives as long as the process.
class MountDaemonReaper {
 public:
  static void Watch(pid_t pid, uint64_t startTime) {
    static MountDaemonReaper* reaper = new MountDaemonReaper;  // never destroyed: its thread runs to the end
    std::lock_guard lock(reaper->lock_);
    reaper->daemons_.push_back({pid, startTime});
  }

 private:
  MountDaemonReaper() { std::thread([this] { Run(); }).detach(); }
  void Run() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(lock_);
      // ProcessGone reaps an ended child of ours, and says so for one somebody else reaped.
      std::erase_if(daemons_, [](const auto& d) { return ProcessGone(d.first, d.second); });
    }
  }
  std::mutex lock_;
  std::vector<std::pair<pid_t, uint64_t>> daemons_;  // pid, start time
};

// Starts a daemon in a session of its own and waits until `folder` is mounted; *startTime gets
// its ProcessStartTime. On failure the daemon is ended.
WinError StartMountDaemon(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& folder, pid_t* pid, uint64_t* startTime) {
  ProcessStart start;
  start.program = program;
  start.arguments = args;
  start.hidden = true;
  start.detached = true;
  if (WinError err = StartProcess(start, pid)) return err;
  *startTime = ProcessStartTime(*pid);  // our child, not reaped yet: the pid is still its own
  MountDaemonReaper::Watch(*pid, *startTime);
  auto deadline = Clock::now() + kMountWait;
  while (!IsMountPoint(folder)) {
    uint32_t code = 0;
    if (WaitForProcess(*pid, 0, &code) == ERROR_SUCCESS) return ERROR_GEN_FAILURE;  // it gave up: the volume could not be mounted
    if (Clock::now() >= deadline) {
      SignalProcess(*pid, *startTime, SIGTERM);
      WaitForExit(*pid, *startTime);
      return ERROR_WAIT_TIMEOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ERROR_SUCCESS;
}

WinError WriteRecord(const MachineRoot& root, const MountRecord& r) {
  nlohmann::json j = {{"letter", std::string(1, r.letter)},
                      {"path", MountPathName(r.path)},
                      {"driver", r.driver},
                      {"source", r.source},
                      {"driverPid", r.driverPid},
                      {"driverStart", r.driverStart},
                      {"windowPid", r.windowPid},
                      {"windowStart", r.windowStart},
                      {"windowFolder", r.windowFolder},
                      {"mountPoint", r.mountPoint},
                      {"readOnly", r.readOnly},
                      {"fat16EntryOne", r.fat16EntryOne}};
  std::filesystem::path path = RecordPath(root, r.letter);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump() << "\n";
    if (!out) return ERROR_CANTWRITE;
  }
  std::filesystem::rename(tmp, path, ec);
  return ec ? WinErrorFromErrno(ec.value()) : ERROR_SUCCESS;
}

bool LoadRecord(const MachineRoot& root, char letter, MountRecord* r) {
  std::string text;
  return ReadSmallFile(RecordPath(root, letter), &text) && ParseMountRecord(text, letter, r);
}

std::string UnescapeMountField(const std::string& s) {
  // mountinfo writes space, tab, newline and backslash as \ooo.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Byte offsets of the second entry of every FAT copy of a FAT16 volume in `file`.
bool Fat16EntryOneOffsets(int fd, std::vector<uint64_t>* offsets) {
  uint8_t bs[512];
  if (::pread(fd, bs, sizeof bs, 0) != static_cast<ssize_t>(sizeof bs)) return false;
  uint32_t bytesPerSector = bs[0x0B] | bs[0x0C] << 8;
  uint32_t reserved = bs[0x0E] | bs[0x0F] << 8;
  uint32_t fats = bs[0x10];
  uint32_t fatSize = bs[0x16] | bs[0x17] << 8;
  if (bytesPerSector < 512 || bytesPerSector > 4096 || reserved == 0 || fats == 0 || fats > 4 || fatSize == 0)
    return false;
  offsets->clear();
  for (uint32_t i = 0; i < fats; ++i) offsets->push_back((uint64_t{reserved} + uint64_t{i} * fatSize) * bytesPerSector + 2);
  return true;
}

int32_t ReadFat16EntryOne(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint64_t> offsets;
  uint8_t v[2];
  int32_t value = -1;
  if (Fat16EntryOneOffsets(fd, &offsets) && ::pread(fd, v, 2, static_cast<off_t>(offsets[0])) == 2) value = v[0] | v[1] << 8;
  ::close(fd);
  return value;
}

// Puts the entry back where fusefat left its mark: 0x8000 (clean, but "errors seen", and the
// reserved bits cleared), which mtools refuses and Windows takes for a volume to check.
void RestoreFat16EntryOne(const std::filesystem::path& file, int32_t saved) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<uint64_t> offsets;
  if (Fat16EntryOneOffsets(fd, &offsets)) {
    for (uint64_t off : offsets) {
      uint8_t v[2];
      if (::pread(fd, v, 2, static_cast<off_t>(off)) != 2) break;
      int32_t now = v[0] | v[1] << 8;
      if (now == saved || now != 0x8000) continue;
      uint8_t fixed[2] = {static_cast<uint8_t>(saved & 0xFF), static_cast<uint8_t>(saved >> 8)};
      if (::pwrite(fd, fixed, 2, static_cast<off_t>(off)) != 2) break;
    }
    ::fsync(fd);
  }
  ::close(fd);
}

}  // namespace

namespace {
// The immutable flag of a folder; only root may change it (CAP_LINUX_IMMUTABLE).
WinError SetImmutable(const std::filesystem::path& folder, bool on) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LastWinError();
  int flags = 0;
  WinError err = ERROR_SUCCESS;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    err = LastWinError();
  } else if (((flags & FS_IMMUTABLE_FL) != 0) != on) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = LastWinError();
  }
  ::close(fd);
  return err;
}
}  // namespace

WinError SealDriveFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return LastWinError();
  if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (IsMountPoint(folder)) return ERROR_SUCCESS;
  if ((st.st_mode & 07777) != 0 && ::chmod(folder.c_str(), 0) != 0) return LastWinError();
  return ::geteuid() == 0 ? SetImmutable(folder, true) : ERROR_SUCCESS;
}

WinError UnsealDriveFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return LastWinError();
  if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (IsMountPoint(folder)) return ERROR_SUCCESS;
  if (::geteuid() == 0)
    if (WinError err = SetImmutable(folder, false)) return err;
  return ::chmod(folder.c_str(), 0700) == 0 ? ERROR_SUCCESS : LastWinError();
}

void RemoveMachineRootTree(const std::filesystem::path& root) {
  std::error_code ec;
  const std::string inside = std::filesystem::weakly_canonical(root, ec).string() + "/";
  std::vector<std::string> mounted;
  for (const MountInfoEntry& m : ReadMountInfo())
    if (m.mountPoint.rfind(inside, 0) == 0) mounted.push_back(m.mountPoint);
  // Deepest first: a mount inside another's folder goes before it.
  std::sort(mounted.begin(), mounted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& point : mounted) ::umount2(point.c_str(), MNT_DETACH);
  std::vector<std::filesystem::path> sealed;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it){};
       it.increment(ec))
    if (it->path().parent_path().filename() == "drives") {
      sealed.push_back(it->path());
      it.disable_recursion_pending();
    }
  for (const auto& folder : sealed) UnsealDriveFolder(folder);
  std::filesystem::remove_all(root, ec);
}

bool IsDriveFolderSealed(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0) return false;
  if (::geteuid() != 0) return true;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int flags = 0;
  bool immutable = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
  if (fd >= 0) ::close(fd);
  return immutable;
}

WinError UnmountFolder(const std::filesystem::path& folder, bool detach) {
  if (::umount2(folder.c_str(), detach ? MNT_DETACH : 0) == 0) return ERROR_SUCCESS;
  int e = errno;
  if (e == EBUSY) return ERROR_BUSY;
  if (e == EINVAL || e == ENOENT) return ERROR_NOT_READY;
  if (e != EPERM || geteuid() == 0) return WinErrorFromErrno(e);
  for (const char* tool : {"fusermount3", "fusermount"}) {
    std::filesystem::path program = FindSystemProgram(tool);
    if (program.empty()) continue;
    ProcessStart start;
    start.program = program;
    start.arguments = {detach ? "-uz" : "-u", folder.string()};
    start.hidden = true;
    pid_t pid = 0;
    uint32_t code = 1;
    if (StartProcess(start, &pid) != ERROR_SUCCESS || WaitForProcess(pid, 30000, &code) != ERROR_SUCCESS) continue;
    if (code == 0) return ERROR_SUCCESS;
    return IsMountPoint(folder) ? ERROR_BUSY : ERROR_SUCCESS;
  }
  return ERROR_ACCESS_DENIED;
}

void RegisterInProcessFatServer(const std::filesystem::path& blockFile, InProcessFatServer serve) {
  std::lock_guard lock(FatServers().lock);
  std::error_code ec;
  FatServers().byBlockFile[std::filesystem::weakly_canonical(blockFile, ec)] = std::move(serve);
}

void UnregisterInProcessFatServer(const std::filesystem::path& blockFile) {
  std::lock_guard lock(FatServers().lock);
  std::error_code ec;
  FatServers().byBlockFile.erase(std::filesystem::weakly_canonical(blockFile, ec));
}

const char* MountPathName(MountPathKind kind) { return kind == MountPathKind::kKernel ? "kernel" : "fuse"; }

std::filesystem::path BlockFileFolder(const MachineRoot& root, char letter) {
  return root.RunDir() / "blk" / std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
}

bool FindMount(const std::filesystem::path& folder, MountInfoEntry* entry) {
  // Only the parent is resolved: a stat of the folder itself would wait for its FUSE server,
  // which may be the caller.
  std::error_code ec;
  std::filesystem::path normal = std::filesystem::absolute(folder, ec).lexically_normal();
  if (normal.has_filename() == false) normal = normal.parent_path();
  std::filesystem::path parentDir = std::filesystem::weakly_canonical(normal.parent_path(), ec);
  std::filesystem::path want = ec ? normal : parentDir / normal.filename();
  bool found = false;
  // The table lists mounts in the order they were made: the last one there is what the folder shows.
  for (MountInfoEntry& m : ReadMountInfo())
    if (m.mountPoint == want.string()) {
      found = true;
      if (entry) *entry = std::move(m);
    }
  return found;
}

bool IsMountPoint(const std::filesystem::path& folder) { return FindMount(folder, nullptr); }

std::vector<MountInfoEntry> ReadMountInfo() {
  std::vector<MountInfoEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, fsRoot, point;
    fields >> id >> parent >> dev >> fsRoot >> point;
    MountInfoEntry m;
    if (std::sscanf(dev.c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    m.mountPoint = UnescapeMountField(point);
    // The optional fields end at " - "; the file system's type and source follow.
    size_t dash = line.find(" - ");
    if (dash != std::string::npos) {
      std::istringstream tail(line.substr(dash + 3));
      tail >> m.fsType >> m.source;
      m.source = UnescapeMountField(m.source);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> ReadSwapPaths() {
  std::vector<std::string> out;
  std::ifstream swaps("/proc/swaps");
  std::string line;
  std::getline(swaps, line);  // the header
  while (std::getline(swaps, line)) out.push_back(line.substr(0, line.find_first_of(" \t")));
  return out;
}

bool IsDeadMount(const std::filesystem::path& folder) {
  struct stat st;
  return ::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN;
}

bool LoopDevicesAvailable(std::string* why) {
  if (geteuid() != 0) {
    if (why) *why = "loop devices need root";
    return false;
  }
  int fd = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::string("/dev/loop-control: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

namespace {
// A loop device showing exactly [offset, offset+length) of file, freed by itself once the last one
// who opened it closes it (autoclear): *fd is open on it for the caller to close.
WinError AttachLoopDevice(const std::filesystem::path& file, uint64_t offset, uint64_t length, bool readOnly, int* fd,
                          std::string* path) {
  std::string why;
  if (!LoopDevicesAvailable(&why)) return geteuid() != 0 ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED;
  int backing = ::open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (backing < 0) return LastWinError();
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    WinError err = LastWinError();
    ::close(backing);
    return err;
  }
  int loop = -1;
  std::string loopPath;
  WinError result = ERROR_NOT_SUPPORTED;
  for (int attempt = 0; attempt < 16 && loop < 0; ++attempt) {
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      result = LastWinError();
      break;
    }
    loopPath = "/dev/loop" + std::to_string(number);
    int candidate = ::open(loopPath.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (candidate < 0) {
      result = LastWinError();
      continue;
    }
    struct loop_config config {};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = length;
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    if (::ioctl(candidate, LOOP_CONFIGURE, &config) == 0) {
      loop = candidate;
      break;
    }
    int e = errno;
    ::close(candidate);
    if (e != EBUSY) {  // another process took it: try the next free one
      result = WinErrorFromErrno(e);
      break;
    }
  }
  ::close(control);
  ::close(backing);
  if (loop < 0) return result;
  // The loop device must show exactly the volume before a file system sees it.
  uint64_t size = 0;
  if (::ioctl(loop, BLKGETSIZE64, &size) != 0 || size != length) {
    ::close(loop);
    return ERROR_INVALID_PARAMETER;
  }
  *fd = loop;
  *path = loopPath;
  return ERROR_SUCCESS;
}
}  // namespace

WinError MountKernelLoop(const std::filesystem::path& file, uint64_t offset, uint64_t length, const std::string& fsType,
                         const std::filesystem::path& mountPoint, bool readOnly, std::string* loopDevice) {
  int loop = -1;
  std::string loopPath;
  if (WinError err = AttachLoopDevice(file, offset, length, readOnly, &loop, &loopPath)) return err;
  std::error_code ec;
  std::filesystem::create_directories(mountPoint, ec);
  int rc = ::mount(loopPath.c_str(), mountPoint.c_str(), fsType.c_str(), readOnly ? MS_RDONLY : 0, nullptr);
  int e = errno;
  ::close(loop);  // the mount keeps the device; without a mount, closing frees it (autoclear)
  if (rc != 0) return e == ENODEV ? ERROR_NOT_SUPPORTED : WinErrorFromErrno(e);
  if (loopDevice) *loopDevice = loopPath;
  return ERROR_SUCCESS;
}

std::filesystem::path FindPlatformTool(const std::string& name) {
  std::vector<std::filesystem::path> dirs{MachineRoot::Current().SystemDir()};
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(self.parent_path());
  if (const char* build = std::getenv("KELVARA_BUILD_DIR"); build && *build)
    dirs.push_back(std::filesystem::path(build) / "src/platform/tools");
#ifdef KELVARA_TOOLS_BUILD_DIR
  dirs.push_back(KELVARA_TOOLS_BUILD_DIR);
#endif
  for (const auto& dir : dirs) {
    std::filesystem::path candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

WinError InstallPlatformTools(const MachineRoot& root) {
  std::error_code ec;
  std::filesystem::create_directories(root.SystemDir(), ec);
  for (const char* name : {"FORMAT.COM", "kelvara-blockfile", "kelvara-fatfs"}) {
    std::filesystem::path target = root.SystemDir() / name;
    // Look beside the program and in the build tree, not in the target folder itself.
    std::filesystem::path from;
    std::vector<std::filesystem::path> dirs;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) dirs.push_back(self.parent_path());
    if (const char* build = std::getenv("KELVARA_BUILD_DIR"); build && *build)
      dirs.push_back(std::filesystem::path(build) / "src/platform/tools");
#ifdef KELVARA_TOOLS_BUILD_DIR
    dirs.push_back(KELVARA_TOOLS_BUILD_DIR);
#endif
    for (const auto& dir : dirs)
      if (::access((dir / name).c_str(), X_OK) == 0 && dir / name != target) {
        from = dir / name;
        break;
      }
    if (from.empty()) {
      if (::access(target.c_str(), X_OK) == 0) continue;
      return ERROR_FILE_NOT_FOUND;
    }
    struct stat a, b;
    if (::stat(target.c_str(), &b) == 0 && ::stat(from.c_str(), &a) == 0 && a.st_size == b.st_size &&
        a.st_mtime <= b.st_mtime)
      continue;
    std::filesystem::path tmp = target;
    tmp += ".new";
    std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return WinErrorFromErrno(ec.value());
    std::filesystem::permissions(tmp, std::filesystem::perms(0755), ec);
    std::filesystem::rename(tmp, target, ec);
    if (ec) return WinErrorFromErrno(ec.value());
  }
  return ERROR_SUCCESS;
}

WinError StartBlockWindow(uint32_t disk, uint64_t offset, uint64_t length, bool readOnly,
                          const std::filesystem::path& folder, pid_t* pid, uint64_t* startTime) {
  std::filesystem::path helper = FindPlatformTool("kelvara-blockfile");
  if (helper.empty()) return ERROR_FILE_NOT_FOUND;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (IsMountPoint(folder)) {
    if (!IsDeadMount(folder)) return ERROR_BUSY;
    UnmountFolder(folder, true);
  }
  std::vector<std::string> args{"--disk", std::to_string(disk), "--offset", std::to_string(offset),
                                "--length", std::to_string(length), "--folder", folder.string()};
  if (readOnly) args.push_back("--read-only");
  return StartMountDaemon(helper, args, folder, pid, startTime);
}

WinError StopBlockWindow(const std::filesystem::path& folder, pid_t pid, uint64_t startTime) {
  if (IsMountPoint(folder))
    if (WinError err = UnmountFolder(folder, false); err && err != ERROR_NOT_READY) return err;
  WaitForExit(pid, startTime);
  return ERROR_SUCCESS;
}

namespace {
WinError MountFileSystemOn(const MachineRoot& root, char letter, const std::filesystem::path& mountPoint,
                           const MountSource& source, FileSystemKind kind, bool readOnly, MountRecord* record);
}  // namespace

WinError MountFileSystem(const MachineRoot& root, char letter, const MountSource& source, FileSystemKind kind,
                         bool readOnly, MountRecord* record) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (kind == FileSystemKind::kRaw) return kErrorUnrecognizedVolume;
  std::filesystem::path mountPoint = root.DriveMountPoint(letter);
  std::error_code ec;
  std::filesystem::create_directories(mountPoint, ec);
  if (ec) return WinErrorFromErrno(ec.value());
  if (IsMountPoint(mountPoint)) {
    if (!IsDeadMount(mountPoint)) return ERROR_BUSY;
    UnmountFolder(mountPoint, true);
  }
  if (WinError err = UnsealDriveFolder(mountPoint)) return err;
  WinError err = MountFileSystemOn(root, letter, mountPoint, source, kind, readOnly, record);
  if (err) SealDriveFolder(mountPoint);
  return err;
}

namespace {
WinError MountFileSystemOn(const MachineRoot& root, char letter, const std::filesystem::path& mountPoint,
                           const MountSource& source, FileSystemKind kind, bool readOnly, MountRecord* record) {
  std::error_code ec;
  MountRecord r;
  r.letter = letter;
  r.mountPoint = mountPoint.string();
  r.readOnly = readOnly;

  std::string setting = MountPathSetting();
  if (setting != "fuse") {
    const char* type = KernelType(kind);
    std::filesystem::path file = source.isRegion ? source.backingFile : source.blockFile;
    uint64_t offset = source.isRegion ? source.offset : 0;
    uint64_t length = source.length;
    if (!source.isRegion && length == 0) length = std::filesystem::file_size(file, ec);
    std::string loop;
    WinError err = type && !file.empty() ? MountKernelLoop(file, offset, length, type, mountPoint, readOnly, &loop)
                                         : ERROR_NOT_SUPPORTED;
    if (err == ERROR_SUCCESS) {
      r.path = MountPathKind::kKernel;
      r.driver = type;
      r.source = loop;
      if (WinError werr = WriteRecord(root, r)) {
        UnmountFolder(mountPoint, false);
        return werr;
      }
      if (record) *record = r;
      return ERROR_SUCCESS;
    }
    if (setting == "kernel") return err;
  }

  // FAT: our own file system, straight from the sectors. The driver serves its block files' sectors
  // itself; another process (FORMAT.COM's remount, kelvaractl) has kelvara-fatfs serve the block
  // file, and a region gets kelvara-fatfs on a window onto the disk. fusefat on a block window
  // stays only for an ordinary volume where kelvara-fatfs is not there; a secure volume's block
  // file never gets it.
  if (IsFat(kind)) {
    r.path = MountPathKind::kFuse;
    r.driver = kOwnFatDriver;
    std::filesystem::path lock = ServingLockPath(root, letter);
    WinError err = ERROR_NOT_SUPPORTED;
    std::filesystem::path server = FindPlatformTool("kelvara-fatfs");
    std::vector<std::string> args;
    if (source.isRegion) {
      args = {"--disk", std::to_string(source.disk), "--offset", std::to_string(source.offset),
              "--length", std::to_string(source.length)};
      r.source = "disk " + std::to_string(source.disk) + " at " + std::to_string(source.offset);
    } else {
      InProcessFatServer serve;
      {
        std::lock_guard guard(FatServers().lock);
        auto it = FatServers().byBlockFile.find(std::filesystem::weakly_canonical(source.blockFile, ec));
        if (it != FatServers().byBlockFile.end()) serve = it->second;
      }
      r.source = source.blockFile.string();
      if (serve) {
        err = serve(mountPoint, readOnly, lock);
        server.clear();
      } else {
        args = {"--file", source.blockFile.string()};
      }
    }
    if (!server.empty()) {
      args.insert(args.end(), {"--folder", mountPoint.string(), "--lock", lock.string()});
      if (readOnly) args.push_back("--read-only");
      err = StartMountDaemon(server, args, mountPoint, &r.driverPid, &r.driverStart);
    }
    if (err == ERROR_NOT_SUPPORTED && !source.isRegion) return err;
    if (err != ERROR_NOT_SUPPORTED) {
      if (err == ERROR_SUCCESS) err = WriteRecord(root, r);
      if (err) {
        if (IsMountPoint(mountPoint)) UnmountFolder(mountPoint, false);
        WaitForExit(r.driverPid, r.driverStart);
        return err;
      }
      if (record) *record = r;
      return ERROR_SUCCESS;
    }
    r = MountRecord{};
    r.letter = letter;
    r.mountPoint = mountPoint.string();
    r.readOnly = readOnly;
  }

  // exFAT: exfat-fuse, which as root mounts a block device only (fuseblk; a regular file is
  // refused with "Block device required"): it gets a loop device over the volume, which frees
  // itself once exfat-fuse has closed it after the unmount.
  if (kind == FileSystemKind::kExFat) {
    std::filesystem::path program = FindSystemProgram("mount.exfat-fuse");
    if (program.empty()) return ERROR_NOT_SUPPORTED;
    std::filesystem::path file = source.isRegion ? source.backingFile : source.blockFile;
    uint64_t offset = source.isRegion ? source.offset : 0;
    uint64_t length = source.length;
    if (!source.isRegion && length == 0) length = std::filesystem::file_size(file, ec);
    int loop = -1;
    std::string loopPath;
    if (WinError err = AttachLoopDevice(file, offset, length, readOnly, &loop, &loopPath)) return err;
    r.path = MountPathKind::kFuse;
    r.driver = "exfat-fuse";
    r.source = loopPath;
    // -d keeps it in the foreground, so that its end can be waited for.
    WinError err = StartMountDaemon(program, {"-d", "-o", readOnly ? "ro" : "rw", loopPath, mountPoint.string()},
                                    mountPoint, &r.driverPid, &r.driverStart);
    ::close(loop);  // exfat-fuse and the mount hold the device now
    if (err == ERROR_SUCCESS) err = WriteRecord(root, r);
    if (err) {
      if (r.driverPid && IsMountPoint(mountPoint)) UnmountFolder(mountPoint, false);
      WaitForExit(r.driverPid, r.driverStart);
      return err;
    }
    if (record) *record = r;
    return ERROR_SUCCESS;
  }

  std::string driverName = kind == FileSystemKind::kNtfs ? "ntfs-3g" : IsFat(kind) ? "fusefat" : "";
  if (driverName.empty()) return ERROR_NOT_SUPPORTED;
  std::filesystem::path program = FindSystemProgram(driverName);
  if (program.empty()) return ERROR_NOT_SUPPORTED;

  std::filesystem::path file = source.blockFile;
  if (source.isRegion) {
    std::filesystem::path folder = BlockFileFolder(root, letter);
    if (WinError err =
            StartBlockWindow(source.disk, source.offset, source.length, readOnly, folder, &r.windowPid, &r.windowStart))
      return err;
    r.windowFolder = folder.string();
    file = folder / kBlockFileName;
  }
  std::vector<std::string> args;
  if (driverName == "ntfs-3g") {
    args = {"-o", NtfsDriverOptions(readOnly), file.string(), mountPoint.string()};
  } else {
    // fusefat refuses to start without saying which it is: read-only or read-write.
    args = {"-f", "-o", readOnly ? "ro" : "rw+"};
    args.insert(args.end(), {file.string(), mountPoint.string()});
  }
  r.path = MountPathKind::kFuse;
  r.driver = driverName;
  r.source = file.string();
  if (driverName == "fusefat" && kind == FileSystemKind::kFat16 && !readOnly) r.fat16EntryOne = ReadFat16EntryOne(file);
  WinError err = StartMountDaemon(program, args, mountPoint, &r.driverPid, &r.driverStart);
  if (err == ERROR_SUCCESS) err = WriteRecord(root, r);
  if (err) {
    if (r.driverPid && IsMountPoint(mountPoint)) UnmountFolder(mountPoint, false);
    WaitForExit(r.driverPid, r.driverStart);
    if (r.windowPid) StopBlockWindow(r.windowFolder, r.windowPid, r.windowStart);
    return err;
  }
  if (record) *record = r;
  return ERROR_SUCCESS;
}

}  // namespace

// big_writes: writes of the files come in up to 128 KiB at once, not cut into 4 KiB pieces (each a
// round trip through ntfs-3g and on to the volume).
std::string NtfsDriverOptions(bool readOnly) { return std::string("no_detach,big_writes") + (readOnly ? ",ro" : ""); }

bool ParseMountRecord(const std::string& text, char letter, MountRecord* record) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  MountRecord r;
  try {
    r.letter = letter;
    r.path = j.value("path", std::string()) == "kernel" ? MountPathKind::kKernel : MountPathKind::kFuse;
    r.driver = j.value("driver", std::string());
    r.source = j.value("source", std::string());
    if (!ReadJsonInteger<pid_t>(j, "driverPid", 0, &r.driverPid) ||
        !ReadJsonInteger<pid_t>(j, "windowPid", 0, &r.windowPid) || r.driverPid < 0 || r.windowPid < 0 ||
        !ReadJsonInteger<uint64_t>(j, "driverStart", 0, &r.driverStart) ||
        !ReadJsonInteger<uint64_t>(j, "windowStart", 0, &r.windowStart))
      return false;  // a record whose processes cannot be told is no record to act on
    r.windowFolder = j.value("windowFolder", std::string());
    r.mountPoint = j.value("mountPoint", std::string());
    r.readOnly = j.value("readOnly", false);
    if (!ReadJsonInteger<int32_t>(j, "fat16EntryOne", -1, &r.fat16EntryOne) || r.fat16EntryOne < -1 ||
        r.fat16EntryOne > 0xFFFF)
      return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  *record = std::move(r);
  return true;
}

bool ReadMountRecord(const MachineRoot& root, char letter, MountRecord* record) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return IsMountPoint(root.DriveMountPoint(letter)) && LoadRecord(root, letter, record);
}

WinError UnmountFileSystem(const MachineRoot& root, char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::filesystem::path mountPoint = root.DriveMountPoint(letter);
  MountRecord r;
  bool haveRecord = LoadRecord(root, letter, &r);
  bool mounted = IsMountPoint(mountPoint);
  if (!mounted && !haveRecord) return ERROR_NOT_READY;
  if (mounted)
    if (WinError err = UnmountFolder(mountPoint, false); err && err != ERROR_NOT_READY) return err;
  if (haveRecord) {
    // The user-space driver writes what it still holds once it sees the unmount; only its end
    // means the volume is complete.
    if (r.path == MountPathKind::kFuse) WaitForExit(r.driverPid, r.driverStart);
    // Our FAT server may be a thread of some process (the driver's): its lock says when it is done.
    if (r.driver == kOwnFatDriver) WaitForServingLock(ServingLockPath(root, letter), kExitWait);
    if (r.fat16EntryOne >= 0) RestoreFat16EntryOne(r.source, r.fat16EntryOne);
    if (r.windowPid) {
      if (WinError err = StopBlockWindow(r.windowFolder, r.windowPid, r.windowStart)) return err;
    }
  }
  std::error_code ec;
  std::filesystem::remove(RecordPath(root, letter), ec);
  SealDriveFolder(mountPoint);
  return ERROR_SUCCESS;
}

}  // namespace kelvara
