// Real block devices (/dev/sdX, /dev/nvmeXnY, /dev/mmcblkN, /dev/vdX; loop devices only when a
// setting names them) as physical drives. They are listed when the program runs as root on the
// machine's own root, or wherever the setting BlockDevices (REG_DWORD under
// HKLM\SYSTEM\Kelvara\Platform) says 1; BlockDevices 0 turns them off. LoopDevices (REG_MULTI_SZ,
// same key) names the loop devices ("/dev/loop3" or "loop3") to treat as disks.
//
// Disk numbers are stable across processes: the map Disks (under the same key, one REG_SZ value
// per disk number holding the device's identity) is kept in the hive, and a device keeps its
// number as long as it is present. Numbers of virtual disks (disk<N>.img) are never handed out.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/physical_drive.h"

namespace kelvara {

inline constexpr const char* kBlockDeviceMapKey = "SYSTEM\\Kelvara\\Platform\\Disks";

struct BlockDeviceInfo {
  uint32_t number = 0;
  std::string name;          // kernel name: "sda", "nvme0n1", "loop3"
  std::string devicePath;    // "/dev/sda"
  std::string identity;      // what the number map remembers: WWN/serial when known, else the name
  uint64_t sizeBytes = 0;
  uint32_t bytesPerSector = 512;
  StorageDescriptor storage;
  DiskAttributes attributes;
};

// The drive behind a block device; RescanPartitions is BLKRRPART (the kernel re-reads the table).
class BlockDeviceDrive final : public PhysicalDrive {
 public:
  ~BlockDeviceDrive() override;
  DiskGeometry Geometry() const override { return {info_.sizeBytes, info_.bytesPerSector}; }
  StorageDescriptor Storage() const override { return info_.storage; }
  DiskAttributes Attributes() const override { return info_.attributes; }
  WinError Flush() override;
  WinError RescanPartitions();
  const BlockDeviceInfo& Info() const { return info_; }

  static WinError Open(const BlockDeviceInfo& info, uint32_t access, uint32_t share,
                       std::unique_ptr<PhysicalDrive>* out);

 protected:
  WinError RawRead(uint64_t offset, void* buffer, size_t length) override;
  WinError RawWrite(uint64_t offset, const void* buffer, size_t length) override;
  void StartWriteOut(uint64_t offset, size_t length) override;

 private:
  BlockDeviceDrive(const BlockDeviceInfo& info, uint32_t access, int fd);
  BlockDeviceInfo info_;
  int fd_;
};

// Whether block devices take part at all on this machine root (root user and the setting).
bool BlockDevicesEnabled();
// The loop devices the setting names, as kernel names ("loop3").
std::vector<std::string> ConfiguredLoopDevices();

// The block devices that are disks of this machine, with their numbers (assigned and persisted on
// first sight). Partitions, device-mapper, RAM disks, zero-sized and unnamed loop devices are
// left out. Empty when block devices are off.
std::vector<BlockDeviceInfo> ListBlockDevices();
// Reads what sysfs and the device say about one kernel disk name (number left 0).
WinError ProbeBlockDevice(const std::string& kernelName, BlockDeviceInfo* info);
// The block device with that disk number, when one is listed.
bool FindBlockDevice(uint32_t number, BlockDeviceInfo* info);

// The kernel name of the whole disk that holds a device number (st_rdev) or partition: "sda"
// for sda2. Empty when sysfs does not know it.
std::string WholeDiskOfDevice(uint64_t rdev);
// Start and length in bytes of a partition device (sysfs start/size), for the drive letters of
// partitions the system has mounted.
bool PartitionExtentOfDevice(uint64_t rdev, uint64_t* startBytes, uint64_t* lengthBytes);

}  // namespace kelvara
