// Letters and mounts of the listed disks' volumes. One scan reads every disk's layout once,
// reconciles the drive-letter table with it and mounts what is missing; the table in the hive is
// the only memory, so a crash of any process loses nothing and the next scan repairs the rest.
//
// Locks: the manager lock (<root>/run/mountmgr.lock, flock) serialises scans, mounts and
// unmounts of one root; each letter's opener lock (<root>/run/volumes/<L>.lock, open file
// description locks: a read lock per opener, a write lock for FSCTL_LOCK_VOLUME) tells who has a
// volume open. A scan leaves a locked volume alone, so a format in progress is never remounted
// under the formatter.
#include "platform/mount_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/block_device.h"
#include "platform/fuse_block_file.h"
#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/physical_drive.h"
#include "platform/process.h"
#include "platform/virtual_disk.h"

namespace kelvara {

inline constexpr uint64_t kGptAttributeHidden = 1ull << 62;
inline constexpr uint64_t kGptAttributeNoDriveLetter = 1ull << 63;
inline constexpr uint8_t kMbrTypeSecureVolume = 0x12;

bool IsLetterEligible(const DriveLayout& layout, const PartitionEntry& entry) {
  if (entry.partitionNumber == 0 || entry.partitionLength == 0) return false;
  if (layout.style == kStyleMbr) {
    uint8_t type = entry.mbr.partitionType;
    return (type & 0x7F) != kMbrTypeSecureVolume && IsRecognizedMbrType(type);
  }
  if (layout.style == kStyleGpt)
    return entry.gpt.partitionType == kGptTypeBasicData &&
           !(entry.gpt.attributes & (kGptAttributeHidden | kGptAttributeNoDriveLetter));
  return false;
}

VolumeIdentity IdentityOfPartition(const DriveLayout& layout, const PartitionEntry& entry) {
  return layout.style == kStyleGpt ? VolumeIdentity::GptPartition(entry.gpt.partitionId)
                                   : VolumeIdentity::MbrPartition(layout.mbrSignature, entry.startingOffset);
}

namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }

