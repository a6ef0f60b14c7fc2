// Partition tables of a physical drive as Windows drive-layout requests see them: our own reader
// and writer for MBR (four primary slots, the extended partition and its chain of extended boot
// records) and GPT (protective MBR, primary and backup header and entry array with CRC32),
// producing and taking a DriveLayout with the semantics of IOCTL_DISK_GET/SET_DRIVE_LAYOUT_EX,
// IOCTL_DISK_CREATE_DISK, IOCTL_DISK_DELETE_DRIVE_LAYOUT and IOCTL_DISK_GET_PARTITION_INFO_EX.
//
// A partition table is outside input (a USB stick can carry anything): the reader never reads
// outside the disk, never follows a chain without bound, and answers ERROR_INVALID_DATA for a
// table it cannot trust (overlaps, entries beyond the disk, EBR loops, no valid GPT header).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win_error.h"

namespace kelvara {

class PhysicalDrive;

enum PartitionStyle : uint32_t { kStyleMbr = 0, kStyleGpt = 1, kStyleRaw = 2 };

// A GUID in its 16-byte on-disk form (Data1..Data3 little-endian, Data4 as bytes).
struct Guid {
  std::array<uint8_t, 16> bytes{};
  bool IsZero() const;
  bool operator==(const Guid&) const = default;
};
// "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}" or without braces, either case. False on bad text.
bool ParseGuid(const std::string& text, Guid* out);
// Lower case, with braces: "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}".
std::string FormatGuid(const Guid& guid);

// Well-known type bytes and GUIDs.
inline constexpr uint8_t kMbrTypeEmpty = 0x00;
inline constexpr uint8_t kMbrTypeExtended = 0x05;
inline constexpr uint8_t kMbrTypeExtendedLba = 0x0F;
inline constexpr uint8_t kMbrTypeGptProtective = 0xEE;
inline bool IsMbrExtendedType(uint8_t type) { return type == kMbrTypeExtended || type == kMbrTypeExtendedLba; }
// The partition types Windows recognises (gives a drive letter to) on an MBR disk.
bool IsRecognizedMbrType(uint8_t type);
// A GUID constant from its registry text, at compile time.
constexpr Guid GuidFromText(const char (&text)[39]) {
  auto hex = [](char c) -> int {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
  };
  uint8_t raw[16] = {};
  int n = 0;
  for (int i = 1; i < 37; ++i) {
    if (text[i] == '-') continue;
    raw[n++] = static_cast<uint8_t>(hex(text[i]) << 4 | hex(text[i + 1]));
    ++i;
  }
  constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid g;
  for (int i = 0; i < 16; ++i) g.bytes[i] = raw[kOrder[i]];
  return g;
}
inline constexpr Guid kGptTypeBasicData = GuidFromText("{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}");
inline constexpr Guid kGptTypeEfiSystem = GuidFromText("{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}");
inline constexpr Guid kGptTypeMsReserved = GuidFromText("{e3c9e316-0b5c-4db8-817d-f92df00215ae}");
inline constexpr Guid kGptTypeLdmMetadata = GuidFromText("{5808c8aa-7e8f-42e0-85d2-e1e90434cfb3}");
inline constexpr Guid kGptTypeLdmData = GuidFromText("{af9b60a0-1431-4f62-bc68-3311714a69ad}");

inline constexpr uint32_t kGptNameChars = 36;
inline constexpr uint32_t kGptDefaultEntryCount = 128;

struct MbrPartitionFields {
  uint8_t partitionType = 0;
  bool bootIndicator = false;
  bool recognizedPartition = false;
  // Sectors between the table that holds the entry and the partition: the partition's first
  // sector for a primary slot, the offset from its extended boot record for a logical drive.
  uint32_t hiddenSectors = 0;
};

struct GptPartitionFields {
  Guid partitionType;
  Guid partitionId;
  uint64_t attributes = 0;
  std::array<char16_t, kGptNameChars> name{};
};
// UTF-16 name field from ASCII/UTF-8 text (cut to 36 characters) and back.
std::array<char16_t, kGptNameChars> MakeGptName(const std::string& text);
std::string GptNameText(const std::array<char16_t, kGptNameChars>& name);

// One PARTITION_INFORMATION_EX. On an MBR disk the layout has four entries per table: the four
// primary slots first, then four for each extended boot record of the chain (its logical drive
// and its link to the next record, then two empty slots). Partitions are numbered from 1 in
// layout order; empty slots and extended containers (the primary extended partition and the
// links) have partition number 0. On a GPT disk only used entries appear, in array order.
struct PartitionEntry {
  uint32_t style = kStyleMbr;
  uint64_t startingOffset = 0;   // bytes
  uint64_t partitionLength = 0;  // bytes
  uint32_t partitionNumber = 0;
  bool rewritePartition = false;
  MbrPartitionFields mbr;
  GptPartitionFields gpt;
};

// DRIVE_LAYOUT_INFORMATION_EX.
struct DriveLayout {
  uint32_t style = kStyleRaw;
  uint32_t mbrSignature = 0;            // MBR: disk signature at 0x1B8
  Guid diskId;                          // GPT: disk GUID
  uint64_t startingUsableOffset = 0;    // GPT: first usable byte
  uint64_t usableLength = 0;            // GPT: bytes from the first to the end of the last usable sector
  uint32_t maxPartitionCount = 0;       // GPT: entries in the array
  std::vector<PartitionEntry> entries;
};

// CREATE_DISK: an MBR with the signature, or a fresh GPT with the disk GUID and entry count.
struct CreateDiskRequest {
  uint32_t style = kStyleMbr;
  uint32_t mbrSignature = 0;
  Guid diskId;
  uint32_t maxPartitionCount = kGptDefaultEntryCount;
};

// The disk as the table code sees it: its size, sector size and a positioned read. Reads are
// whole sectors inside the disk; the code never asks for anything else.
struct LayoutDiskView {
  uint64_t sizeBytes = 0;
  uint32_t bytesPerSector = 512;
  std::function<WinError(uint64_t offset, void* buffer, uint32_t length)> read;
};

struct LayoutReadOptions {
  // Windows before Vista does not know GPT: it reports a GPT disk as an MBR disk with the
  // protective partition (type 0xEE) as its only partition.
  bool gptAware = true;
  // Bound on the extended boot records followed on one disk.
  uint32_t maxLogicalDrives = 1024;
  // Bound on the GPT entry array (entries) the reader accepts.
  uint32_t maxGptEntries = 16384;
};

// The style the whole-disk partition information reports: GPT for a protective MBR (when
// gptAware), MBR for any other sector 0 that carries 0x55AA, RAW otherwise. Read errors of
// sector 0 are returned as they are.
WinError ReadPartitionStyle(const LayoutDiskView& disk, const LayoutReadOptions& options, uint32_t* style);
// GET_DRIVE_LAYOUT_EX. A RAW disk gives style RAW with no entries. ERROR_INVALID_DATA for a
// table that cannot be trusted (layout->style then still tells what the disk claims to be).
WinError ReadDriveLayout(const LayoutDiskView& disk, const LayoutReadOptions& options, DriveLayout* layout);

// The same on a physical drive (its geometry and reads; gptAware from the Windows version).
LayoutDiskView ViewOf(PhysicalDrive& drive);
LayoutReadOptions DefaultLayoutReadOptions();
WinError GetPartitionStyle(PhysicalDrive& drive, uint32_t* style);
WinError GetDriveLayout(PhysicalDrive& drive, DriveLayout* layout);

// SET_DRIVE_LAYOUT_EX. MBR: the first four entries become the primary slots (hidden sectors of
// a primary entry are its first sector); the chain of extended boot records is left untouched
// unless an entry behind the fourth has its rewrite flag set, in which case the chain is written
// from those entries, four per record. A new extended partition gets an empty first record.
// GPT: the entries (at most maxPartitionCount) fill the entry array in order, and both headers
// and arrays are written with fresh CRCs; the disk GUID and usable range are taken as given.
// Entries must be whole sectors inside the disk (GPT: inside the usable range) and must not
// overlap (ERROR_INVALID_PARAMETER). Sector 0's boot code is kept. A block device re-reads its
// partitions afterwards (one by one when some are in use; a partition still in use keeps its
// kernel device until released, which does not fail the write).
WinError SetDriveLayout(PhysicalDrive& drive, const DriveLayout& layout);
// CREATE_DISK. MBR: sector 0 keeps its boot code, gets the signature, an empty table and
// 0x55AA; GPT structures left from an earlier GPT are erased. GPT: a protective MBR (boot code
// kept, signature 0) and empty primary and backup headers and arrays with a usable range that
// starts behind the primary array.
WinError CreateDisk(PhysicalDrive& drive, const CreateDiskRequest& request);
// DELETE_DRIVE_LAYOUT: sector 0 loses its table and boot signature (boot code kept), and both
// GPT headers are erased, so the disk reads as RAW.
WinError DeleteDriveLayout(PhysicalDrive& drive);
// UPDATE_PROPERTIES: a block device re-reads its partition table (partition by partition when
// some are in use; ERROR_BUSY when one that left the table is still in use); nothing to do for a
// virtual disk.
WinError UpdateDiskProperties(PhysicalDrive& drive);

// The checksum of GPT headers and entry arrays (IEEE 802.3, reflected, as zlib computes it).
uint32_t Crc32(const void* data, size_t length, uint32_t crc = 0);

}  // namespace kelvara
