// The header half of the volume lookup (see login_target.h), in a file of its own: the disk
// classification header and the secure-header one each name the MBR type of a secure volume,
// so one translation unit cannot include both.
#include <cstring>

#include "login/login_dialog.h"
#include "login/login_target.h"
#include "securevol/secure_header.h"

namespace kelvara {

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
