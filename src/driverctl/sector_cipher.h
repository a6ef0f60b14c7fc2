// The sector cipher of a secure volume's data area: every sector is its own CBC-style chain,
// started from an IV made of the installation's IV base and the sector's absolute number on the
// physical disk. With an encryption ratio other than 100 %, only the first N blocks of every
// period of P blocks pass the cipher; the others are only XOR-chained. The formatter and the
// driver both use exactly this class, so it defines the on-disk encryption.
//
// Because sectors are independent chains, the implementation runs up to 64 sectors side by
// side (block b of each), which lets ARIA's 16- and 32-way byte-sliced paths and the AES
// instructions work on independent data instead of waiting on one chain. AES takes the path
// that AesCurrentPath() names (securevol/aes_kernels.h) on every call.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "securevol/aes_kernels.h"
#include "securevol/aria.h"
#include "securevol/blowfish.h"
#include "securevol/crypto_primitives.h"
#include "securevol/secure_memory.h"

namespace kelvara {

class SectorCipher : public LockedObject {
 public:
  // The sector number under which the key check sector is stored.
  static constexpr uint32_t kKeyCheckSectorNumber = 0xEFFFFFFF;

  // cipherId 1 ARIA-256, 2 and 4 AES-256, 3 Blowfish (32-byte key). chaining is forced to 1
  // when the ratio is not 0; ratios above 4 behave like 0. nullptr for another cipher or when
  // memory or libcrypto fail.
  static std::unique_ptr<SectorCipher> Create(uint8_t cipherId, const uint8_t key[32], uint8_t chaining,
                                              uint8_t ratio, const std::array<uint8_t, 16>& ivBase);
  ~SectorCipher();

  // A buffer of whole sectors that starts at sector number firstSector (later sectors count
  // up from it, modulo 2^32). False when the length or sector size does not fit the cipher.
  // Not reentrant: one caller at a time per object.
  bool Encrypt(uint8_t* data, size_t length, uint32_t sectorSize, uint32_t firstSector);
  bool Decrypt(uint8_t* data, size_t length, uint32_t sectorSize, uint32_t firstSector);

  uint32_t BlockSize() const { return blockSize_; }
  uint8_t Cipher() const { return cipher_; }
  uint8_t Chaining() const { return chaining_; }
  uint8_t Ratio() const { return ratio_; }
  // Blocks per period and how many of them pass the cipher, for a sector of this size.
  void RatioPattern(uint32_t sectorSize, uint32_t* passed, uint32_t* period) const;

 private:
  static constexpr size_t kMaxGroup = 64;
  SectorCipher() = default;
  AesPath AesPathNow() const;
  void EncryptBlocks(uint8_t* data, size_t count);
  void DecryptBlocks(uint8_t* data, size_t count);
  void MakeIv(uint32_t sector, uint8_t* iv) const;
  size_t GroupSize() const;

  uint8_t cipher_ = 0;
  uint8_t chaining_ = 1;
  uint8_t ratio_ = 0;
  uint32_t blockSize_ = 16;
  uint8_t ivBase_[16] = {};
  AriaRoundKeys ariaEncrypt_;
  AriaRoundKeys ariaDecrypt_;
  BlowfishKey blowfish_;
  Aes256 aesEncrypt_;
  Aes256 aesDecrypt_;
  Aes256 aesCbcDecrypt_;
  bool aesNi_ = false;  // aesRoundKeys_ is expanded: the AES-NI path can run
  bool aesVaes_ = false;  // aesDecryptRoundKeys_ as well: the VAES path can run
  alignas(16) uint8_t aesRoundKeys_[15][16] = {};
  alignas(16) uint8_t aesDecryptRoundKeys_[15][16] = {};
  alignas(64) uint8_t gather_[kMaxGroup * 16];
  alignas(64) uint8_t ivs_[kMaxGroup * 16];
  alignas(64) uint8_t scratch_[65536];  // one sector of ciphertext while it is decrypted
};

}  // namespace kelvara
