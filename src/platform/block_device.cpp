// Block devices as physical drives: what sysfs says about them, their stable disk numbers in the
// hive, and positioned I/O on the device node. Writes that would touch a partition the system
// has mounted (or uses as swap) fail with ERROR_SHARING_VIOLATION, as Windows refuses writes into
// a mounted volume through the physical drive.
#include "platform/block_device.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/drive_layout.h"
#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/registry_hive.h"
#include "platform/small_file.h"
#include "platform/system_info.h"
#include "platform/virtual_disk.h"

namespace kelvara {

namespace fs = std::filesystem;

namespace {

// Each entry here is a link named after a whole disk; its partitions appear as subdirectories of
// the disk, which is why the partition loops below iterate over kSysBlock / name.
const fs::path kSysBlock = "/sys/block";

// A failed read and a blank attribute both give an empty string, so callers test for empty alone.
// Trailing newlines, spaces and NULs go first, then leading spaces, which matters because the
// results become parts of identities that are compared byte for byte.
std::string ReadSysText(const fs::path& path) {
  // A device removed while it is read fails the read (ENODEV): nothing is known of it then.
  std::string text;
  if (!ReadSmallFile(path, &text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.pop_back();
  // Text made of spaces was already emptied by the loop above, so npos here means an empty string.
  size_t lead = text.find_first_not_of(' ');
  return lead == std::string::npos ? std::string() : text.substr(lead);
}

// The whole text has to be a decimal number: "2048" gives 2048, while "8:1" stops at the colon and
// gives the fallback. A missing attribute gives the fallback too, so a caller for whom zero would
// be wrong must pass its own, as the sector size does.
uint64_t ReadSysNumber(const fs::path& path, uint64_t fallback = 0) {
  std::string text = ReadSysText(path);
  if (text.empty()) return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  return (end && *end == '\0') ? v : fallback;
}

// Takes the first four bytes in host order whatever the value's registry type is. On false *value
// is untouched, so the caller's initial value stands.
bool QueryDword(RegistryHive& hive, const char* name, uint32_t* value) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive.QueryValue(RegRoot::LocalMachine, kPlatformSettingsKey, name, &type, &data) != ERROR_SUCCESS) return false;
  if (data.size() < 4) return false;
  std::memcpy(value, data.data(), 4);
  return true;
}

// Names that are never disks of their own: partitions are not in /sys/block, but these are.
bool IsCandidateName(const std::string& name) {
  // Matched as prefixes, so "dm-" covers dm-0 and "sr" covers sr0. Loop devices are refused here
  // as well; ListBlockDevices lets in the configured ones by a separate test.
  static const char* kSkip[] = {"ram", "zram", "dm-", "md", "sr", "fd", "nbd", "loop", "mtdblock"};
  for (const char* prefix : kSkip)
    if (name.rfind(prefix, 0) == 0) return false;
  return true;
}

// The order of the tests decides, because one sysfs path can match several. A USB disk's path also
// contains "/host", and so does a SATA disk's below "/ata1", so the SCSI test has to come last or
// it would claim both.
uint32_t BusTypeOfPath(const std::string& name, const std::string& devicePath) {
  if (name.rfind("loop", 0) == 0) return kBusFileBackedVirtual;
  if (devicePath.find("/usb") != std::string::npos) return kBusUsb;
  if (devicePath.find("/nvme") != std::string::npos || name.rfind("nvme", 0) == 0) return kBusNvme;
  if (devicePath.find("/mmc") != std::string::npos || name.rfind("mmcblk", 0) == 0) return kBusMmc;
  if (devicePath.find("/ata") != std::string::npos) return kBusSata;
  if (devicePath.find("virtio") != std::string::npos || name.rfind("vd", 0) == 0) return kBusVirtual;
  if (devicePath.find("/host") != std::string::npos || devicePath.find("scsi") != std::string::npos) return kBusScsi;
  return kBusUnknown;
}

// Goes from the most to the least durable name. The prefix keeps the kinds apart, so a serial
// can't equal a kernel name by chance. With the "name:" fallback the disk number follows the
// kernel name, not the hardware.
std::string IdentityOf(const std::string& name) {
  fs::path dir = kSysBlock / name;
  if (name.rfind("loop", 0) == 0) return "loop:" + name;
  for (const char* file : {"wwid", "device/wwid"})
    if (std::string id = ReadSysText(dir / file); !id.empty()) return "wwid:" + id;
  // The model is part of the identity because a serial number need not be unique across models:
  // model M with serial 12 gives "serial:M:12".
  if (std::string serial = ReadSysText(dir / "device/serial"); !serial.empty())
    return "serial:" + ReadSysText(dir / "device/model") + ":" + serial;
  return "name:" + name;
}

// Everything the system holds open on its own: mounted file systems and swap, by device number.
std::set<dev_t> DevicesInUse() {
  // Major 0 marks mounts without a block device of their own, such as proc and tmpfs, which can't
  // match a disk.
  std::set<dev_t> devs;
  for (const MountInfoEntry& m : ReadMountInfo())
    if (m.major != 0) devs.insert(makedev(m.major, m.minor));
  for (const std::string& path : ReadSwapPaths()) {
    struct stat st;
    // A swap area may also be a regular file; S_ISBLK leaves those out, since st_rdev means
    // nothing for them.
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) devs.insert(st.st_rdev);
  }
  return devs;
}

// Byte ranges of the disk that the system uses (mounted partitions, swap, or the whole disk).
std::vector<std::pair<uint64_t, uint64_t>> RangesInUse(const std::string& name, uint64_t sizeBytes) {
  // The pairs are start and end, not start and length, and the end is exclusive. RawWrite relies
  // on this in its overlap test.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::set<dev_t> inUse = DevicesInUse();
  fs::path dir = kSysBlock / name;
  // Gives 0 when the "dev" attribute is missing or unreadable; DevicesInUse adds no mount with
  // major 0, so such a directory isn't taken for a mounted one.
  auto devOf = [](const fs::path& d) -> dev_t {
    unsigned maj = 0, min = 0;
    if (std::sscanf(ReadSysText(d / "dev").c_str(), "%u:%u", &maj, &min) != 2) return 0;
    return makedev(maj, min);
  };
  // A file system or swap placed directly on the disk, without a partition table, blocks the whole
  // of it, so the partitions need no look.
  if (inUse.count(devOf(dir))) {
    ranges.emplace_back(0, sizeBytes);
    return ranges;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // The disk's directory also holds queue, holders and other entries; the "partition" attribute
    // tells the partitions from them.
    if (!fs::exists(entry.path() / "partition")) continue;
    if (!inUse.count(devOf(entry.path()))) continue;
    // Sysfs counts start and size in 512-byte units even on disks with larger logical sectors, so
    // bytesPerSector must not be used here. Start 2048 and size 4096 give the range 1048576 to
    // 3145728.
    uint64_t start = ReadSysNumber(entry.path() / "start") * 512;
    uint64_t length = ReadSysNumber(entry.path() / "size") * 512;
    ranges.emplace_back(start, start + length);
  }
  return ranges;
}

// The number map: value "<n>" = "<identity>\t<kernel name>". A process-wide lock file keeps two
// processes from handing out one number twice.
class NumberMap {
 public:
  // Load has to run before Assign, or remembered numbers look free. Both belong inside one hold of
  // the lock file, as in ListBlockDevices, so that no other process assigns between the read and
  // the store.
  explicit NumberMap(std::shared_ptr<RegistryHive> hive) : hive_(std::move(hive)) {}

