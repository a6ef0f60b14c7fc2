// The program's side of the driver-control libraries: loads both builds (NorvaultNI.dll and
// Norvault.dll) from the working folder with dlopen, binds each through its export YDE4721,
// and routes every request to the build that serves it — cipher 2 to Norvault, ciphers 1, 3
// and 4 to NorvaultNI — merging what both report where the program wants one answer. Plain
// C++ so that the GUI and kelvaractl share it. Binding is lazy and retried at the next
// operation when it failed; the modules stay loaded until Unload or destruction.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "driverctl/driver_control.h"
#include "driverctl/driver_protocol.h"
#include "platform/win_error.h"
#include "securevol/secure_header.h"

namespace kelvara::driver {

class DriverBinding {
 public:
  DriverBinding() = default;
  ~DriverBinding() { Unload(); }
  DriverBinding(const DriverBinding&) = delete;
  DriverBinding& operator=(const DriverBinding&) = delete;

  // The working folder (the user's temporary folder + "Norvault"), created when missing; empty
  // when it is refused (MachineRoot::PrepareWorkingDir), and then nothing is bound.
  static std::filesystem::path LibraryFolder();
  // Called by a binding attempt that finds a library missing from the working folder, before it
  // loads them (kelvaractl deploys its embedded package there); none by default, for one process.
  static void SetLibrarySupplier(std::function<void()> supplier);

  // Both builds bound (binding them first when needed).
  bool EnsureBound();
  bool IsBound() const {
    std::lock_guard guard(lock_);
    return ni_.module && old_.module;
  }

  // InstallService of Norvault, then of NorvaultNI; always 0.
  int32_t StartServices();
  // NorvaultNI first; Norvault when NorvaultNI neither dismounted the letter nor found it busy.
  // On Windows 10 and later a dismounted letter is then broadcast once more as remove-complete
  // with the media flag (100 ms budget).
  int32_t DismountDrive(char driveLetter);
  // Dismount all: NorvaultNI, then Norvault; the Norvault result (0 if its slot is empty), or 157
  // when NorvaultNI kept letters mounted. The mask is the letters the caller is dismounting; on
  // Windows 10 and later a non-zero result for a mask other than 0xFFFFFFFF broadcasts that mask
  // as remove-complete with the media flag.
  int32_t DismountAll(uint32_t letterMask);
  // The merged table of both drivers: 0; 156 when either reports its device unavailable; the
  // other result code (151, 166…) when a build answers with one instead of a mask. On failure
  // the table is empty.
  int32_t QueryMounts(MountTable* table, uint32_t* extraValue = nullptr);
  uint32_t VersionOld();
  uint32_t VersionNI();
  // Slot 5 of NorvaultNI.
  int32_t FormatVolume(const char* devicePath, uint64_t offset, uint64_t length, const uint8_t* driverKeyBlock,
                       uint32_t cipherId, uint32_t sectorSize);
  // Slot 6 of the build the cipher (DriverKeyBlock offset 122) names, with the device path
  // "\Device\Harddisk<disk>"; 183 for a cipher outside 1..4 (no library is called).
  int32_t MountVolume(uint32_t diskNumber, char driveLetter, const uint8_t* driverKeyBlock, uint64_t regionStart,
                      uint64_t dataLength, uint32_t removable, uint32_t sectorSize, uint32_t remoteAddress = 0,
                      uint32_t remotePort = 0);
  // Does not bind: NorvaultNI's counter when below 0x8FFFFFFF, else Norvault's, else -13.
  int32_t QueryDriveCounter(char driveLetter);
  void Unload();
  // The outcome of the last broadcast after a dismount (ERROR_SUCCESS when none was needed yet).
  WinError LastBroadcastError() const { return lastBroadcastError_; }

 private:
  struct Bound {
    void* module = nullptr;
    DriverOps ops{};
  };
  bool BindOne(const DriverBuild& build, Bound* bound);
  void BroadcastMediaRemoved(uint32_t unitMask);

  // One operation at a time, whichever thread asks: the libraries serve one request at a time,
  // and binding and unloading must not race with a call in flight.
  mutable std::recursive_mutex lock_;
  Bound ni_;
  Bound old_;
  WinError lastBroadcastError_ = ERROR_SUCCESS;
};

// The binding's format operation (slot 5 of NorvaultNI) as CreateSecureHeader calls a formatter:
// new volumes are formatted through the bound library, as the program does, never by code of the
// caller's own.
FormatVolumeFn BoundFormatter(std::shared_ptr<DriverBinding> binding);

}  // namespace kelvara::driver
