// What login, logout and the idle logout call into other modules through: the driver binding's
// mount, dismount and queries, the letters in use, the remote server's writer query and the
// waits. The program fills them from one DriverBinding (BindingLoginServices); tests fill them
// with their own where a case needs a driver answer the real one cannot give.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "disk/disk_operation.h"
#include "disk/disk_record.h"
#include "driverctl/driver_binding.h"
#include "driverctl/driver_protocol.h"

namespace kelvara {

class RemoteManager;

struct LoginServices {
  // MountVolume: letter, disk number, driver key block (128 bytes), key check sector offset,
  // data area length, removable, sector size, remote address and port (network order).
  std::function<int32_t(char letter, uint32_t disk, const uint8_t* driverKeyBlock, uint64_t regionStart,
                        uint64_t dataLength, bool removable, uint32_t bytesPerSector, uint32_t remoteAddress,
                        uint32_t remotePort)>
      mountVolume;
  // The merged mount table: 0, or the result code (156: no driver device).
  std::function<int32_t(driver::MountTable* table)> queryMounts;
  // Dismounts one letter: 0 or the result code.
  std::function<int32_t(char letter)> dismountDrive;
  // The per-drive counter of a letter (the driver's idle seconds), or a negative result.
  std::function<int32_t(char letter)> queryDriveCounter;
  // The file system a letter's volume carries ("FAT", "FAT32", "NTFS", "exFAT"), "RAW" when it
  // holds none, or "" when the letter cannot be asked; may be empty.
  std::function<std::string(char letter)> fileSystemOf;
  // GetLogicalDrives: bit 0 for A:.
  std::function<uint32_t()> logicalDrives;
  // The remote server's writer query (true: a client PC writes to the volume); empty while the
  // server does not run.
  std::function<bool(uint32_t disk, uint64_t regionStart)> remoteWriterQuery;
  // Closes the Explorer windows that show a drive (before an automatic logout); may be empty.
  std::function<void(char letter)> closeDriveWindows;
  // Posts WM_CLOSE to the main window, which then hides itself to the notification area; may
  // be empty (no main window).
  std::function<void()> hideMainWindow;
  std::function<void(uint32_t ms)> sleep;
};

// Every driver operation through the binding (bound at its first use), letters from the
// platform's drive-letter table, real sleeps; no remote server.
LoginServices BindingLoginServices(std::shared_ptr<driver::DriverBinding> binding);

// The remote server's writer query, asked only while the manager listens (a stopped server has
// no client writing); manager null: no server in this program, so the server process of this
// machine root is asked, if one runs.
void AttachRemoteServer(LoginServices* services, RemoteManager* manager);

// The driver part of the disk operations' services (mount table, dismount, mount) through the
// same binding, each call under the driver gate, so the disk-wide logout before a removal or an
// initialisation never runs beside a login or logout worker.
void AttachDriverServices(DiskOpServices* services, std::shared_ptr<driver::DriverBinding> binding);

// The disk operations' services of the program and of kelvaractl: the platform's, the driver
// part above, and the header writer whose empty file system the bound library formats.
DiskOpServices BindingDiskOpServices(std::shared_ptr<driver::DriverBinding> binding);

// The letter of the mount table entry with this disk, region start, address and port, or 0.
char FindMountedLetter(const driver::MountTable& table, uint32_t disk, uint64_t regionStart, uint32_t remoteAddress,
                       uint32_t remotePort);

// The letter under which a selected partition is logged in: the entry with its disk number and
// its key check sector as region start (and, for a volume listed from a remote server, that
// server's address and port), or 0.
char LoggedInLetter(const driver::MountTable& table, const VolumeSelection& selection);

}  // namespace kelvara
