#include "securevol/blowfish.h"

#include <cstring>

#include "securevol/blowfish_pi.h"
#include "securevol/secure_memory.h"

namespace kelvara {

namespace {

inline uint32_t F(const BlowfishKey& k, uint32_t x) {
  return ((k.s[0][x >> 24] + k.s[1][(x >> 16) & 0xFF]) ^ k.s[2][(x >> 8) & 0xFF]) + k.s[3][x & 0xFF];
}

inline uint32_t LoadLe(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLe(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

}  // namespace

void BlowfishEncryptHalves(const BlowfishKey& k, uint32_t* left, uint32_t* right) {
  uint32_t l = *left, r = *right;
  for (int i = 0; i < 16; i += 2) {
    l ^= k.p[i];
    r ^= F(k, l);
    r ^= k.p[i + 1];
    l ^= F(k, r);
  }
  l ^= k.p[16];
  r ^= k.p[17];
  *left = r;
  *right = l;
}

void BlowfishDecryptHalves(const BlowfishKey& k, uint32_t* left, uint32_t* right) {
  uint32_t l = *left, r = *right;
  for (int i = 17; i > 1; i -= 2) {
    l ^= k.p[i];
    r ^= F(k, l);
    r ^= k.p[i - 1];
    l ^= F(k, r);
  }
  l ^= k.p[1];
  r ^= k.p[0];
  *left = r;
  *right = l;
}

bool BlowfishSetKey(const uint8_t* key, size_t keyLength, BlowfishKey* out) {
  if (!key || keyLength == 0 || keyLength > 56) return false;
  memcpy(out->p, blowfish_init::kPiWords, sizeof out->p);
  memcpy(out->s, blowfish_init::kPiWords + 18, sizeof out->s);
  size_t j = 0;
  for (int i = 0; i < 18; ++i) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      word = (word << 8) | key[j];
      j = (j + 1) % keyLength;
    }
    out->p[i] ^= word;
  }
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    BlowfishEncryptHalves(*out, &l, &r);
    out->p[i] = l;
    out->p[i + 1] = r;
  }
  for (int box = 0; box < 4; ++box)
    for (int i = 0; i < 256; i += 2) {
      BlowfishEncryptHalves(*out, &l, &r);
      out->s[box][i] = l;
      out->s[box][i + 1] = r;
    }
  return true;
}

void BlowfishEncryptBlocksLe(const BlowfishKey& key, uint8_t* data, size_t blockCount) {
  // Four independent blocks per step keep the S-box look-ups of one block from waiting on
  // those of the block before.
  size_t i = 0;
  for (; i + 4 <= blockCount; i += 4) {
    uint8_t* p = data + 8 * i;
    uint32_t l0 = LoadLe(p), r0 = LoadLe(p + 4), l1 = LoadLe(p + 8), r1 = LoadLe(p + 12);
    uint32_t l2 = LoadLe(p + 16), r2 = LoadLe(p + 20), l3 = LoadLe(p + 24), r3 = LoadLe(p + 28);
    for (int k = 0; k < 16; k += 2) {
      l0 ^= key.p[k], l1 ^= key.p[k], l2 ^= key.p[k], l3 ^= key.p[k];
      r0 ^= F(key, l0) ^ key.p[k + 1], r1 ^= F(key, l1) ^ key.p[k + 1];
      r2 ^= F(key, l2) ^ key.p[k + 1], r3 ^= F(key, l3) ^ key.p[k + 1];
      l0 ^= F(key, r0), l1 ^= F(key, r1), l2 ^= F(key, r2), l3 ^= F(key, r3);
    }
    StoreLe(p, r0 ^ key.p[17]), StoreLe(p + 4, l0 ^ key.p[16]);
    StoreLe(p + 8, r1 ^ key.p[17]), StoreLe(p + 12, l1 ^ key.p[16]);
    StoreLe(p + 16, r2 ^ key.p[17]), StoreLe(p + 20, l2 ^ key.p[16]);
    StoreLe(p + 24, r3 ^ key.p[17]), StoreLe(p + 28, l3 ^ key.p[16]);
  }
  for (; i < blockCount; ++i) {
    uint8_t* p = data + 8 * i;
    uint32_t l = LoadLe(p), r = LoadLe(p + 4);
    BlowfishEncryptHalves(key, &l, &r);
    StoreLe(p, l), StoreLe(p + 4, r);
  }
}

void BlowfishDecryptBlocksLe(const BlowfishKey& key, uint8_t* data, size_t blockCount) {
  size_t i = 0;
  for (; i + 4 <= blockCount; i += 4) {
    uint8_t* p = data + 8 * i;
    uint32_t l0 = LoadLe(p), r0 = LoadLe(p + 4), l1 = LoadLe(p + 8), r1 = LoadLe(p + 12);
    uint32_t l2 = LoadLe(p + 16), r2 = LoadLe(p + 20), l3 = LoadLe(p + 24), r3 = LoadLe(p + 28);
    for (int k = 17; k > 1; k -= 2) {
      l0 ^= key.p[k], l1 ^= key.p[k], l2 ^= key.p[k], l3 ^= key.p[k];
      r0 ^= F(key, l0) ^ key.p[k - 1], r1 ^= F(key, l1) ^ key.p[k - 1];
      r2 ^= F(key, l2) ^ key.p[k - 1], r3 ^= F(key, l3) ^ key.p[k - 1];
      l0 ^= F(key, r0), l1 ^= F(key, r1), l2 ^= F(key, r2), l3 ^= F(key, r3);
    }
    StoreLe(p, r0 ^ key.p[0]), StoreLe(p + 4, l0 ^ key.p[1]);
    StoreLe(p + 8, r1 ^ key.p[0]), StoreLe(p + 12, l1 ^ key.p[1]);
    StoreLe(p + 16, r2 ^ key.p[0]), StoreLe(p + 20, l2 ^ key.p[1]);
    StoreLe(p + 24, r3 ^ key.p[0]), StoreLe(p + 28, l3 ^ key.p[1]);
  }
  for (; i < blockCount; ++i) {
    uint8_t* p = data + 8 * i;
    uint32_t l = LoadLe(p), r = LoadLe(p + 4);
    BlowfishDecryptHalves(key, &l, &r);
    StoreLe(p, l), StoreLe(p + 4, r);
  }
}

}  // namespace kelvara
