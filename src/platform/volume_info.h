// What GetVolumeInformation and GetDiskFreeSpaceEx tell about a volume: the file system is
// recognised from the volume's own first sectors (FAT12/16/32 by their BIOS parameter block and
// cluster count, NTFS and exFAT by their boot sector signatures), the label from the place each
// file system keeps it, and the sizes from statvfs of the letter's mount point.
//
// A volume's first sectors are outside input (any USB stick can carry anything): every field is
// range-checked before it is used to find another structure, and nothing is read outside the
// volume's length.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/win_error.h"

namespace kelvara {

// What Windows answers for a volume without a recognised file system.
inline constexpr WinError kErrorUnrecognizedVolume = 1005;

enum class FileSystemKind { kRaw, kFat12, kFat16, kFat32, kNtfs, kExFat };

struct VolumeInformation {
  FileSystemKind kind = FileSystemKind::kRaw;
  std::string fileSystemName = "RAW";  // "FAT", "FAT32", "NTFS", "exFAT" or "RAW"
  std::string label;                   // FAT: OEM bytes as stored; NTFS/exFAT: UTF-8
  uint32_t serialNumber = 0;
  uint32_t maxComponentLength = 255;
  uint32_t bytesPerSector = 0;         // of the file system, from its boot sector
  uint32_t bytesPerCluster = 0;
  uint64_t clusterCount = 0;
  uint64_t totalSectors = 0;           // NTFS: sectors the file system spans; its backup boot
                                       // sector is the one right after them
};

// Positioned reads of the volume, relative to its first byte; offsets and lengths the prober asks
// for are multiples of 512 and inside volumeLength.
using VolumeReader = std::function<WinError(uint64_t offset, void* buffer, uint32_t length)>;

// Recognises the file system of a volume of volumeLength bytes. An unrecognised volume is not an
// error: *info then says RAW. Read errors are returned as they are.
WinError ProbeVolume(const VolumeReader& read, uint64_t volumeLength, VolumeInformation* info);
// The same on a file or device holding the volume at byteOffset (a disk image, a partition's
// window file).
WinError ProbeVolumeFile(const std::filesystem::path& file, uint64_t byteOffset, uint64_t volumeLength,
                         VolumeInformation* info);

// "FAT", "FAT32", … for a kind.
const char* FileSystemName(FileSystemKind kind);

struct FreeSpace {
  uint64_t freeBytesAvailable = 0;  // to the caller
  uint64_t totalBytes = 0;
  uint64_t totalFreeBytes = 0;
};
// statvfs of a mounted file system. ERROR_PATH_NOT_FOUND when there is no such folder.
WinError FreeSpaceOfMount(const std::filesystem::path& mountPoint, FreeSpace* space);

}  // namespace kelvara