// Serialises the manager's work on one root across processes and threads.
class ManagerLock {
 public:
  ManagerLock() {
    // A thread that holds it already (a scan that finds a dead driver's letters) goes on.
    if (depth_++ > 0) return;
    MachineRoot root = MachineRoot::Current();
    std::error_code ec;
    std::filesystem::create_directories(root.RunDir(), ec);
    fd_ = ::open((root.RunDir() / "mountmgr.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~ManagerLock() {
    --depth_;
    if (fd_ >= 0) ::close(fd_);
  }
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;

 private:
  int fd_ = -1;
  static thread_local int depth_;
};
thread_local int ManagerLock::depth_ = 0;

std::filesystem::path OpenerLockPath(const MachineRoot& root, char letter) {
  return root.RunDir() / "volumes" / (std::string(1, letter) + ".lock");
}

// True while some Volume holds FSCTL_LOCK_VOLUME on the letter.
bool LetterLocked(const MachineRoot& root, char letter) {
  int fd = ::open(OpenerLockPath(root, letter).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  bool locked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

// A volume found on a listed disk.
struct FoundVolume {
  VolumeIdentity identity;
  uint32_t disk = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t sectorSize = 512;
  bool usedBySystem = false;  // a block-device partition the system has mounted or swaps on
};

// Device numbers (st_rdev) of block devices the system has mounted or uses as swap.
std::set<uint64_t> SystemBlockDevices() {
  std::set<uint64_t> out;
  auto add = [&](const std::string& path) {
    struct stat st;
    if (path.rfind("/dev/", 0) == 0 && ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) out.insert(st.st_rdev);
  };
  for (const MountInfoEntry& m : ReadMountInfo()) add(m.source);
  for (const std::string& path : ReadSwapPaths()) add(path);
  return out;
}

bool UsedBySystem(const std::set<uint64_t>& uses, const BlockDeviceInfo& disk, uint64_t start, uint64_t length) {
  for (uint64_t rdev : uses) {
    if (WholeDiskOfDevice(rdev) != disk.name) continue;
    uint64_t s = 0, l = 0;
    if (PartitionExtentOfDevice(rdev, &s, &l)) {
      if (s == start) return true;
    } else if (start == 0 && length == disk.sizeBytes) {
      return true;
    }
  }
  return false;
}

struct DiskScan {
  uint32_t number = 0;
  bool opened = false;      // a listed disk that could not be opened (held exclusively) is unknown
  bool layoutRead = false;
  std::vector<FoundVolume> volumes;  // eligible ones
};

WinError ProbeRegion(uint32_t disk, uint64_t offset, uint64_t length, VolumeInformation* info) {
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(disk, kDriveRead, &drive)) return err;
  uint32_t sector = drive->Geometry().bytesPerSector;
  auto read = [&](uint64_t off, void* buf, uint32_t len) -> WinError {
    // The prober asks for 512-byte pieces; a 4096-byte-sector disk is read in whole sectors.
    uint64_t first = off / sector * sector;
    uint64_t end = (off + len + sector - 1) / sector * sector;
    if (first == off && end == off + len) return drive->ReadExact(offset + off, buf, len);
    std::vector<uint8_t> tmp(end - first);
    if (WinError err = drive->ReadExact(offset + first, tmp.data(), static_cast<uint32_t>(tmp.size()))) return err;
    std::memcpy(buf, tmp.data() + (off - first), len);
    return ERROR_SUCCESS;
  };
  return ProbeVolume(read, length, info);
}

std::vector<DiskScan> ScanDisks() {
  std::vector<DiskScan> out;
  std::set<uint64_t> systemUses = SystemBlockDevices();
  for (uint32_t n : ListPhysicalDrives()) {
    std::unique_ptr<PhysicalDrive> drive;
    DiskScan d;
    d.number = n;
    if (PhysicalDrive::Open(n, kDriveRead, &drive) != ERROR_SUCCESS) {
      out.push_back(d);
      continue;
    }
    d.opened = true;
    DiskGeometry g = drive->Geometry();
    DriveLayout layout;
    d.layoutRead = GetDriveLayout(*drive, &layout) == ERROR_SUCCESS;
    BlockDeviceInfo block;
    bool isBlock = FindBlockDevice(n, &block);
    drive.reset();
    if (d.layoutRead && layout.style != kStyleRaw) {
      for (const auto& e : layout.entries) {
        if (!IsLetterEligible(layout, e)) continue;
        FoundVolume v{IdentityOfPartition(layout, e), n, e.startingOffset, e.partitionLength, g.bytesPerSector};
        v.usedBySystem = isBlock && UsedBySystem(systemUses, block, e.startingOffset, e.partitionLength);
        d.volumes.push_back(v);
      }
    } else if (d.layoutRead) {
      // No partition table: a file system over the whole disk (a "superfloppy") is one volume.
      VolumeInformation info;
      if (ProbeRegion(n, 0, g.sizeBytes, &info) == ERROR_SUCCESS && info.kind != FileSystemKind::kRaw) {
        FoundVolume v{VolumeIdentity::WholeDisk(n), n, 0, g.sizeBytes, g.bytesPerSector};
        v.usedBySystem = isBlock && UsedBySystem(systemUses, block, 0, g.sizeBytes);
        d.volumes.push_back(v);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

const FoundVolume* FindVolume(const std::vector<DiskScan>& disks, const VolumeIdentity& id) {
  for (const auto& d : disks)
    for (const auto& v : d.volumes)
      if (v.identity == id) return &v;
  return nullptr;
}

bool IsWholeDiskName(const VolumeIdentity& id, uint32_t* disk) {
  unsigned n = 0;
  char tail = 0;
  if (id.kind != VolumeIdentity::Kind::kDeviceName) return false;
  if (std::sscanf(id.deviceName.c_str(), "\\Device\\Harddisk%u\\Partition0%c", &n, &tail) != 1) return false;
  if (disk) *disk = n;
  return true;
}

MountSource SourceOf(const FoundVolume& v) {
  MountSource s;
  s.isRegion = true;
  s.disk = v.disk;
  s.offset = v.offset;
  s.length = v.length;
  BlockDeviceInfo block;
  if (FindBlockDevice(v.disk, &block)) s.backingFile = block.devicePath;
  else s.backingFile = VirtualDisks(MachineRoot::Current()).ImagePath(v.disk);
  return s;
}

// Mounts a found volume on its letter when it carries a file system. Caller holds the manager lock.
WinError MountFoundLocked(const MachineRoot& root, char letter, const FoundVolume& v, bool* mountedNow) {
  if (mountedNow) *mountedNow = false;
  if (v.usedBySystem) return ERROR_SUCCESS;  // the system has it mounted elsewhere
  std::filesystem::path mountPoint = root.DriveMountPoint(letter);
  if (IsMountPoint(mountPoint)) {
    if (!IsDeadMount(mountPoint)) return ERROR_SUCCESS;
    UnmountFileSystem(root, letter);  // its driver died: clear it and mount afresh
  }
  VolumeInformation info;
  if (WinError err = ProbeRegion(v.disk, v.offset, v.length, &info)) return err;
  if (info.kind == FileSystemKind::kRaw) return ERROR_SUCCESS;  // RAW: lettered, not mounted
  std::unique_ptr<PhysicalDrive> drive;
  bool readOnly = false;
  if (PhysicalDrive::Open(v.disk, kDriveRead, &drive) == ERROR_SUCCESS)
    readOnly = drive->Attributes().readOnly || drive->Attributes().offline;
  drive.reset();
  WinError err = MountFileSystem(root, letter, SourceOf(v), info.kind, readOnly, nullptr);
  if (err == ERROR_SUCCESS && mountedNow) *mountedNow = true;
  return err;
}

WinError MountDriverLetterLocked(const MachineRoot& root, char letter) {
  std::filesystem::path file = BlockFileFolder(root, letter) / kBlockFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return ERROR_NOT_READY;
  if (IsMountPoint(root.DriveMountPoint(letter))) return ERROR_SUCCESS;
  uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return WinErrorFromErrno(ec.value());
  VolumeInformation info;
  if (WinError err = ProbeVolumeFile(file, 0, size, &info)) return err;
  if (info.kind == FileSystemKind::kRaw) return kErrorUnrecognizedVolume;
  MountSource source;
  source.blockFile = file;
  source.length = size;
  // A read-only block file carries no write bits; access() cannot tell, as root may write anything.
  struct stat st {};
  bool readOnly = ::stat(file.c_str(), &st) != 0 || (st.st_mode & 0222) == 0 || ::access(file.c_str(), W_OK) != 0;
  return MountFileSystem(root, letter, source, info.kind, readOnly, nullptr);
}

char NextFreeLetter(const MachineRoot& root, const std::vector<DriveLetterEntry>& table) {
  for (char c = 'D'; c <= 'Z'; ++c) {
    bool taken = std::any_of(table.begin(), table.end(), [c](const auto& e) { return e.letter == c; });
    if (!taken && !IsMountPoint(root.DriveMountPoint(c))) return c;
  }
  return 0;
}

WinError DismountLocked(const MachineRoot& root, char letter) {
  std::filesystem::path mountPoint = root.DriveMountPoint(letter);
  MountRecord record;
  bool ours = std::filesystem::exists(root.RunDir() / "mounts" / (std::string(1, letter) + ".json"));
  if (!IsMountPoint(mountPoint) && !ours) return ERROR_SUCCESS;
  WinError err = UnmountFileSystem(root, letter);
  return err == ERROR_NOT_READY ? ERROR_SUCCESS : err;
}

struct Resolution {
  bool present = false;
  bool onDisk = false;
  VolumeIdentity identity;
  VolumeDiskExtent extent;
};

Resolution ResolveLetter(char letter) {
  Resolution r;
  DriveLetterSnapshot snap = DriveLetterSnapshot::Take();
  for (const auto& e : snap.Entries())
    if (e.letter == letter) {
      r.present = true;
      r.onDisk = e.onDisk;
      r.identity = e.identity;
      r.extent = e.extent;
    }
  return r;
}

FoundVolume FoundOf(const Resolution& r) {
  FoundVolume v;
  v.identity = r.identity;
  v.disk = r.extent.diskNumber;
  v.offset = r.extent.startingOffset;
  v.length = r.extent.extentLength;
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(v.disk, kDriveRead, &drive) == ERROR_SUCCESS) v.sectorSize = drive->Geometry().bytesPerSector;
  BlockDeviceInfo block;
  if (FindBlockDevice(v.disk, &block)) v.usedBySystem = UsedBySystem(SystemBlockDevices(), block, v.offset, v.length);
  return v;
}

WinError MountLetterLocked(char letter) {
  MachineRoot root = MachineRoot::Current();
  Resolution r = ResolveLetter(letter);
  if (!r.present) return ERROR_FILE_NOT_FOUND;
  if (!r.onDisk) return MountDriverLetterLocked(root, letter);
  FoundVolume v = FoundOf(r);
  if (v.usedBySystem) return ERROR_SUCCESS;
  VolumeInformation info;
  if (WinError err = ProbeRegion(v.disk, v.offset, v.length, &info)) return err;
  if (info.kind == FileSystemKind::kRaw) return kErrorUnrecognizedVolume;
  return MountFoundLocked(root, letter, v, nullptr);
}

}  // namespace

WinError ScanVolumes(ScanReport* report) {
  ScanReport local;
  ScanReport& rep = report ? *report : local;
  rep = ScanReport{};
  MachineRoot root = MachineRoot::Current();
  if (!root.EnsureLayout()) return ERROR_ACCESS_DENIED;
  ManagerLock lock;
  // The system's own volumes (C: for "/") come first, so that their letters are never handed
  // out; when they cannot be brought in, the table as it stands still counts.
  SyncSystemVolumeLetters();
  std::vector<DiskScan> disks = ScanDisks();
  std::set<uint32_t> listed;
  bool allKnown = true;
  for (const auto& d : disks) {
    listed.insert(d.number);
    allKnown &= d.opened && d.layoutRead;
  }

  // Stale letters: partitions no longer present (or now hidden), whole disks that are gone.
  for (const auto& e : ReadDriveLetters()) {
    bool stale = false;
    uint32_t wholeDisk = 0;
    // While a listed disk is held exclusively by someone, or its table does not read (being
    // written, or damaged), its volumes cannot be told apart from gone ones: partition letters
    // wait for a scan that sees every listed disk.
    if (e.identity.kind == VolumeIdentity::Kind::kMbrPartition || e.identity.kind == VolumeIdentity::Kind::kGptPartition)
      stale = allKnown && FindVolume(disks, e.identity) == nullptr;
    else if (IsWholeDiskName(e.identity, &wholeDisk))
      stale = !listed.count(wholeDisk);
    if (!stale || e.letter == 'C') continue;
    // A partition the system uses keeps its letter even when Windows would not give it one.
    if (e.identity.kind != VolumeIdentity::Kind::kDeviceName) {
      Resolution r = ResolveLetter(e.letter);
      if (r.onDisk && FoundOf(r).usedBySystem) continue;
    }
    if (LetterLocked(root, e.letter)) continue;  // its opener decides
    if (WinError err = DismountLocked(root, e.letter)) {
      rep.failures.push_back({e.letter, err});
      continue;
    }
    if (WinError err = RemoveDriveLetter(e.letter, e.identity); err && err != ERROR_FILE_NOT_FOUND) {
      rep.failures.push_back({e.letter, err});
      continue;
    }
    std::error_code ec;
    UnsealDriveFolder(root.DriveMountPoint(e.letter));
    std::filesystem::remove(root.DriveMountPoint(e.letter), ec);  // only when empty
    rep.dropped.push_back({e.letter, e.identity.Describe()});
  }

  // New volumes get the next free letter, in disk and table order.
  for (const auto& d : disks)
    for (const auto& v : d.volumes) {
      if (DriveLetterOf(v.identity)) continue;
      char letter = NextFreeLetter(root, ReadDriveLetters());
      if (!letter) break;  // D..Z all taken: the volume stays without a letter
      if (WinError err = DefineDriveLetter(letter, v.identity)) {
        rep.failures.push_back({letter, err});
        continue;
      }
      rep.assigned.push_back({letter, v.identity.Describe()});
    }

  // Mount what carries a file system.
  for (const auto& d : disks)
    for (const auto& v : d.volumes) {
      char letter = DriveLetterOf(v.identity);
      if (!letter) continue;
      std::error_code ec;
      std::filesystem::create_directories(root.DriveMountPoint(letter), ec);
      SealDriveFolder(root.DriveMountPoint(letter));  // until a file system is mounted there
      if (LetterLocked(root, letter)) continue;
      bool mountedNow = false;
      if (WinError err = MountFoundLocked(root, letter, v, &mountedNow)) rep.failures.push_back({letter, err});
      else if (mountedNow) rep.mounted.push_back(letter);
    }
  return ERROR_SUCCESS;
}

WinError MountLetter(char letter) {
  letter = Upper(letter);
  if (!IsLetter(letter)) return ERROR_INVALID_DRIVE;
  ManagerLock lock;
  return MountLetterLocked(letter);
}

WinError DismountLetter(char letter) {
  letter = Upper(letter);
  if (!IsLetter(letter)) return ERROR_INVALID_DRIVE;
  MachineRoot root = MachineRoot::Current();
  ManagerLock lock;
  return DismountLocked(root, letter);
}

WinError DismountDiskLetters(uint32_t disk) {
  MachineRoot root = MachineRoot::Current();
  ManagerLock lock;
  WinError first = ERROR_SUCCESS;
  DriveLetterSnapshot snap = DriveLetterSnapshot::Take();
  for (const auto& e : snap.Entries()) {
    if (!e.onDisk || e.extent.diskNumber != disk) continue;
    if (WinError err = DismountLocked(root, e.letter); err && !first) first = err;
  }
  return first;
}

WinError DefineDriverLetter(char letter, const std::string& deviceName) {
  letter = Upper(letter);
  if (letter < 'C' || letter > 'Z') return ERROR_INVALID_DRIVE;
  MachineRoot root = MachineRoot::Current();
  ManagerLock lock;
  if (WinError err = DefineDriveLetter(letter, VolumeIdentity::DeviceName(deviceName))) return err;
  std::error_code ec;
  std::filesystem::create_directories(root.DriveMountPoint(letter), ec);
  SealDriveFolder(root.DriveMountPoint(letter));  // until a file system is mounted there
  WinError err = MountDriverLetterLocked(root, letter);
  // A volume without a file system yet (about to be formatted) keeps its letter unmounted.
  if (err == kErrorUnrecognizedVolume) return ERROR_SUCCESS;
  // A mount that failed leaves no letter behind.
  if (err != ERROR_SUCCESS) RemoveDriveLetter(letter, VolumeIdentity::DeviceName(deviceName));
  return err;
}

WinError RemoveDriverLetter(char letter) {
  letter = Upper(letter);
  if (!IsLetter(letter)) return ERROR_INVALID_DRIVE;
  MachineRoot root = MachineRoot::Current();
  ManagerLock lock;
  if (WinError err = DismountLocked(root, letter)) return err;
  WinError err = RemoveDriveLetter(letter);
  return err == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : err;
}

void RemoveLettersOfDeadDriver(const std::string& devicePrefix) {
  MachineRoot root = MachineRoot::Current();
  ManagerLock lock;
  for (const auto& entry : ReadDriveLetters()) {
    if (entry.identity.kind != VolumeIdentity::Kind::kDeviceName ||
        entry.identity.deviceName.rfind(devicePrefix, 0) != 0 ||
        entry.identity.deviceName.size() != devicePrefix.size() + 1)
      continue;
    const char letter = entry.letter;
    const std::filesystem::path mountPoint = root.DriveMountPoint(letter);
    MountRecord record;
    bool haveRecord = ReadMountRecord(root, letter, &record);
    // Lazily: nothing serves the block file below any more, so nothing can be written back.
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    ::umount2(BlockFileFolder(root, letter).c_str(), MNT_DETACH);
    // Its driver is ended only while the recorded pid still names it: a driver that ended by
    // itself may have left its pid to some later process.
    if (haveRecord && record.path == MountPathKind::kFuse &&
        SignalProcess(record.driverPid, record.driverStart, SIGTERM)) {
      for (int i = 0; i < 100 && ProcessStartTime(record.driverPid) == record.driverStart; ++i) ::usleep(10000);
      SignalProcess(record.driverPid, record.driverStart, SIGKILL);
    }
    std::error_code ec;
    std::filesystem::remove(root.RunDir() / "mounts" / (std::string(1, letter) + ".json"), ec);
    SealDriveFolder(mountPoint);
    RemoveDeviceCharacteristics(entry.identity.deviceName);
    RemoveDriveLetter(letter, entry.identity);
  }
}

uint32_t GetLogicalDrives() { return DriveLetterSnapshot::Take().LogicalDrives(); }
std::vector<std::string> GetLogicalDriveStrings() { return DriveLetterSnapshot::Take().LogicalDriveStrings(); }

std::vector<LetterStatus> ListLetterStatus() {
  MachineRoot root = MachineRoot::Current();
  std::vector<LetterStatus> out;
  DriveLetterSnapshot snap = DriveLetterSnapshot::Take();
  for (const auto& e : snap.Entries()) {
    LetterStatus s;
    s.letter = e.letter;
    s.identity = e.identity;
    s.onDisk = e.onDisk;
    s.extent = e.extent;
    if (e.onDisk) {
      ProbeRegion(e.extent.diskNumber, e.extent.startingOffset, e.extent.extentLength, &s.info);
    } else {
      std::filesystem::path file = BlockFileFolder(root, e.letter) / kBlockFileName;
      std::error_code ec;
      if (std::filesystem::is_regular_file(file, ec))
        ProbeVolumeFile(file, 0, std::filesystem::file_size(file, ec), &s.info);
    }
    s.mounted = ReadMountRecord(root, e.letter, &s.mount);
    out.push_back(s);
  }
  return out;
}

// ---- Volume --------------------------------------------------------------------------------------

WinError Volume::Open(char letter, std::unique_ptr<Volume>* out) {
  letter = Upper(letter);
  if (!IsLetter(letter)) return ERROR_INVALID_DRIVE;
  Resolution r = ResolveLetter(letter);
  if (!r.present) return ERROR_FILE_NOT_FOUND;
  MachineRoot root = MachineRoot::Current();
  std::error_code ec;
  std::filesystem::create_directories(OpenerLockPath(root, letter).parent_path(), ec);
  int fd = ::open(OpenerLockPath(root, letter).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return LastWinError();
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;  // locked by another opener
  }
  std::unique_ptr<Volume> v(new Volume);
  v->letter_ = letter;
  v->identity_ = r.identity;
  v->onDisk_ = r.onDisk;
  v->extent_ = r.extent;
  v->lockFd_ = fd;
  *out = std::move(v);
  return ERROR_SUCCESS;
}

Volume::~Volume() {
  EndRawAccess();
  if (locked_) Unlock();
  else if (dismounted_) MountLetter(letter_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

WinError Volume::GetDiskExtents(std::vector<VolumeDiskExtent>* extents) const {
  extents->clear();
  if (!onDisk_) return ERROR_INVALID_FUNCTION;
  extents->push_back(extent_);
  return ERROR_SUCCESS;
}

WinError Volume::GetInformation(VolumeInformation* info) const {
  if (onDisk_) return ProbeRegion(extent_.diskNumber, extent_.startingOffset, extent_.extentLength, info);
  std::filesystem::path file = BlockFileFolder(MachineRoot::Current(), letter_) / kBlockFileName;
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return ERROR_NOT_READY;
  return ProbeVolumeFile(file, 0, size, info);
}

bool Volume::IsMounted() const {
  MountRecord record;
  return ReadMountRecord(MachineRoot::Current(), letter_, &record) ||
         (IsMountPoint(MountPoint()) && !IsDeadMount(MountPoint()));
}

std::filesystem::path Volume::MountPoint() const { return MachineRoot::Current().DriveMountPoint(letter_); }

WinError Volume::GetFreeSpace(FreeSpace* space) const {
  if (!IsMounted()) {
    VolumeInformation info;
    if (GetInformation(&info) == ERROR_SUCCESS && info.kind == FileSystemKind::kRaw) return kErrorUnrecognizedVolume;
    return ERROR_NOT_READY;
  }
  return FreeSpaceOfMount(MountPoint(), space);
}

WinError Volume::Lock() {
  if (locked_) return ERROR_SUCCESS;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  if (::fcntl(lockFd_, F_OFD_SETLK, &fl) != 0) return ERROR_ACCESS_DENIED;  // another opener exists
  locked_ = true;
  return ERROR_SUCCESS;
}

WinError Volume::Dismount() {
  MachineRoot root = MachineRoot::Current();
  if (onDisk_ && FoundOf(Resolution{true, true, identity_, extent_}).usedBySystem) return ERROR_ACCESS_DENIED;
  {
    ManagerLock lock;
    if (WinError err = DismountLocked(root, letter_)) return err;
  }
  dismounted_ = true;
  return ERROR_SUCCESS;
}

WinError Volume::Unlock() {
  if (!locked_) return kErrorNotLocked;
  EndRawAccess();
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  ::fcntl(lockFd_, F_OFD_SETLK, &fl);
  locked_ = false;
  if (dismounted_) {
    dismounted_ = false;
    WinError err = MountLetter(letter_);
    if (err && err != kErrorUnrecognizedVolume && err != ERROR_FILE_NOT_FOUND) return err;
  }
  return ERROR_SUCCESS;
}

WinError Volume::BeginRawAccess(std::filesystem::path* file) {
  MachineRoot root = MachineRoot::Current();
  if (IsMounted()) return ERROR_BUSY;
  std::filesystem::path folder = BlockFileFolder(root, letter_);
  if (!onDisk_) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / kBlockFileName, ec)) return ERROR_NOT_READY;
    *file = folder / kBlockFileName;
    return ERROR_SUCCESS;
  }
  if (!windowPid_) {
    if (WinError err = StartBlockWindow(extent_.diskNumber, extent_.startingOffset, extent_.extentLength, false,
                                        folder, &windowPid_, &windowStart_))
      return err;
  }
  *file = folder / kBlockFileName;
  return ERROR_SUCCESS;
}

void Volume::EndRawAccess() {
  if (!windowPid_) return;
  if (StopBlockWindow(BlockFileFolder(MachineRoot::Current(), letter_), windowPid_, windowStart_) == ERROR_SUCCESS)
    windowPid_ = 0;
}

}  // namespace kelvara
