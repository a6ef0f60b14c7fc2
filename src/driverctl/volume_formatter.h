// The formatter of a new secure volume: writes the key check sector (one sector before the data
// area) and an empty FAT12/16/32 file system over the data area, every sector encrypted with the
// volume's sector cipher under its absolute sector number. It is the driver-control library's
// format operation; CreateSecureHeader calls it through the library's table.
#pragma once
#include <cstdint>
#include <string>

#include "platform/win_error.h"

namespace kelvara {

// Result codes of FormatVolume (the driver-control library's codes).
inline constexpr int kFormatOk = 0;
inline constexpr int kFormatBadMagic = 44;
inline constexpr int kFormatWriteFailed = 151;
inline constexpr int kFormatNoMemory = 152;
inline constexpr int kFormatSeekFailed = 162;
inline constexpr int kFormatMissingArgument = 175;
inline constexpr int kFormatCannotOpen = 250;

inline constexpr char kFatVolumeLabel[] = "KELVARA-VOL";

struct FatLayout {
  int fatType = 0;  // 12, 16 or 32
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t numberOfFats = 2;
  uint32_t rootEntries = 0;         // in the boot sector: 512, or 0 for FAT32
  uint32_t rootDirectorySectors = 0;  // FAT12/16: ceil(512 × 32 / S); FAT32: one cluster
  uint64_t totalSectors = 0;
  uint32_t clusterCount = 0;  // the count the FAT is sized for
  uint32_t sectorsPerFat = 0;
  uint8_t media = 0xF8;
  uint32_t volumeSerial = 0;
};

// The layout of a data area; false when it holds 2^32 sectors or more (it then gets no file
// system) or is too small for any FAT.
bool ComputeFatLayout(uint64_t dataLengthBytes, uint32_t sectorSize, FatLayout* out);
// Boot sector and FSInfo sector contents (buffers of one sector, zeroed by the callee).
void BuildFatBootSector(const FatLayout& layout, uint8_t* sector);
void BuildFsInfoSector(uint32_t sectorSize, uint8_t* sector);
// The root directory's volume-label entry (32 bytes) carrying kFatVolumeLabel.
void BuildLabelEntry(uint8_t* entry);
// Key check sector: the pattern at 64, the local time as a FILETIME (big-endian) at 76 and 84.
void BuildKeyCheckSector(uint32_t sectorSize, const uint8_t pattern[8], uint64_t fileTime, uint8_t* sector);
// The local time as a FILETIME (100 ns since 1601-01-01).
uint64_t LocalFileTimeNow();

// "\\.\PHYSICALDRIVE%d" (or "\Device\Harddisk%d") → disk number.
bool ParsePhysicalDrivePath(const char* path, uint32_t* diskNumber);

// Slot 5 of the driver-control table. 0 on success, else one of the result codes above, with
// the system error code of the failure as the thread's last error (SetThreadLastError).
int FormatVolume(const char* devicePath, uint32_t offsetLow, uint32_t offsetHigh, uint32_t lengthLow,
                 uint32_t lengthHigh, const uint8_t* driverKeyBlock, uint32_t cipherId, uint32_t sectorSize);
// The system error code of the calling thread's last failed FormatVolume.
WinError LastFormatError();

}  // namespace kelvara
