/*
 * Reads physical disks into fixed-size records that list partitions and free space, and checks
 * whether an earlier selection still matches its disk. BuildVolumeExtentTable comes first, because
 * ReadDisk takes drive letters from that table and finds none without it. ReadDisk fills a zeroed
 * DiskRecord step by step: header, partitions, then the gaps that AddFreeRegions appends between
 * two sorts by start. IsSelectionCurrent repeats this with a new inventory and compares the
 * result. The remaining functions find the system and paging file drives and format sizes for
 * display.
 */
#include "disk/inventory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/drive_layout.h"
#include "platform/drive_letters.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"

namespace kelvara {

namespace {

WinError OpenForInventory(uint32_t diskNumber, std::unique_ptr<PhysicalDrive>* out) {
  return PhysicalDrive::Open(diskNumber, kDriveRead, kShareReadWrite, out);
}

// Dynamic disks are known by their partition types alone: one type byte on MBR, either of the two
// LDM type GUIDs on GPT.
bool IsDynamicEntry(const PartitionEntry& e) {
  if (e.style == kStyleMbr) return e.mbr.partitionType == kDynamicDiskMark;
  return e.gpt.partitionType == kGptTypeLdmMetadata || e.gpt.partitionType == kGptTypeLdmData;
}

// The partition-table entry of a record (offsets 1 to 112), as the drive layout reports it.
void CopyTableEntry(const PartitionEntry& e, PartitionRecord* r) {
  // MBR entries use byte 0 for the type, 1 and 2 for flags and 4 to 7 for the hidden sectors. GPT
  // entries use 0 to 15 for the type, 16 to 31 for the identifier, 32 to 39 for the attributes and
  // the rest for the name: 36 UTF-16 units make 72 bytes, ending at 112. Clearing first keeps the
  // unused bytes zero.
  std::memset(r->tableEntry, 0, sizeof r->tableEntry);
  if (e.style == kStyleMbr) {
    r->tableEntry[0] = e.mbr.partitionType;
    r->tableEntry[1] = e.mbr.bootIndicator ? 1 : 0;
    r->tableEntry[2] = e.mbr.recognizedPartition ? 1 : 0;
    std::memcpy(r->tableEntry + 4, &e.mbr.hiddenSectors, 4);
  } else {
    std::memcpy(r->tableEntry, e.gpt.partitionType.bytes.data(), 16);
    std::memcpy(r->tableEntry + 16, e.gpt.partitionId.bytes.data(), 16);
    std::memcpy(r->tableEntry + 32, &e.gpt.attributes, 8);
    for (uint32_t i = 0; i < kGptNameChars; ++i) {
      uint16_t c = e.gpt.name[i];
      std::memcpy(r->tableEntry + 40 + 2 * i, &c, 2);
    }
  }
}

}  // namespace

// The hive stays open for the object's life, so that the many small settings reads of a refresh
// share one connection.
DiskInventory::DiskInventory() : DiskInventory(OpenForInventory) { machineDrives_ = true; }
DiskInventory::DiskInventory(DriveOpener opener) : opener_(std::move(opener)) {
  // A hive that cannot be opened is no error here; hive_ just stays empty.
  if (RegistryHive::OpenMachine(&hive_) != ERROR_SUCCESS) hive_.reset();
}
DiskInventory::~DiskInventory() = default;

// Rebuilds the letter table from one snapshot. Entries are packed from the front and the rest is
// zero, so readers stop at the first driveLetter of 0; a gap in the middle would hide everything
// after it.
void DiskInventory::BuildVolumeExtentTable() {
  if (!table_) table_ = std::make_unique<VolumeExtentEntry[]>(kVolumeExtentEntries);
  std::memset(table_.get(), 0, sizeof(VolumeExtentEntry) * kVolumeExtentEntries);
  DriveLetterSnapshot snapshot = DriveLetterSnapshot::Take();
  size_t next = 0;
  for (const std::string& rootPath : snapshot.LogicalDriveStrings()) {
    if (next >= kVolumeExtentEntries) break;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rootPath[0])));
    // A and B are left out, the letters customary for floppy drives.
    if (letter == 'A' || letter == 'B') continue;
    std::vector<VolumeDiskExtent> extents;
    // An entry holds a single extent, so a volume spread over several extents is left out and its
    // partitions show no letter.
    if (snapshot.VolumeDiskExtents(letter, &extents) != ERROR_SUCCESS || extents.size() != 1) continue;
    table_[next++] = {static_cast<uint8_t>(letter), extents[0].diskNumber, extents[0].startingOffset,
                      extents[0].extentLength};
  }
}

