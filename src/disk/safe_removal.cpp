/*
 * Takes a USB disk out of use and ejects it. StartSafeRemoval logs out the disk's secure volumes
 * and hands over to SafeRemovalWorker only when the logout was neither declined nor left a volume
 * mounted. The worker unmounts the lettered volumes, checks through FindDiskDeviceInstance that a
 * device exists, then tries to eject. Both work only through the services, host and sink passed
 * in.
 */
#include "disk/safe_removal.h"

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "disk/disk_logout.h"
#include "platform/block_device.h"
#include "platform/machine_root.h"
#include "platform/message_catalogue.h"
#include "platform/mount_backends.h"
#include "platform/virtual_disk.h"

namespace kelvara {
namespace {

}  // namespace

bool PrepareVolumeForRemoval(char letter, const DiskOpServices& services) {
  if (services.prepareVolumeForRemoval) return services.prepareVolumeForRemoval(letter);
  if (letter < 'A' || letter > 'Z') return false;
  uint32_t drives = services.logicalDrives ? services.logicalDrives() : 0;
  // One bit per letter from A, so 'E' tests bit 4. Without a logicalDrives service the mask is 0
  // and each letter is refused here.
  if (!(drives & (1u << (letter - 'A')))) return false;
  std::filesystem::path mountPoint = MachineRoot::Current().DriveMountPoint(letter);
  for (int attempt = 0; attempt < 3 && IsMountPoint(mountPoint); ++attempt) {
    // Flags of 0 ask for a plain unmount, which fails while the volume is in use; the pause gives
    // programs time to let go.
    if (::umount2(mountPoint.c_str(), 0) == 0) break;
    services.sleep(500);
  }
  return true;
}

std::string FindDiskDeviceInstance(uint32_t diskNumber) {
  MachineRoot root = MachineRoot::Current();
  VirtualDiskSpec spec;
  VirtualDisks disks(root);
  // Virtual disks come first: a known but detached one yields an empty string instead of falling
  // through to the physical drives.
  if (disks.Load(diskNumber, &spec) == ERROR_SUCCESS) return spec.attached ? disks.SidecarPath(diskNumber).string() : "";
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(diskNumber, kDriveRead, &drive) != ERROR_SUCCESS) return "";
  auto* block = dynamic_cast<BlockDeviceDrive*>(drive.get());
  if (!block) return "";
  std::error_code ec;
  std::filesystem::path device = std::filesystem::canonical("/sys/block/" + block->Info().name, ec);
  return ec ? "" : device.string();
}

bool StartSafeRemoval(const DiskOpTarget& target, DiskOpHost& host, const DiskOpServices& services,
                      FrameSink& sink) {
  if (target.busType != kBusUsb || target.remote) return false;
  sink.SetFrameFlag(FrameFlag::DiskWorkBusy, true);
  struct Clear {
    FrameSink& s;
    ~Clear() { s.SetFrameFlag(FrameFlag::DiskWorkBusy, false); }
  } clear{sink};
  DiskLogoutOutcome logout = LogoutSecureVolumesOfDisk(
      target.diskNumber, [&] { return host.AskYesNo(GetMessageText(kMsgRemovalQuestion), " "); }, services);
  if (logout.result == DiskLogoutResult::kDeclined) return false;
  if (logout.result == DiskLogoutResult::kStillMounted) {
    // Never eject a disk under a mounted volume.
    host.ShowError(DiskLogoutFailureText(logout), GetMessageText(94), ERROR_SUCCESS);
    return false;
  }
  SafeRemovalRequest request{target};
  // The lambda refers to the local request, so it must finish before this function returns.
  host.RunWorker([&] { SafeRemovalWorker(request, services, sink); }, kMsgRemovalBusy, kMsgBusyTitle);
  return true;
}

void SafeRemovalWorker(const SafeRemovalRequest& request, const DiskOpServices& services, FrameSink& sink) {
  sink.WaitForBusyPopup();
  uint32_t number = request.target.diskNumber;
  std::string letters = services.lettersOfDisk ? services.lettersOfDisk(number) : std::string();
  for (char letter : letters) PrepareVolumeForRemoval(letter, services);
  if (!FindDiskDeviceInstance(number).empty() && services.ejectDisk) {
    bool ejected = false;
    // Each refusal is followed by 500 ms of waiting, so four of them take about 2 seconds before
    // the veto is posted.
    for (int attempt = 0; attempt < kEjectAttempts && !ejected; ++attempt) {
      ejected = services.ejectDisk(number) == ERROR_SUCCESS;
      if (!ejected) services.sleep(500);
    }
    sink.PostFrameCommand(ejected ? kFrameEjectSucceeded : kFrameEjectVetoed);
  }
  EndDiskWork(sink);
}

}  // namespace kelvara