  void Load() {
    for (uint32_t i = 0;; ++i) {
      std::string name;
      uint32_t type;
      std::vector<uint8_t> data;
      if (hive_->EnumValue(RegRoot::LocalMachine, kBlockDeviceMapKey, i, &name, &type, &data) != ERROR_SUCCESS) break;
      char* end = nullptr;
      unsigned long n = std::strtoul(name.c_str(), &end, 10);
      // Skips value names that aren't entirely decimal or exceed the highest disk number, so a
      // stray value can't become a disk.
      if (name.empty() || *end || n > kMaxDiskNumber) continue;
      std::string text(data.begin(), data.end());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      // Keeps the identity alone. The kernel name after the tab can change from boot to boot and
      // takes no part in matching; without a tab, find returns npos and the whole text is the
      // identity.
      entries_[static_cast<uint32_t>(n)] = text.substr(0, text.find('\t'));
    }
  }
  // The number of a device: its remembered one unless a virtual disk has it now, else a new one.
  bool Assign(const std::string& identity, const std::string& kernelName, const std::set<uint32_t>& virtualNumbers,
              const std::set<std::string>& presentIdentities, uint32_t* number) {
    // A number that a virtual disk has taken meanwhile is passed over, and the device goes on to
    // the search below for another one.
    for (const auto& [n, id] : entries_)
      if (id == identity && !virtualNumbers.count(n)) {
        *number = n;
        // Stored again even though the number is known, because the kernel name beside it may have
        // changed and FindBlockDevice tries that name first.
        return Store(n, identity, kernelName) == ERROR_SUCCESS;
      }
    // Lowest free number; when all are taken, the lowest one of a device that is gone.
    for (int pass = 0; pass < 2; ++pass)
      for (uint32_t n = 0; n <= kMaxDiskNumber; ++n) {
        if (virtualNumbers.count(n)) continue;
        auto it = entries_.find(n);
        // With 0 and 1 remembered for other devices and 2 virtual, a new device gets 3 in the
        // first pass, even if the owner of 0 is absent. Only when the first pass finds nothing
        // does the second take over the number of an absent device, so an unplugged disk normally
        // gets its number back.
        bool free = it == entries_.end() || it->second == identity || (pass == 1 && !presentIdentities.count(it->second));
        if (!free) continue;
        // Drops this identity's earlier entries from the map in memory, so that it stands there
        // under one number. Iteration goes on from what erase returns, as the erased iterator is
        // no longer valid.
        for (auto e = entries_.begin(); e != entries_.end();)
          e = (e->second == identity) ? entries_.erase(e) : std::next(e);
        *number = n;
        return Store(n, identity, kernelName) == ERROR_SUCCESS;
      }
    return false;
  }

