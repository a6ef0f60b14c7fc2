// The device monitor: what WM_DEVICECHANGE tells a top-level window, for a program of one
// machine root. It gathers three sources on one thread and hands each event to a callback:
//   - announcements of the driver-control library and the binding (device_broadcast.h): arrival,
//     remove-pending and remove-complete of drive letters, with their volume records;
//   - the virtual disks: a disk that becomes present (added, attached) or stops being present
//     (detached, its image removed) is a device-node change (7), which is what a plain top-level
//     window hears when a disk comes or goes (the letters of its volumes are found by the
//     refresh that follows);
//   - real block devices, only where this root lists them (BlockDevicesEnabled, or the loop
//     devices the LoopDevices setting names): a whole disk that joins or leaves the listed set,
//     or a listed disk whose media or table changes (udev "change"), is a device-node change as
//     well. The kernel's netlink events are read through libudev (from udevd when it runs, else
//     straight from the kernel); without them this source is simply absent. Which block devices
//     are listed follows the settings of the current machine root (KELVARA_ROOT). Devices this root
//     does not list (loop devices nobody named, partitions) are ignored, so the loop devices of
//     our own mounts cause no events.
// Start creates the monitor's socket in the channel folder; Stop (or destruction) ends the
// thread promptly and removes the socket.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/device_broadcast.h"
#include "platform/machine_root.h"
#include "platform/win_error.h"

namespace kelvara {

enum class DeviceEventSource { kAnnouncement, kVirtualDisk, kBlockDevice };

struct DeviceChangeEvent {
  uint32_t event = 0;  // kDeviceArrival, kDeviceRemovePending, kDeviceRemoveComplete, kDeviceNodesChanged
  bool hasVolume = false;
  DeviceBroadcastVolume volume;  // valid when hasVolume
  DeviceEventSource source = DeviceEventSource::kAnnouncement;
  std::string detail;  // "disk3" for a virtual disk, the kernel name for a block device
};

class DeviceMonitor {
 public:
  using Callback = std::function<void(const DeviceChangeEvent&)>;

  explicit DeviceMonitor(MachineRoot root);
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Opens every source and starts the thread; the callback runs on that thread. Announcements
  // are heard from the moment Start returns. ERROR_ALREADY_EXISTS when already started;
  // ERROR_ACCESS_DENIED when the channel folder is not safely this user's. The virtual-disk and
  // block-device sources are best effort: a root where they cannot be watched still monitors
  // announcements.
  WinError Start(Callback callback);
  // Ends the thread (within milliseconds) and removes the socket; the callback is not called
  // after Stop returns. Must not be called from the callback.
  void Stop();
  bool Running() const;

  // The sources that were opened by Start.
  bool WatchesVirtualDisks() const;
  bool WatchesBlockDevices() const;
  // The monitor's socket file.
  std::string SocketPath() const;

 private:
  struct State;
  void Run(State* state);
  MachineRoot root_;
  std::unique_ptr<State> state_;
};

}  // namespace kelvara
