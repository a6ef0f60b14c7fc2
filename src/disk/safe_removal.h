// Safe removal of a USB disk: its secure volumes are logged out (after a question), its lettered
// volumes are locked and dismounted, and the device is ejected; the result is a tray balloon.
#pragma once
#include <cstdint>
#include <string>

#include "disk/disk_operation.h"

namespace kelvara {

inline constexpr uint32_t kMsgRemovalBusy = 364;
inline constexpr uint32_t kMsgRemovalQuestion = 365;
// Frame commands of the result: balloon 501 (ejected) or 502 (vetoed).
inline constexpr uint32_t kFrameEjectSucceeded = 34268;
inline constexpr uint32_t kFrameEjectVetoed = 34269;
inline constexpr int kEjectAttempts = 4;

struct SafeRemovalRequest {
  DiskOpTarget target;  // only the disk number is used
};

// The entry: USB disks only; the disk-wide logout (question 365); the worker behind the busy
// popup (message 364). Returns true when the worker ran.
bool StartSafeRemoval(const DiskOpTarget& target, DiskOpHost& host, const DiskOpServices& services,
                      FrameSink& sink);

void SafeRemovalWorker(const SafeRemovalRequest& request, const DiskOpServices& services, FrameSink& sink);

// Dismounts the volume of a letter: lock (5 attempts, 10 ms apart), dismount (3 attempts, 500 ms
// apart), unlock. False when the volume cannot be opened; the lock and dismount results do not
// change the result.
bool PrepareVolumeForRemoval(char letter, const DiskOpServices& services);

// The device behind the disk: its sysfs device folder (the block device's, or for a virtual disk
// its description file), or "" when there is none. The stand-in for the device-instance handle.
std::string FindDiskDeviceInstance(uint32_t diskNumber);

}  // namespace kelvara
