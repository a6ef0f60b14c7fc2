// Fuzz target for the partition-table reader: any bytes a USB stick could carry in its MBR, EBR
// chain and GPT structures. The input describes a sparse disk:
//   byte 0      flags: bit 0 = 4096-byte sectors, bit 1 = a system before Vista (no GPT)
//   bytes 1..4  disk size in sectors (little-endian, taken modulo 2^24, at least 1)
//   bytes 5..8  length of the head (little-endian, at most what follows)
//   the rest    the head lies at the start of the disk, everything after it ends at the disk's
//               last byte (so both GPT copies can be reached); all else reads as zero.
// The reader must never read outside the disk or off a sector boundary, must end, and whatever
// it accepts must be a sane layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/drive_layout.h"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint32_t sector = (data[0] & 1) ? 4096 : 512;
  LayoutReadOptions options;
  options.gptAware = !(data[0] & 2);
  uint32_t sectors = (static_cast<uint32_t>(data[1]) | data[2] << 8 | data[3] << 16 | static_cast<uint32_t>(data[4]) << 24) &
                     0xFFFFFF;
  if (sectors == 0) sectors = 1;
  const uint64_t diskSize = static_cast<uint64_t>(sectors) * sector;
  const uint8_t* payload = data + 9;
  const size_t payloadSize = size - 9;
  const size_t split = std::min<size_t>(payloadSize, data[5] | data[6] << 8 | data[7] << 16 | static_cast<size_t>(data[8]) << 24);
  const size_t headSize = std::min<uint64_t>(split, diskSize);
  const size_t tailSize = std::min<uint64_t>(payloadSize - split, diskSize);
  const uint8_t* head = payload;
  const uint8_t* tail = payload + split;

  LayoutDiskView disk;
  disk.sizeBytes = diskSize;
  disk.bytesPerSector = sector;
  disk.read = [&](uint64_t offset, void* buffer, uint32_t length) -> WinError {
    if (offset % sector || length % sector || offset > diskSize || length > diskSize - offset) abort();
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, length);
    for (uint64_t i = 0; i < length; ++i) {
      uint64_t at = offset + i;
      if (at < headSize) out[i] = head[at];
      if (at >= diskSize - tailSize) out[i] = tail[at - (diskSize - tailSize)];
    }
    return ERROR_SUCCESS;
  };

  DriveLayout layout;
  WinError err = ReadDriveLayout(disk, options, &layout);
  if (err != ERROR_SUCCESS) {
    if (!layout.entries.empty()) abort();  // a refused table yields no entries
    return 0;
  }
  // What is accepted lies inside the disk, in whole sectors, without overlapping partitions.
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const PartitionEntry& e : layout.entries) {
    if (e.startingOffset % sector || e.partitionLength % sector) abort();
    if (e.startingOffset > diskSize || e.partitionLength > diskSize - e.startingOffset) abort();
    if (e.partitionNumber) used.emplace_back(e.startingOffset, e.startingOffset + e.partitionLength);
  }
  std::sort(used.begin(), used.end());
  for (size_t i = 1; i < used.size(); ++i)
    if (used[i].first < used[i - 1].second) abort();
  if (layout.style == kStyleMbr && layout.entries.size() % 4) abort();
  if (layout.entries.size() > 4 + 4 * size_t{options.maxLogicalDrives} && layout.style == kStyleMbr) abort();
  if (layout.style == kStyleGpt && layout.entries.size() > layout.maxPartitionCount) abort();
  return 0;
}