// Returns the first matching letter, or 0. An exact match needs equal start and length; otherwise
// it is enough that the volume lies inside the record. A volume at 1 MiB, 99 MiB long, therefore
// matches a record from 0 to 100 MiB only in the inexact mode.
uint8_t DiskInventory::FindDriveLetter(uint32_t diskNumber, const PartitionRecord& record, bool exact) const {
  if (!table_) return 0;
  for (size_t i = 0; i < kVolumeExtentEntries && table_[i].driveLetter; ++i) {
    const VolumeExtentEntry& e = table_[i];
    if (e.diskNumber != diskNumber) continue;
    bool match = exact ? (e.startingOffset == record.startingOffset && e.extentLength == record.partitionLength)
                       : (record.startingOffset <= e.startingOffset &&
                          e.startingOffset + e.extentLength <= record.EndOffset());
    if (match) return e.driveLetter;
  }
  return 0;
}

std::string DiskInventory::LettersOfDisk(uint32_t diskNumber) const {
  std::string letters;
  if (!table_) return letters;
  for (size_t i = 0; i < kVolumeExtentEntries && table_[i].driveLetter; ++i)
    if (table_[i].diskNumber == diskNumber) letters.push_back(static_cast<char>(table_[i].driveLetter));
  return letters;
}

// The record must be zeroed by the caller: several flags are only ever set to 1 here, and early
// returns leave later fields untouched. False means that the disk is to be left out, and the
// record may then be partly filled.
bool DiskInventory::ReadDisk(uint32_t diskNumber, DiskRecord* record) {
  // 1. Open the drive for reading, sharing read and write.
  if (machineDrives_) {
    // The list of drives is fetched once per object, so a disk attached later is seen only by a
    // new DiskInventory. The binary search relies on ascending numbers.
    if (!listed_) present_ = ListPhysicalDrives(), listed_ = true;
    if (!std::binary_search(present_.begin(), present_.end(), diskNumber)) return false;
  }
  std::unique_ptr<PhysicalDrive> drive;
  if (opener_(diskNumber, &drive) != ERROR_SUCCESS || !drive) return false;
  DiskHeader& h = record->header;

  // 2. Geometry: a size above 0, whole 512-byte multiples per sector.
  DiskGeometry geometry = drive->Geometry();
  if (geometry.sizeBytes == 0) return false;
  h.diskSizeBytes = geometry.sizeBytes;
  h.bytesPerSector = geometry.bytesPerSector;
  if (geometry.bytesPerSector < 512 || geometry.bytesPerSector % 512) return false;

  // 3. Storage descriptor: bus type, removable flag, "vendor-product" cut to 32 bytes; the dash
  // follows a vendor text only.
  StorageDescriptor storage = drive->Storage();
  h.busType = static_cast<uint8_t>(storage.busType);
  h.removable = storage.removable ? 1 : 0;
  std::string name = storage.vendor.empty() ? storage.product : storage.vendor + "-" + storage.product;
  // No terminator is written: a shorter name ends at the record's own zero bytes, and one of 40
  // bytes keeps its first 32.
  std::memcpy(record->deviceName, name.data(), std::min<size_t>(name.size(), 32));

  // 4. Disks with removable media take no part anywhere.
  if (storage.removable) return false;

  // 5. Whole-disk partition information: the style (a system before Vista knows no GPT).
  WindowsVersion version = GetWindowsVersion();
  LayoutReadOptions options;
  options.gptAware = version.AtLeast(6, 0);
  uint32_t style = kStyleRaw;
  if (ReadPartitionStyle(ViewOf(*drive), options, &style) != ERROR_SUCCESS) return false;
  h.diskNumber = diskNumber;
  h.partitionStyle = style;

  // 6. Disk attributes, on Windows 7 and later.
  if (version.AtLeast(6, 1)) {
    DiskAttributes attributes = drive->Attributes();
    h.offline = attributes.offline ? 1 : 0;
    h.readOnly = attributes.readOnly ? 1 : 0;
  }

  // 7. The drive layout. Sector not found drops the disk; any other failure keeps it bare.
  DriveLayout layout;
  // Keeping the disk bare means returning true with the header filled and no records, so not even
  // free space is listed.
  if (WinError err = ReadDriveLayout(ViewOf(*drive), options, &layout)) return err != ERROR_SECTOR_NOT_FOUND;
  // Counts table slots, used or not. A table without entries sets both flags, since 0 is also
  // below 4.
  if (style != kStyleGpt) {
    if (layout.entries.size() < 4) h.shortTable = 1;
    if (layout.entries.empty()) h.noTable = 1;
  }

  // 8. The layout must tell the same style; a RAW disk has nothing more to read.
  if (layout.style != style) return false;
  // A RAW disk leaves before the free-region step, so it has no record for its space.
  if (style != kStyleMbr && style != kStyleGpt) return true;

  // 9. Partitions become records; empty slots and extended containers do not.
  bool allEmpty = true, dynamic = false;
  // Range of the first extended container found. Further containers, which chain the logical
  // drives inside it, do not change it.
  uint64_t extendedStart = 0, extendedLength = 0;
  uint32_t count = 0;
  for (const PartitionEntry& e : layout.entries) {
    if (e.style == kStyleMbr && e.partitionNumber == 0) {
      if (IsMbrExtendedType(e.mbr.partitionType)) {
        // Even a container without logical drives keeps the disk from counting as empty.
        allEmpty = false;
        if (extendedLength == 0) extendedStart = e.startingOffset, extendedLength = e.partitionLength;
      }
      continue;
    }
    // One entry of another style makes the whole layout untrustworthy, and the disk is dropped.
    if (e.style != style) return false;
    allEmpty = false;
    if (count >= kMaxPartitionRecords) break;  // a GPT may hold more used entries than a record does
    PartitionRecord& r = record->records[count];
    CopyTableEntry(e, &r);
    if (IsDynamicEntry(e)) {
      // One dynamic entry decides for the whole disk, so the scan stops; the records gathered so
      // far are cleared below.
      dynamic = true;
      break;
    }
    r.startingOffset = e.startingOffset;
    r.partitionLength = e.partitionLength;
    r.partitionNumber = e.partitionNumber;
    // Start and length must be set before this call, because the letter is found by comparing both
    // with the table.
    r.driveLetter = FindDriveLetter(diskNumber, r, true);
    // Logical means lying wholly inside the extended range. With a range from 100 to 500 GiB, a
    // partition from 200 to 300 GiB is logical and one from 500 to 600 GiB is not.
    r.logical = (extendedLength && extendedStart <= r.startingOffset &&
                 r.EndOffset() <= extendedStart + extendedLength) ? 1 : 0;
    ++count;
  }

  // 10. A dynamic disk is one mark; otherwise the empty flag when nothing was found.
  h.dynamic = dynamic ? 1 : 0;
  if (dynamic) {
    std::memset(record->records, 0, sizeof record->records);
    count = 0;
    // The mark is put in slot 0 while the count stays 0. AddFreeRegions later claims that slot for
    // the disk's space and does not touch tableEntry, so the region it adds carries the mark.
    record->records[0].tableEntry[0] = kDynamicDiskMark;
    h.empty = 1;
  } else if (allEmpty) {
    h.empty = 1;
  }
  record->recordCount = count;

  // 11. Free regions between the partitions, in start order.
  SortPartitionRecords(record->records, record->recordCount, kSortByStart);
  AddFreeRegions(record, extendedStart, extendedLength);
  // The free regions were appended behind the partitions, so a second sort puts them in their
  // places.
  SortPartitionRecords(record->records, record->recordCount, kSortByStart);

  // 12. Systems before Vista show a GPT disk as MBR with its protective partition.
  if (!version.AtLeast(6, 0) && h.partitionStyle != kStyleGpt && HasGptHeader(*drive, h.bytesPerSector))
    h.partitionStyle = kStyleGpt;
  return true;
}

