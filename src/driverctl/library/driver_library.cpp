// The export of a driver-control library build. KELVARA_DRIVER_BUILD_NI picks the build: 1 for
// NorvaultNI.dll, 0 for Norvault.dll. The library keeps one DriverControl for its build; the
// slots are plain functions that forward to it.
#include "driverctl/driver_control.h"
#include "driverctl/volume_formatter.h"

namespace {

using namespace kelvara::driver;

#if KELVARA_DRIVER_BUILD_NI
constexpr const DriverBuild& kBuild = kBuildNI;
#else
constexpr const DriverBuild& kBuild = kBuildOld;
#endif

DriverControl& Control() {
  static DriverControl control(kBuild);
  return control;
}

uint64_t Join(uint32_t low, uint32_t high) { return static_cast<uint64_t>(high) << 32 | low; }

int32_t SlotIsServiceRunning() { return Control().IsServiceRunning(); }
int32_t SlotInstallService() { return Control().InstallService(); }
int32_t SlotRemoveService() { return Control().RemoveService(); }
int32_t SlotDismountDrive(uint32_t, uint32_t letter) { return Control().DismountDrive(letter); }
int32_t SlotDismountAll() { return Control().DismountAll(); }
int32_t SlotMountVolume(uint32_t, uint32_t disk, uint32_t letter, const char* path, const uint8_t* block,
                        uint32_t startLow, uint32_t startHigh, uint32_t lengthLow, uint32_t lengthHigh,
                        uint32_t removable, uint32_t sectorSize, uint32_t address, uint32_t port) {
  return Control().MountVolume(disk, letter, path, block, Join(startLow, startHigh), Join(lengthLow, lengthHigh),
                               removable, sectorSize, address, port);
}
int32_t SlotFormatVolume(const char* path, uint32_t offsetLow, uint32_t offsetHigh, uint32_t lengthLow,
                         uint32_t lengthHigh, const uint8_t* block, uint32_t cipherId, uint32_t sectorSize) {
#if KELVARA_DRIVER_BUILD_NI
  // Cipher 2 volumes belong to the old build: NorvaultNI never formats one (the old build does).
  if (cipherId == 2) {
    kelvara::SetThreadLastError(kelvara::ERROR_INVALID_PARAMETER);
    return kelvara::kFormatMissingArgument;
  }
#endif
  return kelvara::FormatVolume(path, offsetLow, offsetHigh, lengthLow, lengthHigh, block, cipherId, sectorSize);
}
uint32_t SlotQueryMountTable(MountTable* table, uint32_t* extra) { return Control().QueryMountTable(table, extra); }
int32_t SlotQueryDriveCounter(uint32_t letter) { return Control().QueryDriveCounter(letter); }
uint32_t SlotGetDriverVersion() { return Control().GetDriverVersion(); }

const DriverOps kSlots{
    SlotIsServiceRunning, SlotInstallService, SlotRemoveService, SlotDismountDrive, SlotDismountAll,
    SlotFormatVolume,
    SlotMountVolume,      SlotQueryMountTable, SlotQueryDriveCounter, SlotGetDriverVersion,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t YDE4721(DriverOps* table, uint32_t tableSize,
                                                                  const char* accessString) {
  return FillDriverOps(kSlots, table, tableSize, accessString);
}
