// Fuzzes the header backup file reader. The input is the 128-byte prefix followed by a pattern
// that is repeated to fill the 1 MiB area; the first input byte decides whether the prefix gets
// the area's real SHA-256 (so that the checks behind the checksum run too) and whether the file
// is cut short. An accepted file must describe a partition that a restore could act on.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "securevol/header_backup.h"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + sizeof(HeaderBackupPrefixDisk)) return 0;
  const uint8_t mode = data[0];
  data += 1, size -= 1;
  static std::vector<uint8_t> file(kHeaderBackupFileBytes);
  memcpy(file.data(), data, sizeof(HeaderBackupPrefixDisk));
  const uint8_t* pattern = data + sizeof(HeaderBackupPrefixDisk);
  size_t patternSize = size - sizeof(HeaderBackupPrefixDisk);
  uint8_t* area = file.data() + sizeof(HeaderBackupPrefixDisk);
  if (patternSize > 4096) patternSize = 4096;
  if (patternSize == 0) {
    memset(area, 0, kHeaderAreaSize);
  } else {
    memcpy(area, pattern, patternSize);
    for (size_t filled = patternSize; filled < kHeaderAreaSize; filled *= 2)
      memcpy(area + filled, area, std::min(filled, kHeaderAreaSize - filled));
  }
  if (mode & 1) {
    unsigned int n = 0;
    EVP_Digest(area, kHeaderAreaSize, file.data() + offsetof(HeaderBackupPrefixDisk, areaSha256), &n, EVP_sha256(), nullptr);
  }
  size_t length = (mode & 2) ? (size_t(mode) * 4099) % kHeaderBackupFileBytes : kHeaderBackupFileBytes;

  HeaderBackup backup;
  if (DecodeHeaderBackup(file.data(), length, &backup) != ERROR_SUCCESS) return 0;
  if (backup.area.size() != kHeaderAreaSize || !IsValidSectorSize(backup.bytesPerSector) ||
      backup.partitionStartByte % backup.bytesPerSector || backup.partitionLengthBytes <= kHeaderAreaSize ||
      backup.partitionLengthBytes > UINT64_MAX - backup.partitionStartByte || strlen(backup.volumeId) != 32)
    abort();
  // What is accepted encodes back to the same bytes.
  std::vector<uint8_t> again = EncodeHeaderBackup(backup);
  if (again.size() != length || memcmp(again.data(), file.data(), length) != 0) abort();
  return 0;
}
