/*
 * Connects a partition record of the disk map with the secure volume inside it. The location built
 * from disk and record lets the header code find the volume, and the header's public fields are
 * copied back into the record. Letters come from the driver's mount table, matched by disk number
 * and region start.
 */
#include "disk/secure_volume_fields.h"

#include <algorithm>
#include <cstring>

#include "securevol/header_layout.h"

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
  // The copy takes the full field width, so the last byte is forced to zero to keep the text
  // terminated.
  record->alias[sizeof record->alias - 1] = 0;
  std::memcpy(record->volumeId, info.volumeId, sizeof record->volumeId);
  record->volumeId[sizeof record->volumeId - 1] = 0;
  return true;
}

// The region begins one sector before the data area, at the key check sector: a partition at
// 1048576 with 512-byte sectors gives 1048064 plus kHeaderAreaSize.
uint64_t MountedRegionStart(const DiskHeader& disk, const PartitionRecord& record) {
  return record.startingOffset - disk.bytesPerSector + kHeaderAreaSize;
}

void ApplyMountedLetters(DiskRecord* disk, const driver::MountTable& mounts) {
  const uint32_t count = std::min<uint32_t>(disk->recordCount, kMaxPartitionRecords);
  for (uint32_t i = 0; i < driver::kDriveCount; ++i) {
    // A remote mount carries the server's disk number, which could equal a local one by chance.
    if (!(mounts.mask & (1u << i)) || mounts.remoteAddress[i] != 0) continue;
    if (mounts.diskNumber[i] != disk->header.diskNumber) continue;
    for (uint32_t k = 0; k < count; ++k) {
      PartitionRecord& r = disk->records[k];
      if (r.partitionNumber != 0 && mounts.regionStart[i] == MountedRegionStart(disk->header, r))
        r.driveLetter = static_cast<uint8_t>('A' + i);
    }
  }
}

}  // namespace kelvara