 private:
  // Updates the map in memory first, so the next Assign in the same listing sees the number as
  // taken. The hive is written only when the text differs, which spares a write on an ordinary
  // listing.
  WinError Store(uint32_t n, const std::string& identity, const std::string& kernelName) {
    entries_[n] = identity;
    std::string text = identity + "\t" + kernelName;
    std::vector<uint8_t> old;
    uint32_t type;
    // The stored value ends in a NUL that text doesn't have yet, hence a comparison by prefix.
    if (hive_->QueryValue(RegRoot::LocalMachine, kBlockDeviceMapKey, std::to_string(n), &type, &old) == ERROR_SUCCESS &&
        std::string(old.begin(), old.end()).rfind(text, 0) == 0)
      return ERROR_SUCCESS;
    if (WinError err = hive_->CreateKey(RegRoot::LocalMachine, kBlockDeviceMapKey)) return err;
    text.push_back('\0');
    return hive_->SetValue(RegRoot::LocalMachine, kBlockDeviceMapKey, std::to_string(n), REG_SZ, text.data(), text.size());
  }
  std::shared_ptr<RegistryHive> hive_;
  std::map<uint32_t, std::string> entries_;
};

// Holds an exclusive flock on the file for the object's lifetime, waiting in the constructor while
// another process has it. The file's content is unused.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // O_CLOEXEC matters for the lock itself: flock belongs to the open file description, so a
    // child program that inherited the descriptor would keep the lock after this process closed
    // it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

std::set<std::string> ConfiguredLoopSet() {
  auto names = ConfiguredLoopDevices();
  return {names.begin(), names.end()};
}

}  // namespace

