/*
 * Builds the selection and the operation target that the disk view would otherwise supply.
 * SelectDiskItem reads the disk through the inventory, picks an index and lets MakeSelection cut
 * it out; TargetFromSelection flattens the result for the disk operations. IsActionOffered applies
 * the main command rules, and the search for a free region uses it too.
 */
#include "disk/disk_op_selection.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "disk/classification.h"
#include "disk/inventory.h"

namespace kelvara {

bool SelectDiskItem(uint32_t diskNumber, SelectWhat what, uint64_t start, VolumeSelection* out) {
  auto record = std::make_unique<DiskRecord>();
  std::memset(record.get(), 0, sizeof(DiskRecord));
  DiskInventory inventory;
  inventory.BuildVolumeExtentTable();
  if (!inventory.ReadDisk(diskNumber, record.get())) return false;
  int index = -1;
  if (what != SelectWhat::kWholeDisk) {
    uint32_t count = std::min<uint32_t>(record->recordCount, kMaxPartitionRecords);
    int firstFree = -1;
    LabelContext context = CurrentLabelContext();
    // The loop ends as soon as an index is found, so the earliest suitable record wins.
    for (uint32_t i = 0; i < count && index < 0; ++i) {
      const PartitionRecord& r = record->records[i];
      if (what == SelectWhat::kRecordAt) {
        if (r.startingOffset == start) index = static_cast<int>(i);
        continue;
      }
      if (!IsFreeRegion(record->header.partitionStyle, r)) continue;
      // Without a region that can take a volume, the first primary one (whose refusal says why).
      if (firstFree < 0 || (record->records[firstFree].logical && !r.logical)) firstFree = static_cast<int>(i);
      // Each free region is judged as a full selection, so the same limits apply as for the
      // command itself.
      VolumeSelection candidate = MakeSelection(*record, static_cast<int>(i), context);
      if (IsActionOffered(candidate, kActionNewVolume)) index = static_cast<int>(i);
    }
    // No region passed. With a free logical region at record 1 and a free primary one at record 3,
    // firstFree moves from 1 to 3; a later primary one would not replace it.
    if (index < 0) index = firstFree;
    if (index < 0) return false;
  }
  *out = MakeSelection(*record, index, CurrentLabelContext());
  return true;
}

DiskOpTarget TargetFromSelection(const VolumeSelection& s) {
  DiskOpTarget t;
  t.diskNumber = s.disk.diskNumber;
  t.style = s.disk.partitionStyle;
  t.diskSizeBytes = s.disk.diskSizeBytes;
  t.bytesPerSector = s.disk.bytesPerSector;
  t.busType = s.disk.busType;
  t.holdsSystemVolume = s.holdsSystemVolume != 0;
  t.remote = s.remote != 0;
  t.wholeDisk = s.IsWholeDisk();
  t.start = s.record.startingOffset;
  t.length = s.record.partitionLength;
  t.partitionNumber = s.record.partitionNumber;
  uint8_t letter = s.record.driveLetter;
  // Anything outside A to Z, the whole-disk marker or zero for instance, becomes 0, meaning no
  // letter.
  t.driveLetter = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter) : 0;
  t.logical = s.record.logical != 0;
  // The id may fill its field without a terminating zero.
  size_t idLength = strnlen(s.record.volumeId, sizeof s.record.volumeId);
  t.volumeId.assign(s.record.volumeId, idLength);
  return t;
}

bool IsActionOffered(const VolumeSelection& selection, int action) {
  if (action < 0 || action >= kActionCount) return false;
  // The shrink query is passed as unavailable, so the shrink command is never offered through this
  // function.
  return ComputeActionFlags(&selection, CurrentActionContext(false)).flags[action] != 0;
}

}  // namespace kelvara
