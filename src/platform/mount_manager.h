// The mount manager: volumes of the listed disks get drive letters and their file systems are
// mounted on <root>/drives/<L>, as Windows' mount manager does for the volumes it recognises.
//
// A partition gets a letter when Windows would give it one: a recognised MBR type (never 0x12,
// the type that keeps a secure volume out of sight) or a GPT basic-data entry without the hidden
// (62) and no-drive-letter (63) attribute bits; a disk without a partition table but with a file
// system gets one for the whole disk. Letters are handed out from D: in disk and table order,
// kept in the drive-letter table (they survive re-scans, restarts and crashes), and dropped at
// the next scan once the volume is gone or hidden. A volume without a recognised file system
// keeps its letter unmounted (RAW).
//
// The secure-volume driver defines its own letters (DefineDriverLetter) after it serves the
// decrypted volume as a block file in BlockFileFolder(letter); the same mount paths then mount
// that file.
//
// Scans, mounts and unmounts of one machine root are serialised across processes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive_layout.h"
#include "platform/drive_letters.h"
#include "platform/mount_backends.h"
#include "platform/volume_info.h"
#include "platform/win_error.h"

namespace kelvara {

// FSCTL_UNLOCK_VOLUME on a volume that is not locked.
inline constexpr WinError kErrorNotLocked = 158;

// Whether Windows gives the partition a letter (see above).
bool IsLetterEligible(const DriveLayout& layout, const PartitionEntry& entry);
// The table identity of a partition: MBR signature and start, or the GPT partition GUID.
VolumeIdentity IdentityOfPartition(const DriveLayout& layout, const PartitionEntry& entry);

struct ScanReport {
  std::vector<std::pair<char, std::string>> assigned;  // new letters: letter, volume
  std::vector<std::pair<char, std::string>> dropped;   // stale letters removed
  std::vector<char> mounted;                           // mounted by this scan
  std::vector<std::pair<char, WinError>> failures;     // letters that could not be mounted or dropped
};

// Brings letters and mounts in line with the disks: drops stale letters (unmounting them), gives
// letters to new volumes, mounts every lettered volume with a recognised file system that is not
// mounted (and is not locked by a Volume opener). Failures of single volumes are reported, not
// returned; the result is the first error that stopped the scan as a whole.
WinError ScanVolumes(ScanReport* report = nullptr);

// Mounts one letter's file system when it is recognised and not mounted yet. kErrorUnrecognizedVolume
// for RAW, ERROR_FILE_NOT_FOUND for a letter without a present volume.
WinError MountLetter(char letter);
// Unmounts the file system of a letter (ERROR_BUSY while files are open; ERROR_ACCESS_DENIED for a
// volume the system itself uses). Success when nothing was mounted.
WinError DismountLetter(char letter);
// Unmounts every letter on a disk (before it goes away); the first failure is returned.
WinError DismountDiskLetters(uint32_t disk);

// The secure-volume driver's letters: the block file must be served in BlockFileFolder(letter).
WinError DefineDriverLetter(char letter, const std::string& deviceName);
WinError RemoveDriverLetter(char letter);

// What a secure-volume driver that died left behind: for every letter it defined (device name
// devicePrefix + letter) the file system on the letter and its user-space driver, the block file
// nobody serves any more, the mount record and the letter itself.
void RemoveLettersOfDeadDriver(const std::string& devicePrefix);

// GetLogicalDrives / GetLogicalDriveStrings over the present volumes.
uint32_t GetLogicalDrives();
std::vector<std::string> GetLogicalDriveStrings();

// One line of `kelvaractl mountmgr list`.
struct LetterStatus {
  char letter = 0;
  VolumeIdentity identity;
  bool onDisk = false;
  VolumeDiskExtent extent;
  VolumeInformation info;
  bool mounted = false;
  MountRecord mount;
};
std::vector<LetterStatus> ListLetterStatus();

// A volume opened by its letter ("\\.\X:"). Every Volume is an opener; Lock succeeds only when no
// other opener exists (in any process), and while it is held nobody else can open the volume.
// Dismount takes the file system off the letter; Unlock (or closing) after a dismount mounts
// again whatever file system the volume now carries.
class Volume {
 public:
  // ERROR_INVALID_DRIVE for a letter outside A..Z, ERROR_FILE_NOT_FOUND for a letter without a
  // present volume, ERROR_ACCESS_DENIED while another opener holds the lock.
  static WinError Open(char letter, std::unique_ptr<Volume>* out);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  char Letter() const { return letter_; }
  const VolumeIdentity& Identity() const { return identity_; }
  bool OnDisk() const { return onDisk_; }
  // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: one extent; ERROR_INVALID_FUNCTION for a driver volume.
  WinError GetDiskExtents(std::vector<VolumeDiskExtent>* extents) const;
  // File system and label from the boot sector (RAW when none is recognised).
  WinError GetInformation(VolumeInformation* info) const;
  // GetDiskFreeSpaceEx: ERROR_NOT_READY when not mounted, kErrorUnrecognizedVolume for RAW.
  WinError GetFreeSpace(FreeSpace* space) const;
  bool IsMounted() const;
  std::filesystem::path MountPoint() const;

  // FSCTL_LOCK_VOLUME / FSCTL_DISMOUNT_VOLUME / FSCTL_UNLOCK_VOLUME.
  WinError Lock();
  WinError Dismount();
  WinError Unlock();
  bool Locked() const { return locked_; }

  // The volume's sectors as one file while it is dismounted: a FUSE window of its extent
  // (ended by EndRawAccess or on close), or the driver's block file.
  WinError BeginRawAccess(std::filesystem::path* file);
  void EndRawAccess();

 private:
  Volume() = default;
  char letter_ = 0;
  VolumeIdentity identity_;
  bool onDisk_ = false;
  VolumeDiskExtent extent_;
  int lockFd_ = -1;
  bool locked_ = false;
  bool dismounted_ = false;
  pid_t windowPid_ = 0;
  uint64_t windowStart_ = 0;
};

}  // namespace kelvara
