/*
 * Keeps the drive-letter table in the machine hive and answers, from a resolved picture of it,
 * which volumes are present, where they lie on disk and what type they have. A volume is named by
 * a VolumeIdentity, which is encoded into the table's binary value and decoded from it again.
 * Taking a DriveLetterSnapshot first writes letters for the volumes the system uses, then reads
 * the table, asks after stopped drivers, reads the disk layouts and matches the identities against
 * them. Queries on a snapshot work on that copy and do not see later changes. The hive is the
 * shared state, and the functions keep no table of their own between calls.
 */
#include "platform/drive_letters.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <memory>

#include "platform/block_device.h"
#include "platform/mount_backends.h"
#include "platform/physical_drive.h"
#include "platform/registry_hive.h"
#include "platform/service_manager.h"

namespace kelvara {

namespace {

// Eight characters before the terminating NUL; Encode and Decode copy and compare exactly 8 bytes,
// so the NUL stays out of the value.
constexpr char kGptPrefix[] = "DMIO:ID:";

// Expects a letter already in upper case, as NormalLetter and ParseValueName deliver it.
std::string ValueName(char letter) { return std::string("\\DosDevices\\") + letter + ":"; }

// Accepts exactly the 12-character prefix, one letter and a colon, 14 characters in all. A
// lower-case letter comes back in upper case, but the prefix must match in case. The output is
// written only on success.
bool ParseValueName(const std::string& name, char* letter) {
  static const std::string kPrefix = "\\DosDevices\\";
  if (name.size() != kPrefix.size() + 2 || name.compare(0, kPrefix.size(), kPrefix) != 0 || name.back() != ':')
    return false;
  // The cast matters: toupper is undefined for a negative char.
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name[kPrefix.size()])));
  if (c < 'A' || c > 'Z') return false;
  *letter = c;
  return true;
}

// Returns 0 for anything outside A to Z. Callers use 0 as the mark of an invalid letter, and no
// table entry carries it.
char NormalLetter(char letter) {
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return (c >= 'A' && c <= 'Z') ? c : 0;
}

// The pointer may be used only when err comes back as zero, so callers test err before touching
// it.
std::shared_ptr<RegistryHive> Hive(WinError* err) {
  std::shared_ptr<RegistryHive> hive;
  *err = RegistryHive::OpenMachine(&hive);
  return hive;
}

}  // namespace

VolumeIdentity VolumeIdentity::MbrPartition(uint32_t signature, uint64_t startingOffset) {
  VolumeIdentity v;
  v.kind = Kind::kMbrPartition;
  v.mbrSignature = signature;
  v.startingOffset = startingOffset;
  return v;
}

VolumeIdentity VolumeIdentity::GptPartition(const Guid& partitionId) {
  VolumeIdentity v;
  v.kind = Kind::kGptPartition;
  v.partitionId = partitionId;
  return v;
}

VolumeIdentity VolumeIdentity::DeviceName(const std::string& name) {
  VolumeIdentity v;
  v.kind = Kind::kDeviceName;
  v.deviceName = name;
  return v;
}

VolumeIdentity VolumeIdentity::WholeDisk(uint32_t diskNumber) {
  return DeviceName("\\Device\\Harddisk" + std::to_string(diskNumber) + "\\Partition0");
}

// Integers are written low byte first by shifting, whatever the host's byte order. Signature
// 0x1A2B3C4D at offset 1048576 (0x100000) becomes 4D 3C 2B 1A 00 00 10 00 00 00 00 00.
std::vector<uint8_t> VolumeIdentity::Encode() const {
  std::vector<uint8_t> out;
  switch (kind) {
    case Kind::kMbrPartition:
      out.resize(12);
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(mbrSignature >> (8 * i));
      for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(startingOffset >> (8 * i));
      break;
    case Kind::kGptPartition:
      out.resize(24);
      std::memcpy(out.data(), kGptPrefix, 8);
      std::memcpy(out.data() + 8, partitionId.bytes.data(), 16);
      break;
    case Kind::kDeviceName:
      // The names are ASCII device paths; each character becomes one UTF-16LE unit.
      for (unsigned char c : deviceName) out.push_back(c), out.push_back(0);
      break;
  }
  return out;
}

