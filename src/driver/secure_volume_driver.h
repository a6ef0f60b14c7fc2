// The secure-volume driver's request handling: the device requests 0x222000 to 0x22202C with
// their exact buffers, the mount table, and the checks every request passes before it touches
// a disk. What a mount does with the volume (the decrypting FUSE file, the drive letter, the
// mounted file system) sits behind VolumeMounter, so the request layer holds only the
// bookkeeping: a malformed or refused request gets its result code and the driver goes on.
// The values left to the driver: the second 64-bit value of the mount table is the data area
// length; request 0x222014 answers the mask of letters presented as removable media; the
// per-letter counter is the whole seconds since the volume was last read or written.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driverctl/driver_protocol.h"
#include "platform/machine_root.h"
#include "platform/win_error.h"

namespace kelvara::driver {

// What a mount request asks for, after the request layer has checked it.
struct MountParameters {
  char letter = 0;
  uint32_t diskNumber = 0;
  uint64_t regionStart = 0;  // the key check sector
  uint64_t dataLength = 0;   // the data area starts one sector after regionStart
  uint32_t sectorSize = 512;
  uint8_t cipherId = 0;
  uint8_t chaining = 1;
  uint8_t encryptionRatio = 0;
  bool readOnly = false;
  bool removable = false;
  bool exclusive = false;
  const uint8_t* key = nullptr;  // 32 bytes, valid during Mount only
  // A volume lent by another PC: its server (IPv4 and port, network order); 0 for a local disk.
  uint32_t remoteAddress = 0;
  uint16_t remotePort = 0;
  bool IsRemote() const { return remoteAddress != 0 || remotePort != 0; }
};

class MountedVolume {
 public:
  virtual ~MountedVolume() = default;
  // Unmounts the file system, removes the FUSE file and the letter. kResultBusy (157) while
  // something holds the volume (nothing is torn down then); with force, detaches anyway.
  virtual uint32_t Dismount(bool force) = 0;
  // Whole seconds since the volume was last read or written.
  virtual uint32_t IdleSeconds() const = 0;
};

class VolumeMounter {
 public:
  virtual ~VolumeMounter() = default;
  // The driver's result for the MountRequest (0 = mounted), or a request failure: *requestError
  // set (ERROR_SHARING_VIOLATION when exclusive use is refused).
  virtual uint32_t Mount(const MountParameters& parameters, WinError* requestError,
                         std::unique_ptr<MountedVolume>* out) = 0;
  // Removes what a driver that died left behind (mounts, FUSE files, letters).
  virtual void CleanUpStale() = 0;
};

class SecureVolumeDriver {
 public:
  SecureVolumeDriver(const DriverBuild& build, std::unique_ptr<VolumeMounter> mounter);
  ~SecureVolumeDriver();

  // One device request: the request's error code (ERROR_SUCCESS when it completed), the output
  // written into out (sized by the caller) and its length in *bytesReturned. connection: the
  // device connection it came on (claims belong to it).
  WinError Handle(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out, uint32_t* bytesReturned,
                  uint64_t connection = 0);
  // A device connection has closed: the volumes it claimed go, busy or not.
  void ConnectionClosed(uint64_t connection);
  // At shutdown: every volume goes, busy or not.
  void DismountEverything();

  MountTable Table() const;

 private:
  WinError HandleMount(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, uint32_t* bytesReturned);
  uint32_t DismountIndex(uint32_t index, bool force);

  const DriverBuild& build_;
  std::unique_ptr<VolumeMounter> mounter_;
  mutable std::mutex mutex_;
  MountTable table_{};
  uint32_t removableMask_ = 0;  // letters mounted as removable media
  std::array<std::unique_ptr<MountedVolume>, kDriveCount> volumes_;
  struct Claim {
    uint64_t connection;
    MountClaim volume;
  };
  std::vector<Claim> claims_;  // worker mounts, dismounted when their connection closes
};

}  // namespace kelvara::driver
