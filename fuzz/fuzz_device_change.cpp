// Any bytes as a datagram on a device-change listener's socket, for the check the monitor runs
// on every datagram before it becomes an event. The bytes are copied into a buffer of exactly
// their length, so a read past the datagram is caught. What it accepts is exactly one
// announcement: the magic, an event the broadcaster sends, and either a volume record of size
// 20 and type 2 whose letters are A: to Z:, or no record and nothing in its place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/device_broadcast.h"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  auto datagram = std::make_unique<uint8_t[]>(size ? size : 1);
  std::memcpy(datagram.get(), data, size);
  if (!ValidDeviceChangeMessage(datagram.get(), size)) return 0;
  if (size != sizeof(DeviceChangeMessage)) __builtin_trap();
  DeviceChangeMessage m;
  std::memcpy(&m, datagram.get(), sizeof m);
  if (m.magic != kDeviceChangeMagic || m.hasVolume > 1) __builtin_trap();
  if (m.event != kDeviceNodesChanged && m.event != kDeviceArrival && m.event != kDeviceRemovePending &&
      m.event != kDeviceRemoveComplete)
    __builtin_trap();
  if (m.hasVolume) {
    if (m.volume.size != sizeof(DeviceBroadcastVolume) || m.volume.deviceType != kDeviceTypeVolume ||
        (m.volume.unitMask >> 26) != 0)
      __builtin_trap();
  } else if (m.volume.size != 0 || m.volume.deviceType != 0 || m.volume.unitMask != 0 || m.volume.flags != 0) {
    __builtin_trap();
  }
  return 0;
}
