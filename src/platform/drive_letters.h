// The drive-letter table: which volume each letter names, kept in the hive under
// SYSTEM\MountedDevices as Windows keeps it. A value "\DosDevices\X:" holds the volume's
// identity in the Windows binary forms:
//   - a partition of an MBR disk: 12 bytes, the disk signature (u32) and the starting offset (u64);
//   - a partition of a GPT disk: "DMIO:ID:" followed by the 16-byte partition GUID;
//   - anything else (a whole-disk volume, a volume the secure-volume driver serves): a device
//     name as UTF-16LE text, e.g. "\Device\Harddisk2\Partition0".
// A letter whose volume is not present is remembered but not reported (GetLogicalDrives leaves
// it out), as Windows keeps MountedDevices entries of absent disks.
//
// C: is the volume that holds "/". Partitions of listed block devices that the system has
// mounted (or uses as swap) get letters from D: upward when a snapshot is taken; the first swap
// partition becomes the paging-file volume. The mount manager and the driver add and remove
// their own letters with DefineDriveLetter and RemoveDriveLetter.
//
// Drive types (GetDriveType): a volume on a disk is removable when the disk reports removable
// media (the storage descriptor's RMB bit), fixed otherwise — so the volumes of a USB hard disk
// are fixed and those of a USB stick removable, as Windows has them. A volume a driver serves
// has the characteristics its driver recorded for its device name (SetDeviceCharacteristics):
// removable with FILE_REMOVABLE_MEDIA, fixed without.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/drive_layout.h"
#include "platform/win_error.h"

namespace kelvara {

inline constexpr const char* kMountedDevicesKey = "SYSTEM\\MountedDevices";
inline constexpr const char* kMemoryManagementKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

struct VolumeIdentity {
  enum class Kind { kMbrPartition, kGptPartition, kDeviceName };
  Kind kind = Kind::kDeviceName;
  uint32_t mbrSignature = 0;
  uint64_t startingOffset = 0;
  Guid partitionId;
  std::string deviceName;  // UTF-8 here, UTF-16LE in the hive

  static VolumeIdentity MbrPartition(uint32_t signature, uint64_t startingOffset);
  static VolumeIdentity GptPartition(const Guid& partitionId);
  static VolumeIdentity DeviceName(const std::string& name);
  // "\Device\Harddisk<N>\Partition0": a file system written over the whole disk N.
  static VolumeIdentity WholeDisk(uint32_t diskNumber);

  std::vector<uint8_t> Encode() const;
  // False for data in none of the three forms.
  static bool Decode(const std::vector<uint8_t>& data, VolumeIdentity* out);
  bool operator==(const VolumeIdentity& other) const;
  std::string Describe() const;  // for listings: "MBR 1a2b3c4d @ 1048576", "GPT {…}", the name
};

struct DriveLetterEntry {
  char letter = 0;  // 'A'..'Z'
  VolumeIdentity identity;
};

// Every entry of the table, by letter.
std::vector<DriveLetterEntry> ReadDriveLetters();
// Gives the letter to the volume. ERROR_INVALID_DRIVE for a letter outside A..Z, ERROR_ALREADY_EXISTS
// when the letter names another volume (remove it first); a volume has at most one letter, so an
// older letter of the same volume is removed.
WinError DefineDriveLetter(char letter, const VolumeIdentity& identity);
// ERROR_FILE_NOT_FOUND when the letter is not in the table. With expected, only that volume's
// letter is removed (ERROR_INVALID_PARAMETER when the letter names another one).
WinError RemoveDriveLetter(char letter);
WinError RemoveDriveLetter(char letter, const VolumeIdentity& expected);
// The letter of a volume, or 0.
char DriveLetterOf(const VolumeIdentity& identity);

// GetDriveType's answers.
inline constexpr uint32_t kDriveTypeUnknown = 0;    // DRIVE_UNKNOWN
inline constexpr uint32_t kDriveTypeNoRootDir = 1;  // DRIVE_NO_ROOT_DIR: no volume under the letter
inline constexpr uint32_t kDriveTypeRemovable = 2;  // DRIVE_REMOVABLE
inline constexpr uint32_t kDriveTypeFixed = 3;      // DRIVE_FIXED
inline constexpr uint32_t kDriveTypeRemote = 4;     // DRIVE_REMOTE
inline constexpr uint32_t kDriveTypeCdrom = 5;      // DRIVE_CDROM
inline constexpr uint32_t kDriveTypeRamdisk = 6;    // DRIVE_RAMDISK
// "removable", "fixed", "no root dir", …
std::string DriveTypeName(uint32_t type);

// The characteristics of a device a driver serves, by its device name (the form the drive-letter
// table holds), kept under SYSTEM\Kelvara\Platform\DeviceCharacteristics as REG_DWORD values.
inline constexpr const char* kDeviceCharacteristicsKey = "SYSTEM\\Kelvara\\Platform\\DeviceCharacteristics";
inline constexpr uint32_t kFileRemovableMedia = 0x1;  // FILE_REMOVABLE_MEDIA
WinError SetDeviceCharacteristics(const std::string& deviceName, uint32_t characteristics);
// Success also when nothing was recorded.
WinError RemoveDeviceCharacteristics(const std::string& deviceName);
// 0 when nothing is recorded.
uint32_t GetDeviceCharacteristics(const std::string& deviceName);

// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: one extent of a physical disk.
struct VolumeDiskExtent {
  uint32_t diskNumber = 0;
  uint64_t startingOffset = 0;
  uint64_t extentLength = 0;
};

// The letters as the running system sees them at one moment: each entry resolved to the disk
// extent it names, over one read of every listed disk's layout.
class DriveLetterSnapshot {
 public:
  // Brings the system's own volumes into the table first (see above), then resolves every entry.
  static DriveLetterSnapshot Take();

  // GetLogicalDrives: bit 0 for A:, … for every present volume.
  uint32_t LogicalDrives() const;
  // GetLogicalDriveStrings: "C:\", "D:\", … in letter order.
  std::vector<std::string> LogicalDriveStrings() const;
  // ERROR_FILE_NOT_FOUND for a letter with no present volume; ERROR_INVALID_FUNCTION for a
  // volume that is not a disk extent (served by the driver or elsewhere).
  WinError VolumeDiskExtents(char letter, std::vector<VolumeDiskExtent>* extents) const;
  // GetDriveType of "X:\": kDriveTypeNoRootDir for a letter without a present volume (or no
  // letter at all), else removable or fixed as described above.
  uint32_t DriveType(char letter) const;

  struct Resolved {
    char letter = 0;
    VolumeIdentity identity;
    bool onDisk = false;  // extent known
    VolumeDiskExtent extent;
    uint32_t driveType = kDriveTypeFixed;
  };
  const std::vector<Resolved>& Entries() const { return entries_; }

 private:
  std::vector<Resolved> entries_;
};

// GetDriveType over a fresh snapshot.
uint32_t GetDriveType(char letter);

// Gives letters to the partitions of listed block devices that the system uses (C: for the one
// holding "/"), and records the first swap partition as the paging file. Nothing to do when no
// block device is listed.
WinError SyncSystemVolumeLetters();

}  // namespace kelvara
