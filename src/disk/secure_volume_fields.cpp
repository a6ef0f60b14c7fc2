#include "disk/secure_volume_fields.h"

#include <cstring>

namespace kelvara {

SecureVolumeLocation SecureVolumeLocationOf(const DiskHeader& disk, const PartitionRecord& record) {
  SecureVolumeLocation where;
  where.diskNumber = disk.diskNumber;
  where.partitionStyle = disk.partitionStyle;
  where.bytesPerSector = disk.bytesPerSector;
  where.mbrType = record.MbrType();
  std::memcpy(where.gptType.bytes.data(), record.GptType(), where.gptType.bytes.size());
  where.gptAttributes = record.GptAttributes();
  where.partitionStartByte = record.startingOffset;
  where.partitionLengthBytes = record.partitionLength;
  return where;
}

bool FillSecureVolumeFields(const DiskHeader& disk, PartitionRecord* record) {
  if (!record->partitionNumber) return false;
  SecureHeaderInfo info;
  if (!ReadSecureHeader(SecureVolumeLocationOf(disk, *record), nullptr, &info, nullptr)) return false;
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

}  // namespace kelvara