bool BlockDevicesEnabled() {
  std::shared_ptr<RegistryHive> hive;
  uint32_t value = 0;
  // A readable setting wins in both directions: nonzero turns disks on even for a private root,
  // and zero turns them off for root on the machine's own root.
  if (RegistryHive::OpenMachine(&hive) == ERROR_SUCCESS && QueryDword(*hive, "BlockDevices", &value)) return value != 0;
  // Without the setting only the machine's own root lists real disks, so that a private root
  // (a test, a user's sandbox) never sees the machine's disks by accident.
  return ::geteuid() == 0 && MachineRoot::Current().Path() == "/var/lib/kelvara";
}

std::vector<std::string> ConfiguredLoopDevices() {
  std::vector<std::string> out;
  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive) != ERROR_SUCCESS) return out;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive->QueryValue(RegRoot::LocalMachine, kPlatformSettingsKey, "LoopDevices", &type, &data) != ERROR_SUCCESS)
    return out;
  std::string current;
  // Ends the current name and keeps it if it is "loop" followed by digits alone, after removing
  // "/dev/". So "/dev/loop3" gives loop3, while "loop", "loop-control", "loop3p1" and the empty
  // text between two separators are dropped.
  auto flush = [&] {
    std::string name = current;
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    bool digits = name.size() > 4 && name.rfind("loop", 0) == 0 &&
                  std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) out.push_back(name);
    current.clear();
  };
  for (uint8_t b : data) {
    // The NUL separates the strings of a REG_MULTI_SZ; comma, space and semicolon make a plain
    // string list work as well, as the registry type isn't checked.
    if (b == 0 || b == ',' || b == ' ' || b == ';') flush();
    else current.push_back(static_cast<char>(b));
  }
  // The last name may have no terminator after it.
  flush();
  return out;
}

WinError ProbeBlockDevice(const std::string& kernelName, BlockDeviceInfo* info) {
  // A slash or a leading dot would let the name lead out of /sys/block once it is joined to the
  // path.
  if (kernelName.empty() || kernelName.find('/') != std::string::npos || kernelName[0] == '.') return ERROR_INVALID_NAME;
  fs::path dir = kSysBlock / kernelName;
  std::error_code ec;
  if (!fs::exists(dir / "size", ec)) return ERROR_FILE_NOT_FOUND;
  BlockDeviceInfo out;
  out.name = kernelName;
  out.devicePath = "/dev/" + kernelName;
  out.identity = IdentityOf(kernelName);
  out.sizeBytes = ReadSysNumber(dir / "size") * 512;
  // Falls back to 512 rather than 0 when the queue attribute can't be read.
  out.bytesPerSector = static_cast<uint32_t>(ReadSysNumber(dir / "queue/logical_block_size", 512));
  // The entry in /sys/block is a link; only its resolved path runs through the bus and controller
  // directories that BusTypeOfPath looks for.
  std::string real = fs::canonical(dir, ec).string();
  out.storage.busType = BusTypeOfPath(kernelName, real);
  out.storage.vendor = ReadSysText(dir / "device/vendor");
  out.storage.product = ReadSysText(dir / "device/model");
  if (kernelName.rfind("loop", 0) == 0) {
    out.storage.vendor = "Linux";
    out.storage.product = "Loop " + kernelName.substr(4);
  }
  out.storage.removable = ReadSysNumber(dir / "removable") != 0;
  out.attributes.readOnly = ReadSysNumber(dir / "ro") != 0;
  // A card reader without a card reports size 0. *info is assigned after this test, so on an error
  // the caller's structure is unchanged.
  if (out.sizeBytes == 0) return ERROR_NOT_READY;
  *info = out;
  return ERROR_SUCCESS;
}

