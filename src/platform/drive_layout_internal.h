// Shared pieces of the MBR and GPT codecs (drive_layout.cpp, mbr.cpp, gpt.cpp); not for callers.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/drive_layout.h"
#include "platform/physical_drive.h"

namespace kelvara::layout_internal {

inline constexpr size_t kMbrSignatureOffset = 0x1B8;
inline constexpr size_t kMbrTableOffset = 0x1BE;
inline constexpr size_t kMbrEntrySize = 16;

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
inline void Put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool ValidGeometry(const LayoutDiskView& disk);
// One whole sector by LBA; ERROR_SECTOR_NOT_FOUND past the end, never a read outside the disk.
WinError ReadSector(const LayoutDiskView& disk, uint64_t lba, std::vector<uint8_t>* sector);
bool HasBootSignature(const std::vector<uint8_t>& sector);
bool HasProtectiveEntry(const std::vector<uint8_t>& sector);
// True when any two half-open [start, end) ranges share a byte.
bool Overlaps(std::vector<std::pair<uint64_t, uint64_t>> ranges);

WinError ReadMbrLayout(const LayoutDiskView& disk, const LayoutReadOptions& options, DriveLayout* layout);
WinError ReadGptLayout(const LayoutDiskView& disk, const LayoutReadOptions& options, DriveLayout* layout);
WinError WriteMbrLayout(PhysicalDrive& drive, const DriveLayout& layout);
WinError WriteGptLayout(PhysicalDrive& drive, const DriveLayout& layout);
WinError CreateMbrDisk(PhysicalDrive& drive, uint32_t signature);
WinError CreateGptDisk(PhysicalDrive& drive, const Guid& diskId, uint32_t entryCount);
// Zeroes the sectors at LBA 1 and the last LBA when they hold a GPT header.
WinError EraseGptHeaders(PhysicalDrive& drive);
// A protective MBR over sector 0's boot code: signature 0, one 0xEE entry from LBA 1 to the end.
void MakeProtectiveMbr(std::vector<uint8_t>* sector, uint64_t diskSectors);

}  // namespace kelvara::layout_internal