// The length decides first: any 12 bytes are read as the MBR form, and 24 bytes are the GPT form
// only with the prefix, otherwise they are tried as a name. The output is left alone when the
// result is false.
bool VolumeIdentity::Decode(const std::vector<uint8_t>& data, VolumeIdentity* out) {
  if (data.size() == 12) {
    uint32_t sig = 0;
    uint64_t start = 0;
    for (int i = 0; i < 4; ++i) sig |= static_cast<uint32_t>(data[i]) << (8 * i);
    for (int i = 0; i < 8; ++i) start |= static_cast<uint64_t>(data[4 + i]) << (8 * i);
    *out = MbrPartition(sig, start);
    return true;
  }
  if (data.size() == 24 && std::memcmp(data.data(), kGptPrefix, 8) == 0) {
    Guid g;
    std::memcpy(g.bytes.data(), data.data() + 8, 16);
    *out = GptPartition(g);
    return true;
  }
  // A name has 1 to 512 UTF-16 units, each printable ASCII. A terminating NUL unit fails the range
  // check, so a value stored with one is rejected; Encode adds none.
  if (data.size() >= 2 && data.size() % 2 == 0 && data.size() <= 1024) {
    std::string name;
    for (size_t i = 0; i < data.size(); i += 2) {
      if (data[i + 1] != 0 || data[i] < 0x20 || data[i] > 0x7E) return false;
      name.push_back(static_cast<char>(data[i]));
    }
    *out = DeviceName(name);
    return true;
  }
  return false;
}

// Compares only the fields that belong to the kind; the others keep their defaults and carry no
// meaning. Device names must match in case.
bool VolumeIdentity::operator==(const VolumeIdentity& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::kMbrPartition: return mbrSignature == o.mbrSignature && startingOffset == o.startingOffset;
    case Kind::kGptPartition: return partitionId == o.partitionId;
    case Kind::kDeviceName: return deviceName == o.deviceName;
  }
  return false;
}

std::string VolumeIdentity::Describe() const {
  char buf[64];
  switch (kind) {
    case Kind::kMbrPartition:
      // The longest text is 35 characters (8 hex digits, up to 20 decimal digits and the fixed
      // parts), which fits the buffer.
      std::snprintf(buf, sizeof buf, "MBR %08x @ %llu", mbrSignature, static_cast<unsigned long long>(startingOffset));
      return buf;
    case Kind::kGptPartition: return "GPT " + FormatGuid(partitionId);
    case Kind::kDeviceName: return deviceName;
  }
  return {};
}

// An unreadable hive gives an empty list, just like an empty table. Values that are not drive
// letters, or whose data does not decode, are skipped without ending the enumeration.
std::vector<DriveLetterEntry> ReadDriveLetters() {
  std::vector<DriveLetterEntry> out;
  WinError err;
  auto hive = Hive(&err);
  if (err) return out;
  for (uint32_t i = 0;; ++i) {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
    if (hive->EnumValue(RegRoot::LocalMachine, kMountedDevicesKey, i, &name, &type, &data) != ERROR_SUCCESS) break;
    DriveLetterEntry e;
    if (!ParseValueName(name, &e.letter) || !VolumeIdentity::Decode(data, &e.identity)) continue;
    out.push_back(e);
  }
  // The snapshot's entries, and so its drive strings, take their order from this sort.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.letter < b.letter; });
  return out;
}

char DriveLetterOf(const VolumeIdentity& identity) {
  for (const auto& e : ReadDriveLetters())
    if (e.identity == identity) return e.letter;
  return 0;
}

WinError DefineDriveLetter(char letter, const VolumeIdentity& identity) {
  letter = NormalLetter(letter);
  if (!letter) return ERROR_INVALID_DRIVE;
  WinError err;
  auto hive = Hive(&err);
  if (err) return err;
  // The loop runs over a copy of the table, so deleting values inside it does not disturb the
  // enumeration.
  for (const auto& e : ReadDriveLetters()) {
    if (e.letter == letter && !(e.identity == identity)) return ERROR_ALREADY_EXISTS;
    if (e.letter != letter && e.identity == identity)
      if (WinError derr = hive->DeleteValue(RegRoot::LocalMachine, kMountedDevicesKey, ValueName(e.letter))) return derr;
  }
  if ((err = hive->CreateKey(RegRoot::LocalMachine, kMountedDevicesKey))) return err;
  auto data = identity.Encode();
  return hive->SetValue(RegRoot::LocalMachine, kMountedDevicesKey, ValueName(letter), REG_BINARY, data.data(), data.size());
}

