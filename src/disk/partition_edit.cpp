#include "disk/partition_edit.h"

#include <algorithm>
#include <set>
#include <vector>

#include "platform/message_catalogue.h"

namespace kelvara {
namespace {

constexpr uint32_t kMsgNewVolumeTitle = 317;
constexpr uint32_t kMsgCannotCreate = 323;
constexpr uint32_t kMsgLayoutUnwritable = 310;
constexpr uint32_t kMsgMbrFull = 327;
constexpr uint32_t kMsgGptFull = 328;
constexpr uint32_t kMsgDeleteTitle = 313;
constexpr uint32_t kMsgCannotDelete = 315;

// A primary slot that holds something to keep: a partition or an extended container.
bool KeepsSlot(const PartitionEntry& e) {
  return e.partitionNumber > 0 || IsMbrExtendedType(e.mbr.partitionType);
}

PartitionEntry EmptyMbrSlot() {
  PartitionEntry e;
  e.style = kStyleMbr;
  e.rewritePartition = true;
  return e;
}

// Puts four slots over the first four entries of an MBR layout (a layout read from a disk always
// has them; a shorter one grows).
void StoreSlots(DriveLayout& layout, const std::vector<PartitionEntry>& slots) {
  if (layout.entries.size() < 4) layout.entries.resize(4, EmptyMbrSlot());
  for (size_t i = 0; i < 4; ++i) {
    layout.entries[i] = i < slots.size() ? slots[i] : EmptyMbrSlot();
    layout.entries[i].rewritePartition = true;
  }
}

// Zero the new partition's first sector so that no old boot sector is taken for a file system,
// then put the file position back to the start of the disk.
void ZeroFirstSector(PhysicalDrive& disk, uint64_t start) {
  std::vector<uint8_t> zero(disk.Geometry().bytesPerSector, 0);
  WriteAt(disk, start, zero.data(), static_cast<uint32_t>(zero.size()));
  disk.Seek(0);
}

bool WriteNewLayout(PhysicalDrive& disk, const DriveLayout& layout, FrameSink& sink) {
  if (WinError err = SetDriveLayout(disk, layout)) {
    LeavePendingError(sink,
                      JoinMessages(FormatMessageText(kMsgLayoutUnwritable, disk.Number(), err),
                                   GetMessageText(kMsgCannotCreate)),
                      kMsgNewVolumeTitle, err);
    return false;
  }
  UpdateDiskProperties(disk);
  return true;
}

bool WriteShortenedLayout(PhysicalDrive& disk, const DriveLayout& layout, const DiskOpTarget& target,
                          const DiskOpServices& services, FrameSink& sink) {
  uint32_t mask = services.logicalDrives ? services.logicalDrives() : 0;
  if (WinError err = SetDriveLayout(disk, layout)) {
    LeavePendingError(sink,
                      JoinMessages(FormatMessageText(kMsgLayoutUnwritable, disk.Number(), err),
                                   GetMessageText(kMsgCannotDelete)),
                      kMsgDeleteTitle, err);
    return false;
  }
  UpdateDiskProperties(disk);
  if (target.driveLetter >= 'A' && target.driveLetter <= 'Z') WaitForNewDriveLetter(mask, services);
  return true;
}

}  // namespace

uint32_t NextPartitionNumber(const DriveLayout& layout) {
  std::set<uint32_t> used;
  for (const auto& e : layout.entries) used.insert(e.partitionNumber);
  uint32_t n = 1;
  while (used.count(n)) ++n;
  return n;
}

PartitionEntry MakeMbrEntry(const DriveLayout& layout, uint64_t start, uint64_t size, bool secure,
                            uint32_t bytesPerSector) {
  PartitionEntry e;
  e.style = kStyleMbr;
  e.startingOffset = start;
  e.partitionLength = size;
  e.partitionNumber = NextPartitionNumber(layout);
  e.rewritePartition = true;
  e.mbr.partitionType = secure ? kMbrTypeSecure : kMbrTypeNtfs;
  e.mbr.bootIndicator = false;
  e.mbr.recognizedPartition = true;
  e.mbr.hiddenSectors = static_cast<uint32_t>(start / bytesPerSector);
  return e;
}

PartitionEntry MakeGptEntry(const DriveLayout& layout, uint64_t start, uint64_t size, bool secure, const Guid& id) {
  PartitionEntry e;
  e.style = kStyleGpt;
  e.startingOffset = start;
  e.partitionLength = size;
  e.partitionNumber = NextPartitionNumber(layout);
  e.rewritePartition = true;
  e.gpt.partitionType = kGptTypeBasicData;
  e.gpt.partitionId = id;
  e.gpt.attributes = secure ? kGptSecureAttributes : 0;
  e.gpt.name = MakeGptName(secure ? kGptSecureName : kGptSimpleName);
  return e;
}

bool InsertMbrEntry(DriveLayout& layout, const PartitionEntry& entry) {
  std::vector<PartitionEntry> taken;
  for (size_t i = 0; i < 4 && i < layout.entries.size(); ++i)
    if (KeepsSlot(layout.entries[i])) taken.push_back(layout.entries[i]);
  if (taken.size() >= 4) return false;
  // Just after the kept entry with the largest start below the new one.
  size_t place = 0;
  uint64_t bestStart = 0;
  bool found = false;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (taken[i].startingOffset < entry.startingOffset && (!found || taken[i].startingOffset > bestStart)) {
      bestStart = taken[i].startingOffset;
      place = i + 1;
      found = true;
    }
  }
  taken.insert(taken.begin() + static_cast<std::ptrdiff_t>(place), entry);
  StoreSlots(layout, taken);
  return true;
}

