// The driver-control library: its ten-slot operation table, the export that hands it out, and
// the operations behind the slots — service control of the driver on the platform's service
// manager, and mount, dismount and the mount queries as device requests to the driver. One
// DriverControl serves one build (NorvaultNI or Norvault); the shared-library builds wrap one
// instance each. Operations share one device handle, opened at the start of an operation and
// closed at its end, so they run one at a time (a mutex keeps to that).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "driverctl/driver_protocol.h"
#include "platform/device_socket.h"
#include "platform/machine_root.h"

namespace kelvara::driver {

// The table YDE4721 fills, in slot order. Arguments and results as the program passes them:
// 64-bit values as two 32-bit halves (low first), drive letters as ASCII "A".."Z".
struct DriverOps {
  int32_t (*IsServiceRunning)();
  int32_t (*InstallService)();
  int32_t (*RemoveService)();
  int32_t (*DismountDrive)(uint32_t ignored, uint32_t driveLetter);
  int32_t (*DismountAll)();
  int32_t (*FormatVolume)(const char* devicePath, uint32_t offsetLow, uint32_t offsetHigh, uint32_t lengthLow,
                          uint32_t lengthHigh, const uint8_t* driverKeyBlock, uint32_t cipherId, uint32_t sectorSize);
  int32_t (*MountVolume)(uint32_t reserved, uint32_t diskNumber, uint32_t driveLetter, const char* devicePath,
                         const uint8_t* driverKeyBlock, uint32_t regionStartLow, uint32_t regionStartHigh,
                         uint32_t dataLengthLow, uint32_t dataLengthHigh, uint32_t removable, uint32_t sectorSize,
                         uint32_t remoteAddress, uint32_t remotePort);
  uint32_t (*QueryMountTable)(MountTable* table, uint32_t* extraValue);
  int32_t (*QueryDriveCounter)(uint32_t driveLetter);
  uint32_t (*GetDriverVersion)();
};
static_assert(sizeof(DriverOps) == 10 * sizeof(void*));

// The export's name and type.
inline constexpr const char* kExportName = "YDE4721";
using ExportFunction = int32_t (*)(DriverOps* table, uint32_t tableSize, const char* accessString);
inline constexpr size_t kAccessStringLength = 26;

// What YDE4721 does: copies `slots` into `table` only when the table is not null, the size is
// exactly sizeof(DriverOps), and the access string is exactly the 26 characters of the
// installation's access string (byte for byte). 1 when filled, else 0 (the table untouched).
int32_t FillDriverOps(const DriverOps& slots, DriverOps* table, uint32_t tableSize, const char* accessString);

// The 32-byte master key of a DriverKeyBlock (128 bytes): taken as it is when the iteration
// field is 0x8FFFFFFF, else unwrapped (PBKDF2-HMAC-SHA-1 over the password block and salt of the
// block, then ARIA-256 ECB, or CBC with the block's IV when the wrap mode is 1). kResultOk, or
// kResultBadKeyBlock for a missing block, a wrong magic or fields out of range.
int32_t UnwrapDriverKey(const uint8_t* driverKeyBlock, uint8_t masterKey[kKeyLength]);

class DriverControl {
 public:
  // The machine root is read when each operation starts (MachineRoot::Current()).
  explicit DriverControl(const DriverBuild& build) : build_(build) {}

  const DriverBuild& Build() const { return build_; }

  // Service control (1 or 0).
  int32_t IsServiceRunning();
  int32_t InstallService();
  int32_t RemoveService();

  int32_t MountVolume(uint32_t diskNumber, uint32_t driveLetter, const char* devicePath, const uint8_t* driverKeyBlock,
                      uint64_t regionStart, uint64_t dataLength, uint32_t removable, uint32_t sectorSize,
                      uint32_t remoteAddress, uint32_t remotePort);
  // The driver's result (0 = dismounted); 157 also when the letter is still mounted afterwards.
  int32_t DismountDrive(uint32_t driveLetter);
  // 1 when every letter is gone (also when nothing was mounted), 157 when letters stayed
  // mounted (busy), 0 when the device is not usable.
  int32_t DismountAll();
  uint32_t QueryMountTable(MountTable* table, uint32_t* extraValue);
  int32_t QueryDriveCounter(uint32_t driveLetter);
  uint32_t GetDriverVersion();

  // Waits between retries; tests shorten the service-control waits.
  void SetServiceWaitMsForTesting(uint32_t ms) { serviceWaitMs_ = ms; }

 private:
  // Opens the device and checks the driver's version: kResultOk, 156, 151 or 166.
  int32_t OpenDevice();
  void CloseDevice() { device_.reset(); }
  // Request on the open device; false when the request fails (error in *error).
  bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* error);
  int32_t RemoveServiceLocked();
  int32_t IsServiceRunningLocked();
  bool ReadTable(MountTable* table);
  int32_t SendMount(MountRequest* request);

  const DriverBuild& build_;
  std::unique_ptr<DeviceHandle> device_;
  std::recursive_mutex mutex_;
  uint32_t serviceWaitMs_ = 1000;
};

}  // namespace kelvara::driver