// Expects records sorted by start. Each pass moves a cursor to the furthest end seen so far, so
// overlapping records cannot move it back, and a gap counts from kMinFreeRegionBytes upwards.
void DiskInventory::AddFreeRegions(DiskRecord* record, uint64_t extendedStart, uint64_t extendedLength) {
  const uint64_t extendedEnd = extendedStart + extendedLength;
  const uint64_t diskSize = record->header.diskSizeBytes;
  auto append = [&](uint64_t start, uint64_t end, bool logical) -> PartitionRecord* {
    // When the record is full, further regions are dropped without an error.
    if (record->recordCount >= kMaxPartitionRecords) return nullptr;
    PartitionRecord& r = record->records[record->recordCount++];
    r.startingOffset = start;
    r.partitionLength = end - start;
    r.logical = logical ? 1 : 0;
    return &r;
  };

  // 1. Gaps between the logical drives inside the extended partition.
  {
    // The count is fixed before the walk, because append raises recordCount and the new regions
    // must not be visited in the same pass.
    uint32_t existing = record->recordCount;
    uint64_t cursor = extendedStart;
    for (uint32_t i = 0; i < existing; ++i) {
      const PartitionRecord& r = record->records[i];
      if (!r.logical) continue;
      if (cursor + kMinFreeRegionBytes <= r.startingOffset) append(cursor, r.startingOffset, true);
      cursor = std::max(cursor, r.EndOffset());
    }
    // The space behind the last logical drive. With an extended range from 100 to 500 GiB and one
    // drive from 100 to 300 GiB, this adds 300 to 500 GiB; without logical drives it adds the
    // whole range.
    if (extendedLength && cursor + kMinFreeRegionBytes <= extendedEnd) append(cursor, extendedEnd, true);
  }
  // 2.
  SortPartitionRecords(record->records, record->recordCount, kSortByStart);
  // 3. Gaps across the disk.
  uint64_t cursor = 0;
  {
    // The regions added in the first pass now count as records, so the space they cover is not
    // listed twice.
    uint32_t existing = record->recordCount;
    for (uint32_t i = 0; i < existing; ++i) {
      const PartitionRecord& r = record->records[i];
      if (cursor + kMinFreeRegionBytes <= r.startingOffset) {
        // A gap is logical only if both of its ends lie within the extended range.
        bool inside = extendedLength && extendedStart <= cursor && r.startingOffset <= extendedEnd;
        append(cursor, r.startingOffset, inside);
      }
      cursor = std::max(cursor, r.EndOffset());
    }
  }
  // 4. Up to the extended partition when nothing in it was recorded.
  if (extendedLength && cursor + kMinFreeRegionBytes <= extendedStart) {
    append(cursor, extendedStart, false);
    // Moving on to the container's start lets the tail step begin a separate region there.
    cursor = extendedStart;
  }
  // 5. The tail of the disk.
  if (cursor + kMinFreeRegionBytes <= diskSize) {
    // A tail that begins inside the extended range is logical if the disk ends at most
    // kMinFreeRegionBytes beyond that range.
    bool logical = extendedLength && cursor >= extendedStart && diskSize <= extendedEnd + kMinFreeRegionBytes;
    // Only a region that is the disk's sole record is given a letter, by the inexact match, since
    // the volume may be smaller than the region.
    if (PartitionRecord* r = append(cursor, diskSize, logical)) {
      // A volume written over a disk without a partition table gets its letter this way.
      if (record->recordCount == 1 && !record->header.dynamic)
        r->driveLetter = FindDriveLetter(record->header.diskNumber, *r, false);
    }
  }
}

