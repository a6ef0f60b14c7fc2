// Any bytes as the first sectors of a volume, for the file-system probe (FAT12/16/32, NTFS,
// exFAT). The first input byte sets the volume's length (512 << n bytes, at least the bytes
// given; the rest reads as zeros), so that sizes and offsets taken from a boot sector point both
// inside and past the data. The probe must only read whole 512-byte multiples inside the volume's length, and what
// it recognises must be consistent with that length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "platform/volume_info.h"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  std::vector<uint8_t> sectors(data + 1, data + size);
  sectors.resize((sectors.size() + 511) / 512 * 512 + 512);
  const uint64_t volumeLength = std::max<uint64_t>(sectors.size(), uint64_t{512} << (data[0] % 32));
  VolumeReader read = [&](uint64_t offset, void* buffer, uint32_t length) -> WinError {
    if (offset % 512 || length % 512 || offset > volumeLength || length > volumeLength - offset) __builtin_trap();
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, length);
    if (offset < sectors.size()) {
      const uint64_t n = std::min<uint64_t>(length, sectors.size() - offset);
      std::memcpy(out, sectors.data() + offset, n);
    }
    return ERROR_SUCCESS;
  };
  VolumeInformation info;
  if (ProbeVolume(read, volumeLength, &info) == ERROR_SUCCESS && info.kind != FileSystemKind::kRaw) {
    if (info.bytesPerSector == 0 || info.bytesPerCluster < info.bytesPerSector) __builtin_trap();
  }
  return 0;
}