std::vector<BlockDeviceInfo> ListBlockDevices() {
  std::vector<BlockDeviceInfo> found;
  bool enabled = BlockDevicesEnabled();
  std::set<std::string> loops = ConfiguredLoopSet();
  // Loop devices named in the setting are listed even when block devices are otherwise off, so
  // both must be absent to stop here.
  if (!enabled && loops.empty()) return found;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kSysBlock, ec)) {
    std::string name = entry.path().filename().string();
    if (loops.count(name) || (enabled && IsCandidateName(name))) names.push_back(name);
  }
  // Directory order is arbitrary. Sorting makes first-time numbering repeatable: on an empty map
  // without virtual disks, sda gets 0 and sdb gets 1.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    BlockDeviceInfo info;
    if (ProbeBlockDevice(name, &info) == ERROR_SUCCESS) found.push_back(info);
  }
  // Returns before the lock, so a machine with nothing to number doesn't create the lock file.
  if (found.empty()) return found;

  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive) != ERROR_SUCCESS) return {};
  MachineRoot root = MachineRoot::Current();
  // Held until the function returns, so reading the map, choosing numbers and storing them form
  // one step for other processes that list disks.
  FileLock lock(root.RunDir() / "disk-numbers.lock");
  auto virtualList = VirtualDisks(root).Numbers();
  std::set<uint32_t> virtualNumbers(virtualList.begin(), virtualList.end());
  // Has to be complete before the first Assign: its second pass takes numbers from identities
  // missing here, and a half-filled set would give away the number of a disk further down the
  // list.
  std::set<std::string> present;
  for (const auto& info : found) present.insert(info.identity);
  NumberMap map(hive);
  map.Load();
  std::vector<BlockDeviceInfo> numbered;
  // A device that gets no number, or whose number can't be stored, is left out, since its number
  // would not hold in the next process.
  for (auto& info : found)
    if (map.Assign(info.identity, info.name, virtualNumbers, present, &info.number)) numbered.push_back(info);
  std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return numbered;
}

// The quick path probes one device and takes no lock. The fallback runs ListBlockDevices, which
// may assign numbers and write them to the hive.
bool FindBlockDevice(uint32_t number, BlockDeviceInfo* info) {
  // The remembered kernel name is tried first; a full listing settles everything else.
  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive) != ERROR_SUCCESS) return false;
  uint32_t type;
  std::vector<uint8_t> data;
  bool mapped = hive->QueryValue(RegRoot::LocalMachine, kBlockDeviceMapKey, std::to_string(number), &type, &data) ==
                ERROR_SUCCESS;
  if (mapped) {
    std::string text(data.begin(), data.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    size_t tab = text.find('\t');
    if (tab != std::string::npos) {
      std::string identity = text.substr(0, tab), name = text.substr(tab + 1);
      BlockDeviceInfo probe;
      // Applies the same admission rules as ListBlockDevices, so a number remembered from earlier
      // settings doesn't bring back a disk that is now turned off.
      bool allowed = name.rfind("loop", 0) == 0 ? ConfiguredLoopSet().count(name) > 0
                                                 : (IsCandidateName(name) && BlockDevicesEnabled());
      // Kernel names can move between disks, so the name is just a hint and the identity has to
      // match. If sda and sdb have swapped since the number was stored, this fails and the listing
      // below finds the disk. An existing virtual disk with this number also rules the quick path
      // out.
      if (allowed && ProbeBlockDevice(name, &probe) == ERROR_SUCCESS && probe.identity == identity &&
          !std::filesystem::exists(VirtualDisks(MachineRoot::Current()).SidecarPath(number))) {
        probe.number = number;
        *info = probe;
        return true;
      }
    }
  }
  for (const auto& candidate : ListBlockDevices())
    if (candidate.number == number) {
      *info = candidate;
      return true;
    }
  return false;
}

// The link for 8:2 resolves to a path ending in sda/sda2. The "partition" attribute there shows
// that the parent directory is the disk; a whole disk lacks it and gives its own name.
std::string WholeDiskOfDevice(uint64_t rdev) {
  fs::path link = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  std::error_code ec;
  fs::path real = fs::canonical(link, ec);
  if (ec) return {};
  if (fs::exists(real / "partition")) return real.parent_path().filename().string();
  return real.filename().string();
}