// Reads the disk afresh and compares it with what the selection remembered; a disk that can no
// longer be read makes the selection outdated. Drive letters and the device name are not compared,
// so a changed letter alone does not matter.
bool IsSelectionCurrent(const VolumeSelection& selection) {
  DiskInventory inventory;
  inventory.BuildVolumeExtentTable();
  auto fresh = std::make_unique<DiskRecord>();
  std::memset(fresh.get(), 0, sizeof(DiskRecord));
  if (!inventory.ReadDisk(selection.disk.diskNumber, fresh.get())) return false;
  const DiskHeader& a = fresh->header;
  const DiskHeader& b = selection.disk;
  if (a.diskNumber != b.diskNumber || a.partitionStyle != b.partitionStyle || a.shortTable != b.shortTable ||
      a.noTable != b.noTable || a.offline != b.offline || a.readOnly != b.readOnly ||
      a.diskSizeBytes != b.diskSizeBytes || a.bytesPerSector != b.bytesPerSector || a.busType != b.busType ||
      a.removable != b.removable)
    return false;
  // For a whole disk the header is enough; its partitions are not compared.
  if (selection.IsWholeDisk()) return true;
  // Free regions take part too, since ReadDisk rebuilds them as records: one that has grown or
  // shrunk no longer matches.
  for (uint32_t i = 0; i < fresh->recordCount; ++i) {
    const PartitionRecord& r = fresh->records[i];
    if (r.partitionNumber == selection.record.partitionNumber && r.startingOffset == selection.record.startingOffset &&
        r.partitionLength == selection.record.partitionLength && r.logical == selection.record.logical)
      return true;
  }
  return false;
}

