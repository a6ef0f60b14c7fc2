// What the program tells about an ordinary lettered volume: its kind, file system, label,
// capacity and, while its file system is mounted, the used and free space. The "등록 정보"
// window and the format dialog show it; the values come from the volume's boot sector and the
// mounted file system, never from the disk map's cached record.
#pragma once
#include <cstdint>
#include <string>

#include "platform/win_error.h"

namespace kelvara {

struct DriveProperties {
  char letter = 0;
  bool removable = false;        // the disk reports removable media ("이동식 디스크")
  std::string fileSystem;        // "FAT", "FAT32", "NTFS", "exFAT" or "RAW"
  std::string label;             // UTF-8 (a FAT label is read from CP949)
  uint64_t capacityBytes = 0;    // the volume's extent on its disk
  bool spaceKnown = false;       // the file system is mounted and answered
  uint64_t usedBytes = 0;
  uint64_t freeBytes = 0;
};

// ERROR_INVALID_DRIVE for a letter outside C..Z, ERROR_FILE_NOT_FOUND when no volume has it.
WinError ReadDriveProperties(char letter, DriveProperties* out);

// "이동식 디스크" or "로컬 디스크".
std::string DriveKindText(const DriveProperties& drive);
// The shell's name of the drive: "<label> (E:)", or the kind for a volume without a label.
std::string DriveDisplayName(const DriveProperties& drive);
// "1,234,567 바이트   1.17 GB".
std::string BytesAndSizeText(uint64_t bytes);

}  // namespace kelvara
