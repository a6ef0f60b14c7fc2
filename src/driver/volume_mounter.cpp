// The mount path of the driver. The decrypting sector backend, the FUSE file and the mount
// manager are not part of this build yet: until they are, mounts are refused with
// ERROR_NOT_SUPPORTED and nothing is touched.
#include "driver/volume_mounter.h"

namespace kelvara::driver {

namespace {

class PendingMounter final : public VolumeMounter {
 public:
  uint32_t Mount(const MountParameters&, WinError*, std::unique_ptr<MountedVolume>*) override {
    return ERROR_NOT_SUPPORTED;
  }
  void CleanUpStale() override {}
};

}  // namespace

std::unique_ptr<VolumeMounter> CreateVolumeMounter(const DriverBuild&, const MachineRoot&) {
  return std::make_unique<PendingMounter>();
}

}  // namespace kelvara::driver
