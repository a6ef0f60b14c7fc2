/*
 * Turns a disk position or an alias into a VolumeSelection whose record carries the secure
 * header's fields. Both searches build the volume extent table first, read a disk through
 * ReadDiskRecord, fill the record in place and pass it to MakeSelection. The position search ends
 * at its first match, while the alias search goes on to look for a second. The output counts only
 * when kFound is returned.
 */
#include "login/login_target.h"

#include <cstring>
#include <memory>

#include "disk/classification.h"
#include "disk/inventory.h"
#include "disk/secure_volume_fields.h"
#include "login/login_dialog.h"
#include "platform/physical_drive.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

std::unique_ptr<DiskRecord> ReadDiskRecord(DiskInventory& inventory, uint32_t diskNumber) {
  auto record = std::make_unique<DiskRecord>();
  std::memset(record.get(), 0, sizeof(DiskRecord));
  if (!inventory.ReadDisk(diskNumber, record.get())) return nullptr;
  return record;
}

}  // namespace

VolumeLookup SelectSecureVolume(uint32_t diskNumber, uint64_t startByte, uint32_t partitionNumber,
                                VolumeSelection* out) {
  DiskInventory inventory;
  inventory.BuildVolumeExtentTable();
  auto record = ReadDiskRecord(inventory, diskNumber);
  if (!record) return VolumeLookup::kNoSuchRecord;
  for (uint32_t i = 0; i < record->recordCount && i < kMaxPartitionRecords; ++i) {
    PartitionRecord& r = record->records[i];
    // A nonzero partition number decides alone and startByte is ignored: number 2 with start 0
    // finds partition 2 wherever it begins.
    bool match = partitionNumber ? r.partitionNumber == partitionNumber : r.startingOffset == startByte;
    // A region without a partition number is passed over even when its start matches, so asking
    // for one ends in kNoSuchRecord.
    if (!match || !r.partitionNumber) continue;
    if (!FillSecureVolumeFields(record->header, &r)) return VolumeLookup::kNotSecure;
    LabelContext context = CurrentLabelContext();
    context.lettersOfDisk = inventory.LettersOfDisk(diskNumber);
    *out = MakeSelection(*record, static_cast<int>(i), context);
    return VolumeLookup::kFound;
  }
  return VolumeLookup::kNoSuchRecord;
}

VolumeLookup SelectSecureVolumeByAlias(std::string_view ansiAlias, VolumeSelection* out) {
  DiskInventory inventory;
  inventory.BuildVolumeExtentTable();
  int matches = 0;
  for (uint32_t n = 0; n <= kMaxDiskNumber; ++n) {
    auto record = ReadDiskRecord(inventory, n);
    // Disk numbers may have gaps, so one that cannot be read does not end the scan.
    if (!record) continue;
    for (uint32_t i = 0; i < record->recordCount && i < kMaxPartitionRecords; ++i) {
      PartitionRecord& r = record->records[i];
      if (!FillSecureVolumeFields(record->header, &r)) continue;
      if (std::string_view(r.alias) != ansiAlias) continue;
      // With the alias on disks 0 and 3, the count reaches 2 at disk 3 and the scan ends, but *out
      // still holds the selection from disk 0.
      if (++matches > 1) return VolumeLookup::kAliasAmbiguous;
      LabelContext context = CurrentLabelContext();
      context.lettersOfDisk = inventory.LettersOfDisk(n);
      *out = MakeSelection(*record, static_cast<int>(i), context);
    }
  }
  return matches ? VolumeLookup::kFound : VolumeLookup::kAliasNotFound;
}

bool FillSecureVolumeFields(VolumeSelection* selection) {
  return FillSecureVolumeFields(selection->disk, &selection->record);
}

}  // namespace kelvara
