// The real machine behind the remote server: disks through the inventory, secure volumes through
// the header reader (no password), mounts through whatever reads the driver's table.
#include <cstring>

#include "disk/inventory.h"
#include "remote/remote_server.h"
#include "securevol/secure_header.h"

namespace kelvara {

LocalRemoteMachine::LocalRemoteMachine(MountQuery mountQuery, std::mutex* diskMapLock)
    : mountQuery_(std::move(mountQuery)), diskMapLock_(diskMapLock ? diskMapLock : &ownLock_) {}

uint32_t LocalRemoteMachine::QueryMounts(std::vector<LocalMount>* mounts) {
  mounts->clear();
  if (!mountQuery_) return kMountTableNotUsable;
  return mountQuery_(mounts);
}

bool LocalRemoteMachine::ReadDisk(uint32_t diskNumber, DiskRecord* record) {
  std::memset(record, 0, sizeof *record);
  DiskInventory inventory;
  inventory.BuildVolumeExtentTable();
  return inventory.ReadDisk(diskNumber, record);
}

bool LocalRemoteMachine::ReadVolumeFields(const DiskRecord& disk, PartitionRecord* record) {
  if (!record->partitionNumber) return false;
  SecureVolumeLocation where;
  where.diskNumber = disk.header.diskNumber;
  where.partitionStyle = disk.header.partitionStyle;
  where.bytesPerSector = disk.header.bytesPerSector;
  where.mbrType = record->MbrType();
  std::memcpy(where.gptType.bytes.data(), record->GptType(), 16);
  where.gptAttributes = record->GptAttributes();
  where.partitionStartByte = record->startingOffset;
  where.partitionLengthBytes = record->partitionLength;
  SecureHeaderInfo info;
  if (!ReadSecureHeader(where, nullptr, &info, nullptr)) return false;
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
