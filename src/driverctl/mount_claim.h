// A worker's claim on a mount it makes only for its own use (the formatting mount of a new
// volume). The claim is sent on a device connection of the worker's own, before the mount, and
// lasts as long as that connection: when the claim ends, or the worker's process dies and the
// kernel closes the connection, the driver dismounts the volume if it is still mounted. The
// worker dismounts the volume itself before it lets the claim go.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/device_socket.h"
#include "platform/machine_root.h"
#include "platform/win_error.h"

namespace kelvara::driver {

class MountClaimHandle {
 public:
  // Claims the volume (local disk, key check sector offset) at the driver that serves cipherId.
  // ERROR_FILE_NOT_FOUND when that driver does not run.
  static WinError Make(const MachineRoot& root, uint8_t cipherId, uint32_t disk, uint64_t regionStart,
                       std::unique_ptr<MountClaimHandle>* out);

 private:
  explicit MountClaimHandle(std::unique_ptr<DeviceHandle> device) : device_(std::move(device)) {}
  std::unique_ptr<DeviceHandle> device_;  // the claim lives as long as this connection
};

}  // namespace kelvara::driver
