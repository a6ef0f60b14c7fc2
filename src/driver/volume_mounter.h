// The driver's real mount path: a region of a physical drive, checked against its key check
// sector, served decrypted as a FUSE file, given its drive letter and its file system mounted
// on the letter's mount point.
#pragma once
#include <memory>

#include "driver/secure_volume_driver.h"
#include "platform/machine_root.h"

namespace kelvara::driver {

std::unique_ptr<VolumeMounter> CreateVolumeMounter(const DriverBuild& build, const MachineRoot& root);

}  // namespace kelvara::driver
