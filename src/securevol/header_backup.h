// Header backup files: the whole header area of a secure volume (the first MiB of its partition)
// as it lies on the disk, still encrypted, behind a 128-byte prefix that says what it is and
// where it belongs. A restore puts back the key block of the time of the backup, and with it the
// password that was valid then.
//
// The master-key copy of sector 2 (and its mirror) never goes into a file: the backup carries
// random bytes there, as this system writes on new volumes; nothing reads that sector.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/physical_drive.h"
#include "platform/win_error.h"
#include "securevol/header_layout.h"
#include "securevol/secure_header.h"

namespace kelvara {

inline constexpr char kHeaderBackupMagic[8] = {'K', 'V', 'H', 'D', 'R', 'B', 'A', 'K'};
inline constexpr uint32_t kHeaderBackupVersion = 1;

#pragma pack(push, 1)
struct HeaderBackupPrefixDisk {
  char magic[8];
  uint32_t formatVersion;
  uint32_t prefixBytes;  // sizeof this prefix: the area starts here
  uint32_t bytesPerSector;
  uint32_t reserved20;
  uint64_t partitionStartByte;
  uint64_t partitionLengthBytes;
  uint64_t areaBytes;  // always the header area size
  char volumeId[32];
  uint8_t areaSha256[32];
  int64_t createdUnixSeconds;
  uint8_t reserved120[8];
};
#pragma pack(pop)
static_assert(sizeof(HeaderBackupPrefixDisk) == 128);
static_assert(offsetof(HeaderBackupPrefixDisk, bytesPerSector) == 16);
static_assert(offsetof(HeaderBackupPrefixDisk, partitionStartByte) == 24);
static_assert(offsetof(HeaderBackupPrefixDisk, areaBytes) == 40);
static_assert(offsetof(HeaderBackupPrefixDisk, volumeId) == 48);
static_assert(offsetof(HeaderBackupPrefixDisk, areaSha256) == 80);
static_assert(offsetof(HeaderBackupPrefixDisk, createdUnixSeconds) == 112);

inline constexpr size_t kHeaderBackupFileBytes = sizeof(HeaderBackupPrefixDisk) + kHeaderAreaSize;

struct HeaderBackup {
  uint32_t bytesPerSector = 0;
  uint64_t partitionStartByte = 0;
  uint64_t partitionLengthBytes = 0;
  char volumeId[kSignatureLength + 1] = {};
  int64_t createdUnixSeconds = 0;
  std::vector<uint8_t> area;  // kHeaderAreaSize bytes, as stored on the disk
};

// The one decoder of a backup file: magic, version, prefix and area sizes, sector size, the
// start on a sector boundary, the reserved bytes, a printable volume id, and the SHA-256 of the
// area. ERROR_INVALID_DATA for a file that is not a header backup of this version, ERROR_CRC for
// an area that does not match its checksum.
WinError DecodeHeaderBackup(const uint8_t* bytes, size_t length, HeaderBackup* out);
std::vector<uint8_t> EncodeHeaderBackup(const HeaderBackup& backup);

// Reads the header area of the partition into a backup. Refused (ERROR_INVALID_DATA) when no
// copy of its header sector is sound: there is nothing to restore later.
WinError MakeHeaderBackup(PhysicalDrive& disk, const SecureVolumeLocation& where, HeaderBackup* out);

// The file is created (never replaced: ERROR_ALREADY_EXISTS) with mode 0600 and synced.
WinError WriteHeaderBackupFile(const std::string& path, const HeaderBackup& backup);
WinError ReadHeaderBackupFile(const std::string& path, HeaderBackup* out);

// How a backup fits a partition.
enum class BackupFit {
  kFits,            // same place and the same volume
  kOtherPartition,  // another start, length or sector size
  kNotAHeader,      // its header sector does not read for this partition
  kOtherVolume,     // the header on the disk carries another volume id
  kNoHeaderOnDisk,  // no copy of the disk's header sector reads: nothing to compare the id with
};
// onDiskVolumeId (33 bytes, may be null) gets the id read from the disk, or stays empty.
BackupFit CheckBackupFits(PhysicalDrive& disk, const SecureVolumeLocation& where, const HeaderBackup& backup,
                          char* onDiskVolumeId);

// Writes the area over the partition's header area, syncs and reads it back (ERROR_WRITE_FAULT
// when the disk does not return what was written). Refused with ERROR_INVALID_PARAMETER unless
// the backup fits, or force is set and only the volume id could not be matched.
WinError RestoreHeaderArea(PhysicalDrive& disk, const SecureVolumeLocation& where, const HeaderBackup& backup, bool force);

}  // namespace kelvara
