// The inventory's snapshot of one physical disk: a DiskRecord with up to 128 PartitionRecords
// (partitions and usable stretches of unallocated space), and the VolumeSelection that the disk
// map cuts from it for every disk and volume operation. A DiskRecord is also what the remote
// server sends to its clients byte for byte, so its packed little-endian layout is a wire format.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvara {

static_assert(std::endian::native == std::endian::little, "records are stored in host order, which must be little-endian");

inline constexpr uint32_t kMaxPartitionRecords = 128;
inline constexpr uint8_t kWholeDiskLetter = 0xFF;  // drive letter of a whole-disk selection
inline constexpr uint8_t kDynamicDiskMark = 0x42;  // byte 1 of a dynamic disk's only record

#pragma pack(push, 1)

// Bytes 0 to 27 of a DiskRecord; also the first 28 bytes of a VolumeSelection.
struct DiskHeader {
  uint32_t diskNumber;       // 0: "\\.\PHYSICALDRIVE%d"
  uint32_t partitionStyle;   // 4: 0 MBR, 1 GPT, 2 RAW
  uint8_t shortTable;        // 8: not GPT and fewer than 4 layout entries
  uint8_t noTable;           // 9: not GPT and no layout entry at all
  uint8_t empty;             // 10: no partition (also set for a dynamic disk)
  uint8_t dynamic;           // 11: the disk belongs to the logical disk manager
  uint8_t offline;           // 12
  uint8_t readOnly;          // 13
  uint64_t diskSizeBytes;    // 14
  uint32_t bytesPerSector;   // 22
  uint8_t busType;           // 26: storage bus type number
  uint8_t removable;         // 27: removable media as the storage device reports it
};

// One partition (partitionNumber > 0) or unallocated region (partitionNumber == 0).
struct PartitionRecord {
  uint8_t driveLetter;        // 0: 'A'..'Z', 0 when none, 0xFF in a whole-disk selection
  uint8_t tableEntry[112];    // 1: the partition-table entry in the disk's style (see accessors)
  uint64_t startingOffset;    // 113: bytes
  uint64_t partitionLength;   // 121: bytes
  uint32_t partitionNumber;   // 129: as Windows numbers it; 0 for an unallocated region
  uint8_t logical;            // 133: inside the MBR extended partition
  uint8_t secureVolume;       // 134: a secure-volume header was found (filled by the disk map)
  uint8_t ntfs;               // 135: the mounted file system is "NTFS"
  uint8_t cipherId;           // 136
  uint8_t encryptionRatio;    // 137
  double creationTime;        // 138: OLE Automation date
  uint8_t reserved1[9];       // 146
  char alias[257];            // 155: zero-terminated
  char volumeId[33];          // 412: zero-terminated
  uint8_t reserved2[20];      // 445

  // MBR style: type, boot indicator, recognised flag, a zero byte, hidden sectors.
  uint8_t MbrType() const { return tableEntry[0]; }
  uint8_t MbrBootIndicator() const { return tableEntry[1]; }
  uint8_t MbrRecognized() const { return tableEntry[2]; }
  uint32_t MbrHiddenSectors() const {
    uint32_t v;
    std::memcpy(&v, tableEntry + 4, 4);
    return v;
  }
  // GPT style: type GUID, partition GUID, attributes, 36 UTF-16 name characters.
  const uint8_t* GptType() const { return tableEntry; }
  const uint8_t* GptPartitionId() const { return tableEntry + 16; }
  uint64_t GptAttributes() const {
    uint64_t v;
    std::memcpy(&v, tableEntry + 32, 8);
    return v;
  }
  const uint8_t* GptName() const { return tableEntry + 40; }
  uint64_t EndOffset() const { return startingOffset + partitionLength; }
};

struct DiskRecord {
  DiskHeader header;          // 0
  char deviceName[33];        // 28: "vendor-product", cut to 32 bytes, zero-terminated
  uint32_t recordCount;       // 61: records in use
  PartitionRecord records[kMaxPartitionRecords];  // 65
};

