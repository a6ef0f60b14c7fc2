// Device-change announcements (WM_DEVICECHANGE) between the processes of one machine root.
//
// Every listening device monitor binds its own Unix datagram socket in the channel folder
// <root>/run/devchange/ (mode 0700, owned by the machine root's user; each socket 0600). An
// announcer sends one DeviceChangeMessage to every socket there. A socket file nobody is bound
// to any more refuses the datagram at once and is removed; a listener that does not read (its
// queue is full) is waited for only within the budget the announcer gives for the whole
// broadcast, as SendMessageTimeout waits at most its timeout for hung windows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/machine_root.h"
#include "platform/win_error.h"

namespace kelvara {

// Events of WM_DEVICECHANGE (wParam).
inline constexpr uint32_t kDeviceNodesChanged = 0x0007;    // DBT_DEVNODES_CHANGED
inline constexpr uint32_t kDeviceArrival = 0x8000;         // DBT_DEVICEARRIVAL
inline constexpr uint32_t kDeviceRemovePending = 0x8003;   // DBT_DEVICEREMOVEPENDING
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;  // DBT_DEVICEREMOVECOMPLETE

inline constexpr uint32_t kDeviceTypeVolume = 2;  // DBT_DEVTYP_VOLUME
inline constexpr uint16_t kVolumeFlagMedia = 1;   // DBTF_MEDIA
inline constexpr uint16_t kVolumeFlagNet = 2;     // DBTF_NET

#pragma pack(push, 1)
// DEV_BROADCAST_VOLUME, the record of a volume event (lParam), little-endian.
struct DeviceBroadcastVolume {
  uint32_t size = 20;
  uint32_t deviceType = kDeviceTypeVolume;
  uint32_t reserved = 0;
  uint32_t unitMask = 0;  // bit 0 = A:
  uint16_t flags = 0;
  uint16_t padding = 0;
};
static_assert(sizeof(DeviceBroadcastVolume) == 20);
static_assert(offsetof(DeviceBroadcastVolume, unitMask) == 12);
static_assert(offsetof(DeviceBroadcastVolume, flags) == 16);

// One announcement as a datagram: the event and, for volume events, the volume record.
struct DeviceChangeMessage {
  uint32_t magic = 0;
  uint32_t event = 0;
  uint32_t hasVolume = 0;  // 1 when volume holds a record
  DeviceBroadcastVolume volume;
};
static_assert(sizeof(DeviceChangeMessage) == 32);
static_assert(offsetof(DeviceChangeMessage, volume) == 12);
#pragma pack(pop)

inline constexpr uint32_t kDeviceChangeMagic = 0x4843444B;  // "KDCH"

// A volume record for the letters of unitMask.
inline DeviceBroadcastVolume VolumeRecord(uint32_t unitMask, uint16_t flags) {
  DeviceBroadcastVolume record;
  record.unitMask = unitMask;
  record.flags = flags;
  return record;
}

// The channel folder of a machine root.
std::filesystem::path DeviceChangeFolder(const MachineRoot& root);
// Creates the channel folder (and the run folder) when missing and checks that it is a real
// folder of this user that nobody else can enter: ERROR_ACCESS_DENIED otherwise. A folder of
// this user with looser permissions is tightened to 0700.
WinError EnsureDeviceChangeFolder(const MachineRoot& root);

// True for a datagram that is a well-formed announcement (magic, a known event, a volume record
// of size 20 and type 2 when one is carried).
bool ValidDeviceChangeMessage(const void* data, size_t length);

struct BroadcastReport {
  uint32_t delivered = 0;     // listeners that got the message
  uint32_t timedOut = 0;      // listeners still not reading when the budget ran out
  uint32_t staleRemoved = 0;  // socket files nobody was bound to, removed
};

// Sends the event (with the volume record when one is given) to every listener of the machine
// root, spending at most timeoutMs in all. Success also when nobody listens; ERROR_ACCESS_DENIED
// when the channel folder is not safely this user's (nothing is sent then).
WinError BroadcastDeviceChange(const MachineRoot& root, uint32_t event, const DeviceBroadcastVolume* volume,
                               uint32_t timeoutMs, BroadcastReport* report = nullptr);
// The same for the current machine root (KELVARA_ROOT).
WinError BroadcastDeviceChange(uint32_t event, const DeviceBroadcastVolume* volume, uint32_t timeoutMs,
                               BroadcastReport* report = nullptr);

}  // namespace kelvara
