// Blowfish (Schneier): 64-bit blocks, 16 rounds, the standard key schedule (key bytes used
// cyclically). The cipher works on two 32-bit halves; how the halves are read from a block is
// the caller's choice: the volume format reads them little-endian (bytes 0 to 3 are the left
// half), the published test vectors big-endian.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kelvara {

struct BlowfishKey {
  uint32_t p[18];
  uint32_t s[4][256];
};

// keyLength 1 to 56 bytes; false otherwise.
bool BlowfishSetKey(const uint8_t* key, size_t keyLength, BlowfishKey* out);
void BlowfishEncryptHalves(const BlowfishKey& key, uint32_t* left, uint32_t* right);
void BlowfishDecryptHalves(const BlowfishKey& key, uint32_t* left, uint32_t* right);

// ECB in place over 8-byte blocks with little-endian halves (the volume format's byte order).
void BlowfishEncryptBlocksLe(const BlowfishKey& key, uint8_t* data, size_t blockCount);
void BlowfishDecryptBlocksLe(const BlowfishKey& key, uint8_t* data, size_t blockCount);

}  // namespace kelvara
