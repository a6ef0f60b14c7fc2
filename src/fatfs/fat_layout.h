// The on-disk structures of a FAT volume and their decoders: the boot sector with its BIOS
// parameter block, the FSInfo sector, 32-byte directory entries and long-name entries, and the
// FAT date and time fields. Only these decoders touch the raw bytes; each checks what it reads.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/win_error.h"

namespace kelvara::fatfs {

enum class FatType { kFat12, kFat16, kFat32 };
const char* FatTypeName(FatType type);  // "FAT12", "FAT16", "FAT32"

// What the boot sector says, checked to describe one consistent volume.
struct FatGeometry {
  FatType type = FatType::kFat12;
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t bytesPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t rootEntryCount = 0;  // FAT12/16: entries of the fixed root directory
  uint64_t totalSectors = 0;
  uint64_t firstRootSector = 0;  // FAT12/16
  uint32_t rootDirSectors = 0;   // FAT12/16
  uint64_t firstDataSector = 0;
  uint32_t clusterCount = 0;  // data clusters: numbers 2 .. clusterCount + 1
  uint32_t rootCluster = 0;   // FAT32
  uint32_t fsInfoSector = 0;  // FAT32; 0 when there is none
  uint32_t backupBootSector = 0;
  uint32_t activeFat = 0;     // FAT32 with mirroring off: the only FAT in use
  bool mirrored = true;       // every FAT copy is written
  uint32_t serial = 0;
  std::string bootLabel;      // 11 bytes from the extended boot record, as stored
  uint8_t media = 0;
  uint32_t dirtyFlagOffset = 0;  // byte of the boot sector with the "volume dirty" flag

  uint32_t MaxCluster() const { return clusterCount + 1; }
  uint64_t ClusterByteOffset(uint32_t cluster) const {
    return (firstDataSector + static_cast<uint64_t>(cluster - 2) * sectorsPerCluster) * bytesPerSector;
  }
};

// Decodes and checks a boot sector read from the start of a volume of volumeBytes bytes whose
// device transfers whole units of deviceSectorSize bytes. ERROR_UNRECOGNIZED_VOLUME-like refusal
// (ERROR_INVALID_DATA) with the reason in *why when it is no FAT or an inconsistent one.
WinError DecodeBootSector(const uint8_t* sector, size_t length, uint32_t deviceSectorSize, uint64_t volumeBytes,
                          FatGeometry* out, std::string* why);

// FSInfo sector of FAT32: free-cluster count and next-free hint (0xFFFFFFFF: unknown).
struct FsInfo {
  uint32_t freeCount = 0xFFFFFFFF;
  uint32_t nextFree = 0xFFFFFFFF;
};
// False when the sector carries no valid FSInfo signatures.
bool DecodeFsInfo(const uint8_t* sector, size_t length, FsInfo* out);
// Writes the two fields into a sector that holds a valid FSInfo.
void EncodeFsInfo(const FsInfo& info, uint8_t* sector);

inline constexpr size_t kDirEntryBytes = 32;
inline constexpr uint8_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrVolumeId = 0x08,
                         kAttrDirectory = 0x10, kAttrArchive = 0x20, kAttrLongName = 0x0F;
inline constexpr uint8_t kEntryFree = 0xE5, kEntryEnd = 0x00;

// A 32-byte short directory entry, decoded.
struct DirEntry {
  std::string name;  // 11 bytes as stored
  uint8_t attributes = 0;
  uint8_t caseFlags = 0;
  uint8_t createTenths = 0;
  uint16_t createTime = 0, createDate = 0, accessDate = 0, writeTime = 0, writeDate = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
};
DirEntry DecodeDirEntry(const uint8_t* raw);   // raw points at 32 bytes
void EncodeDirEntry(const DirEntry& entry, FatType type, uint8_t* raw);

// A long-name entry: its sequence number (1-based, with the last-entry flag 0x40), the 13 UTF-16
// units it carries and the checksum of its short name.
struct LongNameEntry {
  uint8_t order = 0;
  uint8_t checksum = 0;
  char16_t units[13] = {};
};
LongNameEntry DecodeLongNameEntry(const uint8_t* raw);
void EncodeLongNameEntry(const LongNameEntry& entry, uint8_t* raw);

// FAT dates and times are local time, 2-second resolution (creation adds 10-ms units).
struct FatStamp {
  uint16_t date = 0, time = 0;
  uint8_t tenths = 0;  // 0..199, the creation time's extra hundredths of 2 s
};
FatStamp StampOf(const struct timespec& when);
// Seconds since 1970 of a FAT date and time (local time); the epoch of FAT (1980-01-01) for
// fields that are zero or out of range.
struct timespec TimeOf(uint16_t date, uint16_t time, uint8_t tenths = 0);

}  // namespace kelvara::fatfs
