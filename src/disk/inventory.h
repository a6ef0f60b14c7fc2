// The disk inventory: turns each physical drive into one DiskRecord (its partitions and every
// unallocated stretch of at least 10 MiB), with drive letters from a table of the letters that
// map onto exactly one disk extent. It keeps no other state; each user makes its own short-lived
// object. Also the helpers every disk operation shares: the selection check that re-reads a disk
// before any write, record sorting, the GPT header probe, the system and paging-file letters and
// the size texts of the disk map.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_record.h"
#include "platform/physical_drive.h"

namespace kelvara {

class RegistryHive;

inline constexpr uint64_t kMinFreeRegionBytes = 0xA00000;  // 10 MiB

class DiskInventory {
 public:
  // How a disk number becomes an open drive (read access, sharing read and write).
  using DriveOpener = std::function<WinError(uint32_t diskNumber, std::unique_ptr<PhysicalDrive>* out)>;

  DiskInventory();
  explicit DiskInventory(DriveOpener opener);
  virtual ~DiskInventory();
  DiskInventory(const DiskInventory&) = delete;
  DiskInventory& operator=(const DiskInventory&) = delete;

  // True when the disk exists and is usable. The caller zeroes the record first.
  bool ReadDisk(uint32_t diskNumber, DiskRecord* record);
  // Rebuilds the letter table; call it before ReadDisk, which takes its letters from it.
  void BuildVolumeExtentTable();
  // The letter of the first table entry on the disk that matches the record, or 0. Exact: same
  // start and length; otherwise the entry lies inside the record.
  uint8_t FindDriveLetter(uint32_t diskNumber, const PartitionRecord& record, bool exact) const;
  // The letters of all table entries on the disk, in table order.
  std::string LettersOfDisk(uint32_t diskNumber) const;
  // The 26 entries (a zero letter ends them); null before the first build.
  const VolumeExtentEntry* ExtentTable() const { return table_.get(); }

 private:
  void AddFreeRegions(DiskRecord* record, uint64_t extendedStart, uint64_t extendedLength);

  DriveOpener opener_;
  // With the machine's own drives, the numbers that hold a drive are listed once per object, so
  // that the many numbers without a disk cost nothing in a refresh.
  bool machineDrives_ = false;
  bool listed_ = false;
  std::vector<uint32_t> present_;
  std::unique_ptr<VolumeExtentEntry[]> table_;
  std::shared_ptr<RegistryHive> hive_;
};

// True when the disk still looks as it did when the selection was taken.
bool IsSelectionCurrent(const VolumeSelection& selection);
// Sorts in place, ascending: key 1 by starting offset, key 0 by length.
inline constexpr int kSortByLength = 0;
inline constexpr int kSortByStart = 1;
void SortPartitionRecords(PartitionRecord* records, uint32_t count, int key);
// True when the disk's second sector starts with a GPT header (signature, revision, size).
bool HasGptHeader(PhysicalDrive& drive, uint32_t bytesPerSector);
// The first character of the system directory, upper case, or ' '.
char SystemDriveLetter();
// The first character of the first PagingFiles entry, upper case, or ' ' when there is none.
char PagingFileDriveLetter();
// The size texts of the disk map: "0 KB", "1 KB", "512 MB", "1.0 GB", "1.50 TB", …
std::string FormatByteSize(int64_t byteCount, bool twoDecimals, bool forceMegabytes);

}  // namespace kelvara
