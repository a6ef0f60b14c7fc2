// Fuzzes what a header reader takes from a disk: sector 1 (header) and sector 4 (alias) as
// found, passed through the header codec and the decoders, with the partition geometry taken
// from the input too. A crafted header must never be accepted with a data area outside its
// partition.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/installation_settings.h"
#include "securevol/header_codec.h"
#include "securevol/secure_header.h"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto codec = HeaderCodec::Create(installation::defaults::kHeaderKeyTable);
  if (size < 24) return 0;
  // 24 bytes of geometry: partition start, partition length, disk size (each u64).
  uint64_t start, length, diskSize;
  memcpy(&start, data, 8), memcpy(&length, data + 8, 8), memcpy(&diskSize, data + 16, 8);
  data += 24, size -= 24;
  const uint32_t sector = (size >= 4096) ? 4096 : 512;
  uint8_t buffer[2][4096] = {};
  for (int i = 0; i < 2; ++i) {
    size_t n = size > sector ? sector : size;
    memcpy(buffer[i], data, n);
    data += n, size -= n;
    // Half of the inputs are taken as ciphertext (as read from disk), half as plaintext.
    if (start & 1) codec->Decrypt(buffer[i], sector);
  }
  SecureVolumeLocation where;
  where.partitionStyle = kStyleMbr;
  where.mbrType = 0x12;
  where.partitionStartByte = start & ~uint64_t(sector - 1);
  where.partitionLengthBytes = length;
  DiskGeometry disk{diskSize, sector};
  SecureHeaderInfo info;
  if (DecodeSecureHeader(buffer[0], sector, where, disk, &info) == ERROR_SUCCESS) {
    uint64_t end = length ? where.partitionStartByte + length : diskSize;
    if (info.dataStartByte != where.partitionStartByte + kHeaderAreaSize || info.dataLengthBytes == 0 ||
        info.dataStartByte + info.dataLengthBytes > end || end > diskSize || info.bytesPerSector != sector)
      abort();
  }
  char alias[257];
  if (DecodeAliasBlock(buffer[1], sector, alias) && strlen(alias) > kMaxAliasBytes) abort();
  return 0;
}
