#include "platform/physical_drive.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/block_device.h"
#include "platform/machine_root.h"
#include "platform/virtual_disk.h"

namespace kelvara {

namespace {
// Writes from this size on start their way to the medium as soon as they are in the page cache,
// while the writer prepares the next: a flush at the end of a long copy then waits for the last
// of them only. (A machine may keep dirty pages for minutes, and then every byte of the copy went
// out in the flush; a 256 MiB copy with fsync onto a secure volume, 4 CPUs: NTFS 290-323 ->
// 333-375 MB/s, FAT32 257-287 -> 324-350 MB/s.) Smaller writes, such as a file system's
// metadata, are often written again soon: they wait for the flush or the kernel's writeback.
constexpr uint32_t kWriteOutBytes = 64 * 1024;

const std::map<std::string, uint32_t>& BusNames() {
  static const std::map<std::string, uint32_t> kNames = {
      {"unknown", kBusUnknown}, {"scsi", kBusScsi},   {"atapi", kBusAtapi}, {"ata", kBusAta},
      {"1394", kBus1394},       {"ssa", kBusSsa},     {"fibre", kBusFibre}, {"usb", kBusUsb},
      {"raid", kBusRaid},       {"iscsi", kBusIscsi}, {"sas", kBusSas},     {"sata", kBusSata},
      {"sd", kBusSd},           {"mmc", kBusMmc},     {"virtual", kBusVirtual},
      {"filebackedvirtual", kBusFileBackedVirtual},   {"spaces", kBusSpaces}, {"nvme", kBusNvme},
  };
  return kNames;
}
}  // namespace

bool ParseBusType(const std::string& name, uint32_t* bus) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = BusNames().find(lower);
  if (it != BusNames().end()) {
    *bus = it->second;
    return true;
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(lower.c_str(), &end, 10);
  if (lower.empty() || *end || n > 255) return false;
  *bus = static_cast<uint32_t>(n);
  return true;
}

std::string BusTypeKeyword(uint32_t bus) {
  for (const auto& [name, number] : BusNames())
    if (number == bus) return name;
  return std::to_string(bus);
}

WinError PhysicalDrive::Open(uint32_t number, uint32_t access, uint32_t share, std::unique_ptr<PhysicalDrive>* out) {
  if (number > kMaxDiskNumber) return ERROR_FILE_NOT_FOUND;
  // A virtual disk keeps the number of its image; block devices never get such a number.
  MachineRoot root = MachineRoot::Current();
  WinError err = OpenVirtualDrive(root, number, access, share, out);
  if (err != ERROR_FILE_NOT_FOUND) return err;
  if (std::filesystem::exists(VirtualDisks(root).SidecarPath(number))) return err;  // detached
  BlockDeviceInfo info;
  if (!FindBlockDevice(number, &info)) return ERROR_FILE_NOT_FOUND;
  return BlockDeviceDrive::Open(info, access, share, out);
}

WinError PhysicalDrive::CheckRange(uint64_t offset, uint32_t length, uint32_t* movable) const {
  DiskGeometry g = Geometry();
  if (offset % g.bytesPerSector || length % g.bytesPerSector) return ERROR_INVALID_PARAMETER;
  if (length == 0) {
    *movable = 0;
    return ERROR_SUCCESS;
  }
  if (offset >= g.sizeBytes) return ERROR_SECTOR_NOT_FOUND;
  *movable = static_cast<uint32_t>(std::min<uint64_t>(length, g.sizeBytes - offset));
  return ERROR_SUCCESS;
}

WinError PhysicalDrive::ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  if (!(access_ & kDriveRead)) return ERROR_ACCESS_DENIED;
  uint32_t movable;
  if (WinError err = CheckRange(offset, length, &movable)) return err;
  if (movable == 0) return ERROR_SUCCESS;
  if (WinError err = RawRead(offset, buffer, movable)) return err;
  *done = movable;
  return ERROR_SUCCESS;
}

WinError PhysicalDrive::WriteAt(uint64_t offset, const void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  if (!(access_ & kDriveWrite)) return ERROR_ACCESS_DENIED;
  DiskAttributes attrs = Attributes();
  if (attrs.offline || attrs.readOnly) return ERROR_WRITE_PROTECT;
  uint32_t movable;
  if (WinError err = CheckRange(offset, length, &movable)) return err;
  if (movable == 0) return ERROR_SUCCESS;
  if (WinError err = RawWrite(offset, buffer, movable)) return err;
  if (movable >= kWriteOutBytes) StartWriteOut(offset, movable);
  *done = movable;
  return ERROR_SUCCESS;
}

WinError PhysicalDrive::ReadExact(uint64_t offset, void* buffer, uint32_t length) {
  uint32_t done;
  if (WinError err = ReadAt(offset, buffer, length, &done)) return err;
  return done == length ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
}

WinError PhysicalDrive::WriteExact(uint64_t offset, const void* buffer, uint32_t length) {
  uint32_t done;
  if (WinError err = WriteAt(offset, buffer, length, &done)) return err;
  return done == length ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
}

WinError PhysicalDrive::Seek(uint64_t offset) {
  if (offset % Geometry().bytesPerSector) return ERROR_INVALID_PARAMETER;
  position_ = offset;
  return ERROR_SUCCESS;
}

WinError PhysicalDrive::Read(void* buffer, uint32_t length, uint32_t* done) {
  WinError err = ReadAt(position_, buffer, length, done);
  position_ += *done;
  return err;
}

WinError PhysicalDrive::Write(const void* buffer, uint32_t length, uint32_t* done) {
  WinError err = WriteAt(position_, buffer, length, done);
  position_ += *done;
  return err;
}

std::vector<uint32_t> ListPhysicalDrives() {
  MachineRoot root = MachineRoot::Current();
  VirtualDisks disks(root);
  std::vector<uint32_t> out;
  for (uint32_t n : disks.Numbers()) {
    VirtualDiskSpec spec;
    if (n <= kMaxDiskNumber && disks.Load(n, &spec) == ERROR_SUCCESS && spec.attached &&
        std::filesystem::exists(disks.ImagePath(n)))
      out.push_back(n);
  }
  for (const auto& device : ListBlockDevices())
    if (std::find(out.begin(), out.end(), device.number) == out.end()) out.push_back(device.number);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvara
