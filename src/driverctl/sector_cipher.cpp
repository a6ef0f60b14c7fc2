#include "driverctl/sector_cipher.h"

#include <cstring>
#include <new>

namespace kelvara {

namespace {

inline void XorInto(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint32_t blockSize) {
  uint64_t x0, x1, y0, y1;
  memcpy(&x0, a, 8), memcpy(&y0, b, 8);
  x0 ^= y0;
  memcpy(dst, &x0, 8);
  if (blockSize == 16) {
    memcpy(&x1, a + 8, 8), memcpy(&y1, b + 8, 8);
    x1 ^= y1;
    memcpy(dst + 8, &x1, 8);
  }
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

}  // namespace

std::unique_ptr<SectorCipher> SectorCipher::Create(uint8_t cipherId, const uint8_t key[32], uint8_t chaining,
                                                   uint8_t ratio, const std::array<uint8_t, 16>& ivBase) {
  std::unique_ptr<SectorCipher> c(new (std::nothrow) SectorCipher);
  if (!c || !key) return nullptr;
  c->cipher_ = cipherId;
  c->ratio_ = ratio;
  c->chaining_ = (ratio != 0 || chaining) ? 1 : 0;
  memcpy(c->ivBase_, ivBase.data(), 16);
  switch (cipherId) {
    case 1:
      c->blockSize_ = 16;
      AriaSetEncryptKey(key, 256, &c->ariaEncrypt_);
      AriaSetDecryptKey(key, 256, &c->ariaDecrypt_);
      break;
    case 2:
    case 4:
      c->blockSize_ = 16;
      if (!c->aesEncrypt_.Init(key, true, Aes256::kEcb) || !c->aesDecrypt_.Init(key, false, Aes256::kEcb) ||
          !c->aesCbcDecrypt_.Init(key, false, Aes256::kCbc))
        return nullptr;
      break;
    case 3:
      c->blockSize_ = 8;
      BlowfishSetKey(key, 32, &c->blowfish_);
      break;
    default:
      return nullptr;
  }
  return c;
}

SectorCipher::~SectorCipher() {
  SecureWipe(&ariaEncrypt_, sizeof ariaEncrypt_);
  SecureWipe(&ariaDecrypt_, sizeof ariaDecrypt_);
  SecureWipe(&blowfish_, sizeof blowfish_);
  SecureWipe(gather_, sizeof gather_);
  SecureWipe(ivs_, sizeof ivs_);
}

void SectorCipher::RatioPattern(uint32_t sectorSize, uint32_t* passed, uint32_t* period) const {
  uint32_t blocks = sectorSize / blockSize_;
  switch (ratio_) {
    case 1: *passed = 3, *period = 4; break;
    case 2: *passed = 1, *period = 2; break;
    case 3: *passed = 1, *period = 4; break;
    case 4: *passed = cipher_ == 3 ? 2 : 1, *period = blocks; break;
    default: *passed = *period = blocks; break;
  }
}

size_t SectorCipher::GroupSize() const {
  // AES: large groups amortise each libcrypto call; ARIA's sliced path takes 16 at a time.
  return (cipher_ == 2 || cipher_ == 4) ? kMaxGroup : 16;
}

void SectorCipher::MakeIv(uint32_t sector, uint8_t* iv) const {
  memcpy(iv, ivBase_, blockSize_);
  // 16-byte blocks: the last 32-bit word is the sector number; Blowfish: the first.
  StoreLe32(blockSize_ == 16 ? iv + 12 : iv, sector);
}

void SectorCipher::EncryptBlocks(uint8_t* data, size_t count) {
  switch (cipher_) {
    case 1: AriaCryptBlocks(ariaEncrypt_, data, count); break;
    case 3: BlowfishEncryptBlocksLe(blowfish_, data, count); break;
    default: aesEncrypt_.Process(data, data, count * 16); break;
  }
}

void SectorCipher::DecryptBlocks(uint8_t* data, size_t count) {
  switch (cipher_) {
    case 1: AriaCryptBlocks(ariaDecrypt_, data, count); break;
    case 3: BlowfishDecryptBlocksLe(blowfish_, data, count); break;
    default: aesDecrypt_.Process(data, data, count * 16); break;
  }
}

bool SectorCipher::Encrypt(uint8_t* data, size_t length, uint32_t sectorSize, uint32_t firstSector) {
  if (!data || sectorSize == 0 || sectorSize % blockSize_ || length % sectorSize) return false;
  const uint32_t bs = blockSize_;
  if (!chaining_) {
    EncryptBlocks(data, length / bs);
    return true;
  }
  uint32_t passed, period;
  RatioPattern(sectorSize, &passed, &period);
  const size_t sectors = length / sectorSize, blocks = sectorSize / bs, group = GroupSize();
  for (size_t g = 0; g < sectors; g += group) {
    size_t n = sectors - g < group ? sectors - g : group;
    uint8_t* base = data + g * sectorSize;
    for (size_t s = 0; s < n; ++s) MakeIv(static_cast<uint32_t>(firstSector + g + s), ivs_ + s * bs);
    for (size_t b = 0; b < blocks; ++b) {
      for (size_t s = 0; s < n; ++s) {
        uint8_t* block = base + s * sectorSize + b * bs;
        XorInto(gather_ + s * bs, block, b == 0 ? ivs_ + s * bs : block - bs, bs);
      }
      if (b % period < passed) EncryptBlocks(gather_, n);
      for (size_t s = 0; s < n; ++s) memcpy(base + s * sectorSize + b * bs, gather_ + s * bs, bs);
    }
  }
  SecureWipe(gather_, group * bs);
  return true;
}

bool SectorCipher::Decrypt(uint8_t* data, size_t length, uint32_t sectorSize, uint32_t firstSector) {
  if (!data || sectorSize == 0 || sectorSize % blockSize_ || length % sectorSize) return false;
  const uint32_t bs = blockSize_;
  if (!chaining_) {
    DecryptBlocks(data, length / bs);
    return true;
  }
  uint32_t passed, period;
  RatioPattern(sectorSize, &passed, &period);
  const size_t sectors = length / sectorSize, blocks = sectorSize / bs;
  if ((cipher_ == 2 || cipher_ == 4) && passed == period) {
    // Every block passes: each sector is plain CBC under its own IV.
    uint8_t iv[16];
    for (size_t s = 0; s < sectors; ++s) {
      MakeIv(static_cast<uint32_t>(firstSector + s), iv);
      aesCbcDecrypt_.Process(data + s * sectorSize, data + s * sectorSize, sectorSize, iv);
    }
    return true;
  }
  const size_t group = GroupSize();
  for (size_t g = 0; g < sectors; g += group) {
    size_t n = sectors - g < group ? sectors - g : group;
    uint8_t* base = data + g * sectorSize;
    for (size_t s = 0; s < n; ++s) MakeIv(static_cast<uint32_t>(firstSector + g + s), ivs_ + s * bs);
    // Backwards, so that the block before is still ciphertext when it is needed.
    for (size_t b = blocks; b-- > 0;) {
      for (size_t s = 0; s < n; ++s) memcpy(gather_ + s * bs, base + s * sectorSize + b * bs, bs);
      if (b % period < passed) DecryptBlocks(gather_, n);
      for (size_t s = 0; s < n; ++s) {
        uint8_t* block = base + s * sectorSize + b * bs;
        XorInto(block, gather_ + s * bs, b == 0 ? ivs_ + s * bs : block - bs, bs);
      }
    }
  }
  SecureWipe(gather_, group * bs);
  return true;
}

}  // namespace kelvara