bool InsertGptEntry(DriveLayout& layout, const PartitionEntry& entry) {
  if (layout.entries.size() >= kMaxGptLayoutEntries) return false;
  std::vector<PartitionEntry> rebuilt;
  rebuilt.reserve(layout.entries.size() + 1);
  bool inserted = false;
  for (auto e : layout.entries) {
    if (!inserted && e.startingOffset > entry.startingOffset) {
      rebuilt.push_back(entry);
      inserted = true;
    }
    e.rewritePartition = true;
    rebuilt.push_back(e);
  }
  if (!inserted) rebuilt.push_back(entry);
  layout.entries = std::move(rebuilt);
  return true;
}

bool RemoveMbrSlot(DriveLayout& layout, uint64_t start, uint64_t length) {
  std::vector<PartitionEntry> slots;
  bool found = false;
  for (size_t i = 0; i < 4 && i < layout.entries.size(); ++i) {
    const PartitionEntry& e = layout.entries[i];
    if (!found && e.startingOffset == start && e.partitionLength == length && e.partitionNumber > 0) {
      found = true;
      continue;
    }
    if (KeepsSlot(e)) slots.push_back(e);
  }
  if (!found) return false;
  StoreSlots(layout, slots);
  return true;
}

bool RemoveGptSlot(DriveLayout& layout, uint64_t start, uint64_t length) {
  std::vector<PartitionEntry> kept;
  bool found = false;
  for (auto e : layout.entries) {
    if (!found && e.startingOffset == start && e.partitionLength == length) {
      found = true;
      continue;
    }
    e.rewritePartition = true;
    kept.push_back(e);
  }
  if (!found) return false;
  layout.entries = std::move(kept);
  return true;
}

bool WaitForNewDriveLetter(uint32_t previousMask, const DiskOpServices& services) {
  // Up to 10 s for the letters to change, then up to 2 s for the system to settle.
  bool changed = WaitForEvent(
      services, 10000,
      [&] { return (services.logicalDrives ? services.logicalDrives() : previousMask) != previousMask; }, 1000);
  if (changed) WaitForDiskToSettle(services, 2000);
  return changed;
}

bool AddMbrPartition(PhysicalDrive& disk, DriveLayout& layout, uint64_t start, uint64_t size, bool secure,
                     FrameSink& sink) {
  PartitionEntry entry = MakeMbrEntry(layout, start, size, secure, disk.Geometry().bytesPerSector);
  DriveLayout edited = layout;
  if (!InsertMbrEntry(edited, entry)) {
    LeavePendingError(sink, GetMessageText(kMsgMbrFull), kMsgNewVolumeTitle, ERROR_SUCCESS);
    return false;
  }
  ZeroFirstSector(disk, start);
  if (!WriteNewLayout(disk, edited, sink)) return false;
  layout = std::move(edited);
  return true;
}

bool AddGptPartition(PhysicalDrive& disk, DriveLayout& layout, uint64_t start, uint64_t size, bool secure,
                     const Guid& partitionId, FrameSink& sink) {
  PartitionEntry entry = MakeGptEntry(layout, start, size, secure, partitionId);
  DriveLayout edited = layout;
  if (!InsertGptEntry(edited, entry)) {
    LeavePendingError(sink, GetMessageText(kMsgGptFull), kMsgNewVolumeTitle, ERROR_SUCCESS);
    return false;
  }
  ZeroFirstSector(disk, start);
  if (!WriteNewLayout(disk, edited, sink)) return false;
  layout = std::move(edited);
  return true;
}

bool RemoveMbrEntry(PhysicalDrive& disk, DriveLayout& layout, const DiskOpTarget& target,
                    const DiskOpServices& services, FrameSink& sink) {
  DriveLayout edited = layout;
  if (!RemoveMbrSlot(edited, target.start, target.length)) return false;
  if (!WriteShortenedLayout(disk, edited, target, services, sink)) return false;
  layout = std::move(edited);
  return true;
}

bool RemoveGptEntry(PhysicalDrive& disk, DriveLayout& layout, const DiskOpTarget& target,
                    const DiskOpServices& services, FrameSink& sink) {
  DriveLayout edited = layout;
  if (!RemoveGptSlot(edited, target.start, target.length)) return false;
  if (!WriteShortenedLayout(disk, edited, target, services, sink)) return false;
  layout = std::move(edited);
  return true;
}

}  // namespace kelvara