// A whole disk is accepted too, with start 0. A zero length returns false, but both outputs have
// been written by then.
bool PartitionExtentOfDevice(uint64_t rdev, uint64_t* startBytes, uint64_t* lengthBytes) {
  fs::path dir = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  std::error_code ec;
  if (!fs::exists(dir / "size", ec)) return false;
  *startBytes = fs::exists(dir / "partition") ? ReadSysNumber(dir / "start") * 512 : 0;
  *lengthBytes = ReadSysNumber(dir / "size") * 512;
  return *lengthBytes > 0;
}

BlockDeviceDrive::BlockDeviceDrive(const BlockDeviceInfo& info, uint32_t access, int fd)
    : PhysicalDrive(info.number, access), info_(info), fd_(fd) {}

// The drive owns the descriptor Open gave it; closing it also releases the flock taken there.
BlockDeviceDrive::~BlockDeviceDrive() { ::close(fd_); }

WinError BlockDeviceDrive::Open(const BlockDeviceInfo& info, uint32_t access, uint32_t share,
                                std::unique_ptr<PhysicalDrive>* out) {
  bool wantWrite = access & kDriveWrite;
  int fd = ::open(info.devicePath.c_str(), (wantWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return LastWinError();
  struct stat st;
  // The device node may have been replaced by something else since the probe, so the opened
  // descriptor is checked, not the path.
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    ::close(fd);
    return ERROR_FILE_NOT_FOUND;
  }
  // Carries Windows share modes over to flock. Two opens with kShareReadWrite coexist; with
  // another share value on either side, the second fails at once, as LOCK_NB doesn't wait. The
  // lock is advisory and binds only programs that take it too.
  int lockMode = (share == kShareReadWrite) ? LOCK_SH : LOCK_EX;
  if (::flock(fd, lockMode | LOCK_NB) != 0) {
    ::close(fd);
    return ERROR_SHARING_VIOLATION;
  }
  // The caller's info may be older than the open, so size and sector size are replaced by what the
  // descriptor reports; a failed or zero answer leaves the earlier value. Read-only can be added
  // here but not removed.
  BlockDeviceInfo current = info;
  uint64_t size = 0;
  int sectorSize = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) == 0 && size) current.sizeBytes = size;
  if (::ioctl(fd, BLKSSZGET, &sectorSize) == 0 && sectorSize > 0) current.bytesPerSector = static_cast<uint32_t>(sectorSize);
  int ro = 0;
  if (::ioctl(fd, BLKROGET, &ro) == 0 && ro) current.attributes.readOnly = true;
  out->reset(new BlockDeviceDrive(current, access, fd));
  return ERROR_SUCCESS;
}

WinError BlockDeviceDrive::Flush() { return ::fsync(fd_) == 0 ? ERROR_SUCCESS : LastWinError(); }