// The sort is stable, so records with equal keys keep their order. Any key other than kSortByStart
// sorts by length.
void SortPartitionRecords(PartitionRecord* records, uint32_t count, int key) {
  count = std::min(count, kMaxPartitionRecords);
  auto byStart = [](const PartitionRecord& a, const PartitionRecord& b) { return a.startingOffset < b.startingOffset; };
  auto byLength = [](const PartitionRecord& a, const PartitionRecord& b) { return a.partitionLength < b.partitionLength; };
  if (key == kSortByStart) std::stable_sort(records, records + count, byStart);
  else std::stable_sort(records, records + count, byLength);
}

// Reads the second sector, where a primary GPT header lies, and accepts it by signature, a
// revision of at least 1.0 and a header size of at least 92 bytes. A short or failed read counts
// as no header.
bool HasGptHeader(PhysicalDrive& drive, uint32_t bytesPerSector) {
  if (bytesPerSector < 512 || bytesPerSector % 512) return false;
  std::vector<uint8_t> sector(bytesPerSector);
  uint32_t done = 0;
  if (drive.ReadAt(bytesPerSector, sector.data(), bytesPerSector, &done) != ERROR_SUCCESS || done != bytesPerSector)
    return false;
  uint32_t revision, headerSize;
  std::memcpy(&revision, &sector[8], 4);
  std::memcpy(&headerSize, &sector[12], 4);
  return std::memcmp(sector.data(), "EFI PART", 8) == 0 && revision >= 0x00010000 && headerSize >= 0x5C;
}

char SystemDriveLetter() {
  std::string dir = SystemDirectoryPath();
  // A space stands for an unknown drive and equals no real letter; PagingFileDriveLetter answers
  // in the same way.
  if (dir.empty()) return ' ';
  return static_cast<char>(std::toupper(static_cast<unsigned char>(dir[0])));
}

char PagingFileDriveLetter() {
  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive) != ERROR_SUCCESS) return ' ';
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive->QueryValue(RegRoot::LocalMachine, kMemoryManagementKey, "PagingFiles", &type, &data) != ERROR_SUCCESS)
    return ' ';
  if (data.empty() || data[0] == 0) return ' ';
  // Only the first byte of the value is used, so the answer is the drive of the first paging file
  // listed: "C:\pagefile.sys" gives C.
  return static_cast<char>(std::toupper(data[0]));
}

std::string FormatByteSize(int64_t count, bool twoDecimals, bool forceMegabytes) {
  constexpr int64_t kMiB = int64_t{1} << 20, kGiB = int64_t{1} << 30, kTiB = int64_t{1} << 40;
  char text[64];
  if (forceMegabytes) {
    std::snprintf(text, sizeof text, "%lld MB", static_cast<long long>(count / kMiB));
  } else if (count >= kTiB) {
    double tb = static_cast<double>(count / kGiB) * (1.0 / 1024);
    std::snprintf(text, sizeof text, twoDecimals ? "%.02lf TB" : "%.01lf TB", tb);
  } else if (count >= kGiB) {
    double gb = static_cast<double>(count / kMiB) * (1.0 / 1024);
    std::snprintf(text, sizeof text, twoDecimals ? "%.02lf GB" : "%.01lf GB", gb);
  } else if (count >= kMiB) {
    std::snprintf(text, sizeof text, "%lld MB", static_cast<long long>(count / kMiB));
  } else {
    // Anything from 1 to 1023 bytes shows as "1 KB", so that only an empty size reads "0 KB" among
    // counts that are not negative.
    long long k = count / 1024;
    if (k > 0) std::snprintf(text, sizeof text, "%lld KB", k);
    else if (count > 0) std::snprintf(text, sizeof text, "1 KB");
    else std::snprintf(text, sizeof text, "%lld KB", k);
  }
  return text;
}

}  // namespace kelvara
