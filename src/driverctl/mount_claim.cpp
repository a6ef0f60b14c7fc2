#include "driverctl/mount_claim.h"

#include "driverctl/driver_protocol.h"

namespace kelvara::driver {

WinError MountClaimHandle::Make(const MachineRoot& root, uint8_t cipherId, uint32_t disk, uint64_t regionStart,
                                std::unique_ptr<MountClaimHandle>* out) {
  const DriverBuild& build = BuildServesCipher(kBuildOld, cipherId) ? kBuildOld : kBuildNI;
  std::unique_ptr<DeviceHandle> device;
  if (WinError err = DeviceHandle::Open(root, build.deviceName, &device)) return err;
  MountClaim claim{disk, regionStart};
  uint32_t returned = 0;
  if (WinError err = device->Control(kRequestClaimMount, &claim, sizeof claim, nullptr, 0, &returned)) return err;
  out->reset(new MountClaimHandle(std::move(device)));
  return ERROR_SUCCESS;
}

}  // namespace kelvara::driver