// One drive letter that maps onto exactly one disk extent.
struct VolumeExtentEntry {
  uint8_t driveLetter;        // upper case; 0 ends the table
  uint32_t diskNumber;
  uint64_t startingOffset;
  uint64_t extentLength;
};
inline constexpr size_t kVolumeExtentEntries = 26;

// What the disk map hands to an operation: the disk's header and one record (the first 493
// bytes, binding), then the fields the view adds. The view's text and window fields are pointers
// (4 bytes on the original 32-bit program, 8 here), so offsets behind 501 are in-memory only.
struct VolumeSelection {
  DiskHeader disk;                    // 0
  PartitionRecord record;             // 28; driveLetter 0xFF selects the whole disk
  uint32_t primarySlotsInUse;         // 493: primaries, plus one when the disk has logical ones
  uint32_t logicalPartitionCount;     // 497
  const char* titleText;              // 501
  const char* statusText;
  const char* deviceNameText;
  void* cell;                         // null for a whole-disk selection
  void* listPanel;
  uint32_t listIndex;
  char fileSystemName[8];
  char sizeText[12];
  char freeText[12];
  uint32_t freePercent;
  uint8_t holdsSystemVolume;          // holds the system, boot or paging-file volume
  uint32_t remote;                    // non-zero for a volume listed from a remote server
  char serverAddress[16];
  uint32_t serverPort;

  bool IsWholeDisk() const { return record.driveLetter == kWholeDiskLetter; }
};

#pragma pack(pop)

static_assert(sizeof(DiskHeader) == 28);
static_assert(sizeof(PartitionRecord) == 465);
static_assert(offsetof(PartitionRecord, tableEntry) == 1);
static_assert(offsetof(PartitionRecord, startingOffset) == 113);
static_assert(offsetof(PartitionRecord, partitionLength) == 121);
static_assert(offsetof(PartitionRecord, partitionNumber) == 129);
static_assert(offsetof(PartitionRecord, logical) == 133);
static_assert(offsetof(PartitionRecord, secureVolume) == 134);
static_assert(offsetof(PartitionRecord, ntfs) == 135);
static_assert(offsetof(PartitionRecord, cipherId) == 136);
static_assert(offsetof(PartitionRecord, encryptionRatio) == 137);
static_assert(offsetof(PartitionRecord, creationTime) == 138);
static_assert(offsetof(PartitionRecord, reserved1) == 146);
static_assert(offsetof(PartitionRecord, alias) == 155);
static_assert(offsetof(PartitionRecord, volumeId) == 412);
static_assert(offsetof(PartitionRecord, reserved2) == 445);
static_assert(sizeof(DiskRecord) == 59585);
static_assert(offsetof(DiskRecord, header) + offsetof(DiskHeader, partitionStyle) == 4);
static_assert(offsetof(DiskHeader, shortTable) == 8 && offsetof(DiskHeader, noTable) == 9);
static_assert(offsetof(DiskHeader, empty) == 10 && offsetof(DiskHeader, dynamic) == 11);
static_assert(offsetof(DiskHeader, offline) == 12 && offsetof(DiskHeader, readOnly) == 13);
static_assert(offsetof(DiskHeader, diskSizeBytes) == 14 && offsetof(DiskHeader, bytesPerSector) == 22);
static_assert(offsetof(DiskHeader, busType) == 26 && offsetof(DiskHeader, removable) == 27);
static_assert(offsetof(DiskRecord, deviceName) == 28);
static_assert(offsetof(DiskRecord, recordCount) == 61);
static_assert(offsetof(DiskRecord, records) == 65);
static_assert(offsetof(VolumeSelection, record) == 28);
static_assert(offsetof(VolumeSelection, primarySlotsInUse) == 493);
static_assert(offsetof(VolumeSelection, logicalPartitionCount) == 497);
static_assert(offsetof(VolumeSelection, titleText) == 501);
static_assert(sizeof(VolumeExtentEntry) == 21);

}  // namespace kelvara
