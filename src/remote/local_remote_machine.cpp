// The real machine behind the remote server: disks through the inventory, secure volumes through
// the header reader (no password), mounts through whatever reads the driver's table.
#include <cstring>

#include "disk/inventory.h"
#include "disk/secure_volume_fields.h"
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
  return FillSecureVolumeFields(disk.header, record);
}

}  // namespace kelvara
