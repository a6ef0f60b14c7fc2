/*
 * Fills the tables of functions through which login, logout and the disk operations reach the
 * driver, the platform and the remote server, and finds the letter a volume is mounted under. The
 * driver functions share one DriverBinding by shared pointer, so it lives as long as any table
 * that uses it. Mounts, dismounts and mount table queries bind first and report failure when that
 * does not succeed. Those made for the disk operations also take the driver gate themselves, while
 * those made for login do not.
 */
#include "login/login_services.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "driverctl/mount_claim.h"
#include "login/driver_gate.h"
#include "platform/mount_manager.h"
#include "remote/remote_protocol.h"
#include "securevol/header_layout.h"
#include "securevol/secure_header.h"
#include "remote/remote_server.h"
#include "remote/writer_query_service.h"

namespace kelvara {

// remoteWriterQuery, closeDriveWindows and hideMainWindow stay empty here; AttachRemoteServer
// fills the first.
LoginServices BindingLoginServices(std::shared_ptr<driver::DriverBinding> binding) {
  LoginServices s;
  s.mountVolume = [binding](char letter, uint32_t disk, const uint8_t* block, uint64_t start, uint64_t length,
                            bool removable, uint32_t sector, uint32_t address, uint32_t port) -> int32_t {
    if (!binding->EnsureBound()) return driver::kResultNotBound;
    // The binding takes the disk before the letter, the service the letter before the disk. Both
    // are integers, so a swap would compile without an error.
    return binding->MountVolume(disk, letter, block, start, length, removable ? 1 : 0, sector, address, port);
  };
  s.queryMounts = [binding](driver::MountTable* table) -> int32_t {
    if (!binding->EnsureBound()) return driver::kResultNotBound;
    return binding->QueryMounts(table);
  };
  s.dismountDrive = [binding](char letter) -> int32_t {
    if (!binding->EnsureBound()) return driver::kResultNotBound;
    return binding->DismountDrive(letter);
  };
  s.queryDriveCounter = [binding](char letter) { return binding->QueryDriveCounter(letter); };
  s.fileSystemOf = [](char letter) -> std::string {
    std::unique_ptr<Volume> volume;
    VolumeInformation info;
    if (Volume::Open(letter, &volume) != ERROR_SUCCESS || volume->GetInformation(&info) != ERROR_SUCCESS) return "";
    return info.fileSystemName;
  };
  s.logicalDrives = [] { return GetLogicalDrives(); };
  s.sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return s;
}

void AttachRemoteServer(LoginServices* services, RemoteManager* manager) {
  if (!manager) {
    // The server may run in a process of its own (kelvaractl serve) on this machine root.
    services->remoteWriterQuery = [](uint32_t disk, uint64_t regionStart) {
      // Only kWriter counts as yes; any other answer reads as no client writing.
      return AskLocalServerWriterQuery(MachineRoot::Current(), disk, regionStart) == WriterQueryAnswer::kWriter;
    };
    return;
  }
  // The manager is held as a plain pointer and must outlive these services.
  services->remoteWriterQuery = [manager](uint32_t disk, uint64_t regionStart) {
    return manager->Listening() && manager->RemoteWriterQuery(disk, regionStart);
  };
}

void AttachDriverServices(DiskOpServices* services, std::shared_ptr<driver::DriverBinding> binding) {
  services->readMountTable = [binding](std::vector<MountedSecureVolume>* out) {
    // The gate is held over both binding and query, until the list is filled.
    DriverWorkLock gate;
    if (!binding->EnsureBound()) return false;
    driver::MountTable table{};
    if (binding->QueryMounts(&table) != 0) return false;
    // Cleared only once the query has succeeded, so a failure leaves the caller's list untouched
    // and differs from an empty table.
    out->clear();
    for (uint32_t i = 0; i < driver::kDriveCount; ++i)
      if (table.mask & (1u << i))
        out->push_back({static_cast<char>('A' + i), table.diskNumber[i], table.regionStart[i], table.remoteAddress[i],
                        table.remotePort[i]});
    return true;
  };
  services->dismountDrive = [binding](char letter) {
    DriverWorkLock gate;
    if (!binding->EnsureBound()) return static_cast<int>(driver::kResultNotBound);
    return static_cast<int>(binding->DismountDrive(letter));
  };
  // The claim lasts as long as the caller keeps the returned pointer; shared_ptr<void> hides its
  // type but still destroys it properly. Null means that no claim could be made.
  services->claimOwnMount = [](uint32_t disk, uint64_t regionStart, uint8_t cipher) -> std::shared_ptr<void> {
    std::unique_ptr<driver::MountClaimHandle> claim;
    if (driver::MountClaimHandle::Make(MachineRoot::Current(), cipher, disk, regionStart, &claim)) return nullptr;
    return std::shared_ptr<driver::MountClaimHandle>(std::move(claim));
  };
  services->mountVolume = [binding](char letter, uint32_t disk, const uint8_t* key, uint64_t start, uint64_t length,
                                    bool removable, uint32_t sector) {
    DriverWorkLock gate;
    if (!binding->EnsureBound()) return static_cast<int>(driver::kResultNotBound);
    // No remote address or port is passed, so MountVolume's defaults apply.
    return static_cast<int>(binding->MountVolume(disk, letter, key, start, length, removable ? 1 : 0, sector));
  };
}

DiskOpServices BindingDiskOpServices(std::shared_ptr<driver::DriverBinding> binding) {
  // The defaults must come first, as the driver functions and the header writer then replace
  // entries in them.
  DiskOpServices services = DefaultDiskOpServices();
  AttachDriverServices(&services, binding);
  services.createSecureHeader = [format = driver::BoundFormatter(binding)](
                                    PhysicalDrive& disk, const DiskOpTarget& target, uint64_t start, uint64_t size,
                                    const std::string& alias, char* password, uint8_t cipher, uint8_t ratio,
                                    WinError* error, uint8_t* keyBlock, char* volumeId) {
    return CreateSecureHeader(target.diskNumber, &disk, target.diskSizeBytes, start, size, alias, password, cipher,
                              ratio, disk.Geometry().bytesPerSector, error, keyBlock, volumeId, format);
  };
  return services;
}

char FindMountedLetter(const driver::MountTable& table, uint32_t disk, uint64_t regionStart, uint32_t remoteAddress,
                       uint32_t remotePort) {
  for (uint32_t i = 0; i < driver::kDriveCount; ++i) {
    if (!(table.mask >> i & 1)) continue;
    // All four must match, because a disk number and region start can occur on this machine and on
    // a server alike. LoggedInLetter passes address and port 0 for a local volume.
    if (table.diskNumber[i] == disk && table.regionStart[i] == regionStart && table.remoteAddress[i] == remoteAddress &&
        table.remotePort[i] == static_cast<uint16_t>(remotePort))
      return static_cast<char>('A' + i);
  }
  return 0;
}

char LoggedInLetter(const driver::MountTable& table, const VolumeSelection& s) {
  if (s.IsWholeDisk() || !s.record.partitionNumber) return 0;
  const uint32_t sector = s.disk.bytesPerSector;
  // This must equal the regionStart that the login gave the driver, one sector before the data
  // area; otherwise a mounted volume would seem logged out.
  const uint64_t regionStart = s.record.startingOffset + kHeaderAreaSize - sector;
  uint32_t address = 0, port = 0;
  if (s.remote) {
    // The additional zero byte ends the text even when the address fills its whole field.
    char text[sizeof s.serverAddress + 1] = {};
    std::memcpy(text, s.serverAddress, sizeof s.serverAddress);
    if (!ParseDottedAddress(text, &address)) return 0;
    // The table holds ports in network order: on a little-endian machine 5000 (0x1388) becomes
    // 0x8813.
    port = htons(static_cast<uint16_t>(s.serverPort));
  }
  return FindMountedLetter(table, s.disk.diskNumber, regionStart, address, port);
}

}  // namespace kelvara