WinError BlockDeviceDrive::RescanPartitions() {
  if (::ioctl(fd_, BLKRRPART) == 0) return ERROR_SUCCESS;
  // Saved at once because later calls may overwrite errno.
  int err = errno;
  if (err == EINVAL) return ERROR_SUCCESS;  // a device without partition scanning (plain loop device)
  if (err != EBUSY) return WinErrorFromErrno(err);
  // A partition of the disk is in use, so the kernel will not re-read the whole table: tell it
  // partition by partition instead, leaving the busy ones as they are.
  DriveLayout layout;
  // The layout is read from the disk through this drive, so a new table has to be written before
  // this method is called.
  if (WinError lerr = GetDriveLayout(*this, &layout)) return lerr;
  std::set<std::pair<uint64_t, uint64_t>> wanted;
  // Entries with partition number 0 are left out, so the kernel gets no partition for them.
  for (const auto& e : layout.entries)
    if (e.partitionNumber) wanted.emplace(e.startingOffset, e.partitionLength);
  std::set<dev_t> inUse = DevicesInUse();
  std::set<int> numbers;
  std::set<std::pair<uint64_t, uint64_t>> present;
  WinError result = ERROR_SUCCESS;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kSysBlock / info_.name, ec)) {
    if (!fs::exists(entry.path() / "partition")) continue;
    int pno = static_cast<int>(ReadSysNumber(entry.path() / "partition"));
    std::pair<uint64_t, uint64_t> extent(ReadSysNumber(entry.path() / "start") * 512,
                                         ReadSysNumber(entry.path() / "size") * 512);
    unsigned maj = 0, min = 0;
    bool busy = std::sscanf(ReadSysText(entry.path() / "dev").c_str(), "%u:%u", &maj, &min) == 2 &&
                inUse.count(makedev(maj, min));
    // Partitions are matched by their exact start and length, not by number, so an unchanged one
    // keeps its kernel number and device node even if its place in the table moved.
    if (wanted.count(extent) || busy) {
      numbers.insert(pno);
      present.insert(extent);
      // The result is remembered but the work goes on: the remaining partitions are still brought
      // in line, and the caller learns that one was left over.
      if (!wanted.count(extent)) result = ERROR_BUSY;  // gone from the table but still in use
      continue;
    }
    blkpg_partition part{};
    part.pno = pno;
    blkpg_ioctl_arg arg{};
    // Deletions come before the additions because the kernel refuses a new partition that overlaps
    // an existing one, as happens when a partition was resized.
    arg.op = BLKPG_DEL_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    if (::ioctl(fd_, BLKPG, &arg) != 0) result = WinErrorFromErrno(errno);
  }
  for (const auto& [start, length] : wanted) {
    if (present.count({start, length})) continue;
    // Takes the lowest number not in use: with 1 and 3 kept, the next two additions become 2 and
    // 4. The kernel number can therefore differ from the table's until the whole table is read
    // again.
    int pno = 1;
    while (numbers.count(pno)) ++pno;
    blkpg_partition part{};
    // BLKPG takes start and length in bytes, unlike the 512-byte units of sysfs.
    part.start = static_cast<long long>(start);
    part.length = static_cast<long long>(length);
    part.pno = pno;
    blkpg_ioctl_arg arg{};
    arg.op = BLKPG_ADD_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    if (::ioctl(fd_, BLKPG, &arg) != 0) result = WinErrorFromErrno(errno);
    else numbers.insert(pno);
  }
  return result;
}

// pread may return less than asked, so the loop continues from where it stopped. On an error the
// buffer may already be partly filled.
WinError BlockDeviceDrive::RawRead(uint64_t offset, void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length) {
    ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ENOMEDIUM ? ERROR_NOT_READY : ERROR_READ_FAULT;
    // Zero bytes means the end of the device; without this return the loop would never finish.
    if (n == 0) return ERROR_SECTOR_NOT_FOUND;
    p += n, offset += static_cast<uint64_t>(n), length -= static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Starts the write-back and returns without waiting for it; the result is ignored because this is
// just a head start. The data counts as on the disk only after Flush, whose fsync waits and
// reports errors.
void BlockDeviceDrive::StartWriteOut(uint64_t offset, size_t length) {
  ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

WinError BlockDeviceDrive::RawWrite(uint64_t offset, const void* buffer, size_t length) {
  // Looked up anew on each call because mounts can change while the drive is open. With a
  // partition in use at 1048576 to 3145728, 512 bytes at 1048064 end exactly at its start and are
  // let through, while 1024 bytes there are refused before a byte is written.
  for (const auto& [start, end] : RangesInUse(info_.name, info_.sizeBytes))
    if (offset < end && offset + length > start) return ERROR_SHARING_VIOLATION;
  auto* p = static_cast<const uint8_t*>(buffer);
  while (length) {
    ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Parts written in earlier rounds of the loop stay on the disk, so a failure doesn't mean that
    // nothing changed.
    if (n < 0) return errno == ENOSPC ? ERROR_DISK_FULL : errno == EROFS || errno == EPERM ? ERROR_WRITE_PROTECT : ERROR_WRITE_FAULT;
    p += n, offset += static_cast<uint64_t>(n), length -= static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

}  // namespace kelvara
