#include "login/login_target.h"

#include <cstring>
#include <memory>

#include "disk/classification.h"
#include "disk/inventory.h"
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
    bool match = partitionNumber ? r.partitionNumber == partitionNumber : r.startingOffset == startByte;
    if (!match || !r.partitionNumber) continue;
    if (!FillRecordSecureFields(record->header, &r)) return VolumeLookup::kNotSecure;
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
    if (!record) continue;
    for (uint32_t i = 0; i < record->recordCount && i < kMaxPartitionRecords; ++i) {
      PartitionRecord& r = record->records[i];
      if (!FillRecordSecureFields(record->header, &r)) continue;
      if (std::string_view(r.alias) != ansiAlias) continue;
      if (++matches > 1) return VolumeLookup::kAliasAmbiguous;
      LabelContext context = CurrentLabelContext();
      context.lettersOfDisk = inventory.LettersOfDisk(n);
      *out = MakeSelection(*record, static_cast<int>(i), context);
    }
  }
  return matches ? VolumeLookup::kFound : VolumeLookup::kAliasNotFound;
}

bool FillRecordSecureFields(const DiskHeader& disk, PartitionRecord* record) {
  if (!record->partitionNumber) return false;
  VolumeSelection s;
  std::memset(&s, 0, sizeof s);
  s.disk = disk;
  s.record = *record;
  SecureHeaderInfo info;
  if (!ReadSecureHeader(LocationOfSelection(s), nullptr, &info, nullptr)) return false;
  record->secureVolume = 1;
  record->cipherId = info.cipherId;
  record->encryptionRatio = info.encryptionRatio;
  record->creationTime = info.creationTime;
  std::memcpy(record->alias, info.alias, sizeof record->alias);
  record->alias[sizeof record->alias - 1] = 0;
  std::memcpy(record->volumeId, info.volumeId, sizeof record->volumeId);
  record->volumeId[sizeof record->volumeId - 1] = 0;
  return true;
}

bool FillSecureVolumeFields(VolumeSelection* selection) {
  return FillRecordSecureFields(selection->disk, &selection->record);
}

}  // namespace kelvara