WinError RemoveDriveLetter(char letter) {
  letter = NormalLetter(letter);
  if (!letter) return ERROR_INVALID_DRIVE;
  WinError err;
  auto hive = Hive(&err);
  if (err) return err;
  return hive->DeleteValue(RegRoot::LocalMachine, kMountedDevicesKey, ValueName(letter));
}

// The table is looked up before anything is deleted, so a caller holding an outdated letter cannot
// remove the entry of a volume that has since taken it over.
WinError RemoveDriveLetter(char letter, const VolumeIdentity& expected) {
  letter = NormalLetter(letter);
  if (!letter) return ERROR_INVALID_DRIVE;
  for (const auto& e : ReadDriveLetters())
    if (e.letter == letter) return e.identity == expected ? RemoveDriveLetter(letter) : ERROR_INVALID_PARAMETER;
  return ERROR_FILE_NOT_FOUND;
}

namespace {

// A disk whose layout could not be read is still kept with layoutRead false, because a whole-disk
// volume needs just the number and size to resolve.
struct DiskLayoutSnapshot {
  uint32_t number = 0;
  uint64_t sizeBytes = 0;
  bool removableMedia = false;
  DriveLayout layout;
  bool layoutRead = false;
};

// Disks that cannot be opened are left out, so letters that point to them count as not present.
std::vector<DiskLayoutSnapshot> ReadAllLayouts() {
  std::vector<DiskLayoutSnapshot> disks;
  for (uint32_t n : ListPhysicalDrives()) {
    std::unique_ptr<PhysicalDrive> drive;
    if (PhysicalDrive::Open(n, kDriveRead, &drive) != ERROR_SUCCESS) continue;
    DiskLayoutSnapshot d;
    d.number = n;
    d.sizeBytes = drive->Geometry().sizeBytes;
    d.removableMedia = drive->Storage().removable;
    d.layoutRead = GetDriveLayout(*drive, &d.layout) == ERROR_SUCCESS;
    disks.push_back(std::move(d));
  }
  return disks;
}

// Returns true when the extent is known; present is a separate answer. A device name that is not a
// disk yields present with a false result, and a missing disk or partition yields false for both.
// The extent is written only on true.
bool Resolve(const VolumeIdentity& id, const std::vector<DiskLayoutSnapshot>& disks, bool* present,
             VolumeDiskExtent* extent, bool* removableMedia) {
  *present = false;
  *removableMedia = false;
  unsigned wholeDisk = 0;
  char tail = 0;
  if (id.kind == VolumeIdentity::Kind::kDeviceName) {
    // The trailing %c catches extra characters: "\Device\Harddisk2\Partition01" converts two items
    // instead of one and is not taken for the whole disk.
    if (std::sscanf(id.deviceName.c_str(), "\\Device\\Harddisk%u\\Partition0%c", &wholeDisk, &tail) == 1) {
      for (const auto& d : disks)
        if (d.number == wholeDisk) {
          *present = true;
          *removableMedia = d.removableMedia;
          *extent = {d.number, 0, d.sizeBytes};
          return true;
        }
      return false;
    }
    *present = true;  // a volume of the driver or another device: present while defined
    return false;
  }
  // The first match in disk order wins, so of two MBR disks with the same signature and a
  // partition at the same offset, the one listed earlier is reported.
  for (const auto& d : disks) {
    if (!d.layoutRead) continue;
    if (id.kind == VolumeIdentity::Kind::kMbrPartition &&
        (d.layout.style != kStyleMbr || d.layout.mbrSignature != id.mbrSignature))
      continue;
    if (id.kind == VolumeIdentity::Kind::kGptPartition && d.layout.style != kStyleGpt) continue;
    for (const auto& e : d.layout.entries) {
      // Entries numbered 0 are passed over, so an identity cannot resolve to one even if its
      // offset or GUID agrees.
      if (e.partitionNumber == 0) continue;
      bool match = id.kind == VolumeIdentity::Kind::kMbrPartition ? e.startingOffset == id.startingOffset
                                                                   : e.gpt.partitionId == id.partitionId;
      if (!match) continue;
      *present = true;
      *removableMedia = d.removableMedia;
      *extent = {d.number, e.startingOffset, e.partitionLength};
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {
// The letters of a secure-volume driver ("\Device\<service>Volume<L>") are only as good as its
// daemon: asking the service manager about the driver cleans up after one that was killed.
// True when that removed letters.
bool ReapLettersOfStoppedDrivers(const std::vector<DriveLetterEntry>& letters) {
  static thread_local bool reaping = false;  // the clean-up reads the table itself
  if (reaping) return false;
  // A set, so that a service with several letters is queried once.
  std::set<std::string> services;
  for (const auto& e : letters) {
    if (e.identity.kind != VolumeIdentity::Kind::kDeviceName) continue;
    const std::string& name = e.identity.deviceName;
    const std::string prefix = "\\Device\\";
    // Exactly one character must follow "Volume" and the service name must not be empty. In
    // "\Device\FooVolumeE" the word starts at 11 and 11 + 7 is the length 18, so the service is
    // "Foo".
    size_t volume = name.rfind("Volume");
    if (name.rfind(prefix, 0) == 0 && volume != std::string::npos && volume > prefix.size() &&
        volume + 7 == name.size())
      services.insert(name.substr(prefix.size(), volume - prefix.size()));
  }
  if (services.empty()) return false;
  reaping = true;
  bool reaped = false;
  ServiceManager manager;
  for (const auto& service : services) {
    ServiceStatus status;
    // A stopped service means letters may have gone, not that they have; the caller just reads the
    // table again. A failed query leaves the letters standing.
    if (manager.QueryStatus(service, &status) == ERROR_SUCCESS && status.state == kServiceStopped) reaped = true;
  }
  reaping = false;
  return reaped;
}
}  // namespace

DriveLetterSnapshot DriveLetterSnapshot::Take() {
  DriveLetterSnapshot snap;
  // When the system's own volumes cannot be brought in, the table as it stands still counts.
  WinError syncError = SyncSystemVolumeLetters();
  static_cast<void>(syncError);
  auto letters = ReadDriveLetters();
  // With no letters there is nothing to resolve, which spares opening every disk.
  if (letters.empty()) return snap;
  // The list is a copy, so after a clean-up it must be read again or removed letters would be
  // reported.
  if (ReapLettersOfStoppedDrivers(letters)) letters = ReadDriveLetters();
  auto disks = ReadAllLayouts();
  for (const auto& e : letters) {
    Resolved r;
    r.letter = e.letter;
    r.identity = e.identity;
    bool present = false, removableMedia = false;
    r.onDisk = Resolve(e.identity, disks, &present, &r.extent, &removableMedia);
    // The entry is left out of the snapshot but stays in the table, so its letter returns with the
    // volume.
    if (!present) continue;
    // A volume on a disk takes its type from the disk's media flag. Other volumes depend on
    // recorded characteristics, where nothing recorded reads as 0 and so as fixed.
    if (r.onDisk)
      r.driveType = removableMedia ? kDriveTypeRemovable : kDriveTypeFixed;
    else
      r.driveType = (GetDeviceCharacteristics(e.identity.deviceName) & kFileRemovableMedia) ? kDriveTypeRemovable
                                                                                            : kDriveTypeFixed;
    snap.entries_.push_back(r);
  }
  return snap;
}

// Letters C and E give bits 2 and 4, a mask of 0x14. Entry letters are limited to A to Z when
// parsed, so the shift stays within 0 to 25.
uint32_t DriveLetterSnapshot::LogicalDrives() const {
  uint32_t mask = 0;
  for (const auto& e : entries_) mask |= 1u << (e.letter - 'A');
  return mask;
}

std::vector<std::string> DriveLetterSnapshot::LogicalDriveStrings() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(std::string(1, e.letter) + ":\\");
  return out;
}

// The output is cleared first, so it is empty on either error.
WinError DriveLetterSnapshot::VolumeDiskExtents(char letter, std::vector<VolumeDiskExtent>* extents) const {
  extents->clear();
  letter = NormalLetter(letter);
  for (const auto& e : entries_)
    if (e.letter == letter) {
      if (!e.onDisk) return ERROR_INVALID_FUNCTION;
      extents->push_back(e.extent);
      return ERROR_SUCCESS;
    }
  return ERROR_FILE_NOT_FOUND;
}

uint32_t DriveLetterSnapshot::DriveType(char letter) const {
  letter = NormalLetter(letter);
  for (const auto& e : entries_)
    if (e.letter == letter) return e.driveType;
  return kDriveTypeNoRootDir;
}

// Each call takes a whole snapshot, which reads the disks and may write letters to the hive. For
// several letters, take one snapshot and ask that.
uint32_t GetDriveType(char letter) { return DriveLetterSnapshot::Take().DriveType(letter); }

std::string DriveTypeName(uint32_t type) {
  switch (type) {
    case kDriveTypeUnknown: return "unknown";
    case kDriveTypeNoRootDir: return "no root dir";
    case kDriveTypeRemovable: return "removable";
    case kDriveTypeFixed: return "fixed";
    case kDriveTypeRemote: return "remote";
    case kDriveTypeCdrom: return "cdrom";
    case kDriveTypeRamdisk: return "ramdisk";
  }
  return "type " + std::to_string(type);
}

WinError SetDeviceCharacteristics(const std::string& deviceName, uint32_t characteristics) {
  if (deviceName.empty()) return ERROR_INVALID_PARAMETER;
  WinError err;
  auto hive = Hive(&err);
  if (err) return err;
  if ((err = hive->CreateKey(RegRoot::LocalMachine, kDeviceCharacteristicsKey))) return err;
  return hive->SetValue(RegRoot::LocalMachine, kDeviceCharacteristicsKey, deviceName, REG_DWORD, &characteristics,
                        sizeof characteristics);
}

// A missing value counts as success, so a clean-up can be repeated.
WinError RemoveDeviceCharacteristics(const std::string& deviceName) {
  WinError err;
  auto hive = Hive(&err);
  if (err) return err;
  err = hive->DeleteValue(RegRoot::LocalMachine, kDeviceCharacteristicsKey, deviceName);
  return err == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : err;
}

// A value of another type or size is treated like a missing one: the result is 0, with no flag
// set.
uint32_t GetDeviceCharacteristics(const std::string& deviceName) {
  WinError err;
  auto hive = Hive(&err);
  if (err) return 0;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive->QueryValue(RegRoot::LocalMachine, kDeviceCharacteristicsKey, deviceName, &type, &data) != ERROR_SUCCESS ||
      type != REG_DWORD || data.size() != sizeof(uint32_t))
    return 0;
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 | static_cast<uint32_t>(data[2]) << 16 |
         static_cast<uint32_t>(data[3]) << 24;
}

namespace {

// One entry per device number, whatever path led to it; a device can carry both flags.
struct SystemUse {
  uint64_t rdev = 0;
  bool root = false;
  bool swap = false;
};

// Block devices the system has mounted (from the mount source, so that file systems with
// anonymous device numbers still count) and swap partitions.
std::vector<SystemUse> SystemUses() {
  std::vector<SystemUse> uses;
  auto add = [&](const std::string& path, bool root, bool swap) {
    struct stat st;
    // Sources such as tmpfs or proc have no /dev/ path and drop out here, as do paths that no
    // longer exist or are not block devices.
    if (path.rfind("/dev/", 0) != 0 || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
    // A partition mounted several times stays one entry and its flags add up: mounted at /data and
    // then at /, it ends with root set.
    for (auto& u : uses)
      if (u.rdev == st.st_rdev) {
        u.root |= root, u.swap |= swap;
        return;
      }
    uses.push_back({static_cast<uint64_t>(st.st_rdev), root, swap});
  };
  for (const MountInfoEntry& m : ReadMountInfo()) add(m.source, m.mountPoint == "/", false);
  for (const std::string& path : ReadSwapPaths()) add(path, false, true);
  return uses;
}

}  // namespace

// An error for one volume is remembered and the rest are still handled, so the result is the last
// such error. Errors while recording the paging file return at once.
WinError SyncSystemVolumeLetters() {
  auto devices = ListBlockDevices();
  if (devices.empty()) return ERROR_SUCCESS;
  std::map<std::string, BlockDeviceInfo> byName;
  for (const auto& d : devices) byName[d.name] = d;

  char pagingLetter = 0;
  WinError result = ERROR_SUCCESS;
  for (const auto& use : SystemUses()) {
    auto it = byName.find(WholeDiskOfDevice(use.rdev));
    if (it == byName.end()) continue;
    const BlockDeviceInfo& disk = it->second;
    uint64_t start = 0, length = 0;
    if (!PartitionExtentOfDevice(use.rdev, &start, &length)) continue;
    VolumeIdentity identity;
    bool known = false;
    // An extent covering the whole disk means a file system without a partition table, so the
    // identity is the disk's device name and no layout is read.
    if (start == 0 && length == disk.sizeBytes) {
      identity = VolumeIdentity::WholeDisk(disk.number);
      known = true;
    } else {
      std::unique_ptr<PhysicalDrive> drive;
      DriveLayout layout;
      if (PhysicalDrive::Open(disk.number, kDriveRead, &drive) != ERROR_SUCCESS ||
          GetDriveLayout(*drive, &layout) != ERROR_SUCCESS)
        continue;
      // The start offset links the system's partition to the layout entry; the layout's style then
      // decides which kind of identity is built.
      for (const auto& e : layout.entries)
        if (e.partitionNumber && e.startingOffset == start) {
          identity = layout.style == kStyleGpt ? VolumeIdentity::GptPartition(e.gpt.partitionId)
                                               : VolumeIdentity::MbrPartition(layout.mbrSignature, start);
          known = true;
          break;
        }
    }
    if (!known) continue;
    // A volume that already has a letter keeps it, so letters stay the same from one snapshot to
    // the next; only the root volume is moved.
    char letter = DriveLetterOf(identity);
    // C: has to be freed first, because DefineDriveLetter refuses a letter that names another
    // volume. The loop skips the 0 of a volume without a letter, and a letter not found in the
    // table is no error.
    if (use.root && letter != 'C') {
      // C: belongs to the volume holding "/", whatever held it before.
      for (char old : {letter, 'C'})
        if (WinError err = old ? RemoveDriveLetter(old) : ERROR_SUCCESS; err && err != ERROR_FILE_NOT_FOUND) result = err;
      if (WinError err = DefineDriveLetter('C', identity)) result = err;
      letter = 'C';
    } else if (!letter) {
      // Read again for each volume, since earlier turns change the table. Letters of absent
      // volumes count as taken too: with D: and F: in the table, the next volume gets E:.
      auto taken = ReadDriveLetters();
      for (char c = 'D'; c <= 'Z' && !letter; ++c)
        if (std::none_of(taken.begin(), taken.end(), [c](const auto& e) { return e.letter == c; })) letter = c;
      // With D: to Z: all taken the volume goes without a letter, and this is not reported as an
      // error.
      if (!letter) continue;
      // The letter is cleared on failure so that the paging file is not placed on a letter the
      // table does not hold.
      if (WinError err = DefineDriveLetter(letter, identity)) result = err, letter = 0;
    }
    if (use.swap && letter && !pagingLetter) pagingLetter = letter;
  }
  // Without a lettered swap partition the recorded paging file is left as it was.
  if (pagingLetter) {
    WinError err;
    auto hive = Hive(&err);
    if (err) return err;
    std::string value = std::string(1, pagingLetter) + ":\\pagefile.sys";
    // REG_MULTI_SZ ends each string with a NUL and the list with another. For D: the value is the
    // 15 characters of "D:\pagefile.sys" plus two, 17 bytes, and size() counts both NULs.
    value.push_back('\0');
    value.push_back('\0');
    if ((err = hive->CreateKey(RegRoot::LocalMachine, kMemoryManagementKey))) return err;
    if ((err = hive->SetValue(RegRoot::LocalMachine, kMemoryManagementKey, "PagingFiles", REG_MULTI_SZ, value.data(),
                              value.size())))
      return err;
  }
  return result;
}

}  // namespace kelvara
