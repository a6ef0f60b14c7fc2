// Any bytes as a virtual disk's description (disk<N>.json beside its image), for the one decoder
// that VirtualDisks::Load reads it with. Whatever it accepts must be a disk this platform can
// serve: a sector size of 512 or 4096 bytes and a bus type it knows; whatever it refuses must
// say why.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/virtual_disk.h"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64u << 10)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  VirtualDiskSpec spec;
  std::string why;
  WinError err = ParseVirtualDiskSpec(text, &spec, &why);
  if (err == ERROR_SUCCESS) {
    if (spec.bytesPerSector != 512 && spec.bytesPerSector != 4096) __builtin_trap();
    uint32_t bus = 0;
    if (!ParseBusType(BusTypeKeyword(spec.busType), &bus) || bus != spec.busType) __builtin_trap();
    if (spec.sizeBytes != 0) __builtin_trap();  // the image's length gives the size, not the text
  } else if (err != ERROR_INVALID_DATA || why.empty()) {
    __builtin_trap();
  }
  return 0;
}
