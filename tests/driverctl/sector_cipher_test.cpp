// The sector cipher against a literal rendering of the chain definition (block counter i and
// pass counter j per period) built on libcrypto's block ciphers, for every cipher, ratio and
// chaining flag, across group boundaries and the wrap of the sector number.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "driverctl/sector_cipher.h"
#include "securevol/aes_kernels.h"
#include "securevol/aria.h"
#include "securevol/blowfish.h"

namespace kelvara {
namespace {

// Encrypts seeded random data with SectorCipher, compares it with a block-at-a-time reference,
// then decrypts it and expects the plaintext back. Further tests use published vectors,
// libcrypto's CBC mode and properties visible in the output itself. The chosen ARIA or AES path is
// state outside the cipher objects, so tests that switch it first save the current path and put it
// back at the end. The generator's sequence is fixed by its seed, so a failing case can be
// repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The sector number overwrites four of these bytes: 12 to 15 for 16-byte blocks, 0 to 3 for
// Blowfish, which uses just the first eight. All sixteen values differ, so bytes taken from a
// wrong position show up.
const std::array<uint8_t, 16> kIvBase = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                         0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// One block through an independent implementation: libcrypto for ARIA and AES; Blowfish is our
// own (checked against libcrypto in the securevol tests).
class ReferenceBlock {
 public:
  // Cipher 3 is Blowfish and leaves ctx_ null, 1 is ARIA, and other values fall to AES-256, so 2
  // and 4 share one reference. The key must hold 32 bytes.
  ReferenceBlock(uint8_t cipher, const uint8_t* key) : cipher_(cipher) {
    if (cipher == 3) {
      BlowfishSetKey(key, 32, &bf_);
      return;
    }
    ctx_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx_, cipher == 1 ? EVP_aria_256_ecb() : EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~ReferenceBlock() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  }
  size_t Size() const { return cipher_ == 3 ? 8 : 16; }
  void Encrypt(uint8_t* b) {
    if (cipher_ == 3) {
      BlowfishEncryptBlocksLe(bf_, b, 1);
      return;
    }
    int n;
    // ECB carries nothing from one call to the next, so a single context can serve the whole
    // buffer; the chaining is done by the caller. Input and output may be the same block.
    EVP_EncryptUpdate(ctx_, b, &n, b, 16);
  }

 private:
  uint8_t cipher_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  BlowfishKey bf_;
};

// Works on its own copy of the data and returns it. The length must be a multiple of the block
// size, or the last block would run past the end of the vector.
std::vector<uint8_t> ReferenceEncrypt(uint8_t cipher, const uint8_t* key, uint8_t chaining, uint8_t ratio,
                                      std::vector<uint8_t> data, uint32_t sectorSize, uint32_t firstSector) {
  ReferenceBlock e(cipher, key);
  const size_t bs = e.Size(), blocksPerSector = sectorSize / bs;
  // A nonzero ratio turns chaining on whatever the flag says. Without chaining, the IV and the
  // sector number have no effect on the result.
  if (ratio != 0) chaining = 1;
  if (!chaining) {
    for (size_t o = 0; o < data.size(); o += bs) e.Encrypt(&data[o]);
    return data;
  }
  // Of every p blocks the first n are encrypted and the rest are only XORed. Ratio 4 encrypts the
  // first 16 bytes of a sector: one block of 32 in a 512-byte AES sector, two of 64 with Blowfish.
  // Ratio 0 and unlisted values such as 7 encrypt every block.
  size_t n = 0, p = 0;
  switch (ratio) {
    case 1: n = 3, p = 4; break;
    case 2: n = 1, p = 2; break;
    case 3: n = 1, p = 4; break;
    case 4: n = cipher == 3 ? 2 : 1, p = blocksPerSector; break;
    default: n = p = blocksPerSector; break;
  }
  uint32_t sector = firstSector;
  // The counters are not reset at a sector start. They are zero there anyway, because p divides
  // the blocks per sector at the sizes used here.
  size_t i = 0, j = 0;
  std::vector<uint8_t> prev(bs);
  for (size_t o = 0; o < data.size(); o += bs) {
    if (o % sectorSize == 0) {
      // Unsigned arithmetic wraps the number, so the sector after 0xFFFFFFFF is 0.
      if (o) ++sector;
      std::copy(kIvBase.begin(), kIvBase.begin() + bs, prev.begin());
      size_t at = bs == 16 ? 12 : 0;
      // Lowest byte first: sector 0xFFFFFFF0 is stored as F0 FF FF FF.
      for (int k = 0; k < 4; ++k) prev[at + k] = static_cast<uint8_t>(sector >> (8 * k));
    }
    for (size_t k = 0; k < bs; ++k) data[o + k] ^= prev[k];
    // The XOR has already been applied, so a block past the first n still depends on its
    // predecessor. With ratio 1, blocks 0 to 2 are encrypted, block 3 is XORed only, then i
    // reaches 4 and both counters restart.
    if (j < n) e.Encrypt(&data[o]), ++j;
    if (++i == p) i = j = 0;
    // The chain continues from the output block, encrypted or not.
    std::copy(data.begin() + o, data.begin() + o + bs, prev.begin());
  }
  return data;
}

TEST(SectorCipherTest, MatchesTheChainDefinition) {
  auto key = RandomBytes(32, 1);
  for (uint8_t cipher : {1, 2, 3, 4}) {
    for (uint32_t sectorSize : {512u, 4096u}) {
      for (uint8_t ratio : {0, 1, 2, 3, 4, 7}) {
        for (uint8_t chaining : {0, 1}) {
          SCOPED_TRACE(::testing::Message() << "cipher " << int(cipher) << " sector " << sectorSize << " ratio "
                                            << int(ratio) << " chaining " << int(chaining));
          // 70 sectors: more than one group of 64 (AES) and of 16 (ARIA, Blowfish), numbers
          // running across 2^32.
          auto plain = RandomBytes(70 * sectorSize, 2 + ratio);
          // The first 16 sectors run up to 0xFFFFFFFF and the 17th is number 0. The wrap therefore
          // falls between two groups of 16 but inside a group of 64.
          const uint32_t first = 0xFFFFFFF0u;
          auto expected = ReferenceEncrypt(cipher, key.data(), chaining, ratio, plain, sectorSize, first);
          auto c = SectorCipher::Create(cipher, key.data(), chaining, ratio, kIvBase);
          ASSERT_NE(c, nullptr);
          auto data = plain;
          ASSERT_TRUE(c->Encrypt(data.data(), data.size(), sectorSize, first));
          ASSERT_EQ(data, expected);
          ASSERT_TRUE(c->Decrypt(data.data(), data.size(), sectorSize, first));
          ASSERT_EQ(data, plain);
        }
      }
    }
  }
  // Numbers on either side of the valid range 1 to 4 yield null instead of a cipher.
  EXPECT_EQ(SectorCipher::Create(5, key.data(), 1, 0, kIvBase), nullptr);
  EXPECT_EQ(SectorCipher::Create(0, key.data(), 1, 0, kIvBase), nullptr);
}

// Every ARIA path at every sector count from 1 to 64, both sector sizes, full and half ratio:
// against the chain definition on libcrypto's ARIA and against the byte-wise path.
TEST(SectorCipherTest, EveryAriaPathAtEverySectorCount) {
  auto key = RandomBytes(32, 11);
  const AriaPath before = AriaCurrentPath();
  for (uint32_t sectorSize : {512u, 4096u}) {
    for (uint8_t ratio : {0, 2}) {
      auto c = SectorCipher::Create(1, key.data(), 1, ratio, kIvBase);
      ASSERT_NE(c, nullptr);
      for (size_t sectors = 1; sectors <= 64; ++sectors) {
        auto plain = RandomBytes(sectors * sectorSize, static_cast<unsigned>(sectors));
        // The wrap comes after 32 sectors, so counts from 33 to 64 cross it and smaller ones do
        // not.
        const uint32_t first = 0xFFFFFFE0u;
        auto expected = ReferenceEncrypt(1, key.data(), 1, ratio, plain, sectorSize, first);
        // The same cipher object runs under each path in turn, so what it holds must suit them
        // all.
        AriaUsePath(AriaPath::kBytewise);
        auto bytewise = plain;
        ASSERT_TRUE(c->Encrypt(bytewise.data(), bytewise.size(), sectorSize, first));
        ASSERT_EQ(bytewise, expected) << "byte-wise path, " << sectors << " sectors of " << sectorSize;
        for (AriaPath path : {AriaPath::kAesNi, AriaPath::kVaes, AriaPath::kGfni}) {
          if (!AriaPathAvailable(path)) continue;
          SCOPED_TRACE(::testing::Message() << "path " << int(path) << " sector " << sectorSize << " ratio "
                                            << int(ratio) << " sectors " << sectors);
          AriaUsePath(path);
          auto data = plain;
          ASSERT_TRUE(c->Encrypt(data.data(), data.size(), sectorSize, first));
          // The byte-wise result has already matched the reference, so equality here ties this
          // path to the chain definition too.
          ASSERT_EQ(data, bytewise);
          ASSERT_TRUE(c->Decrypt(data.data(), data.size(), sectorSize, first));
          ASSERT_EQ(data, plain);
        }
      }
    }
  }
  AriaUsePath(before);
}

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  // Takes two digits at a time; a single digit left at the end is dropped.
  for (const char* p = text; p[0] && p[1]; p += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  return out;
}

// Every AES path on the published AES-256 vectors: FIPS 197 appendix C.3 (one block, no chaining)
// and SP 800-38A F.2.5/F.2.6 (CBC, four blocks). Their IV 00 01 ... 0F is the IV base 00 ... 0B
// with the sector number 0x0F0E0D0C in its last word, so one 64-byte sector is exactly that CBC.
TEST(SectorCipherTest, EveryAesPathOnThePublishedVectors) {
  const AesPath before = AesCurrentPath();
  std::array<uint8_t, 16> counting;
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i);
  const auto fipsKey = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto fipsPlain = Hex("00112233445566778899aabbccddeeff"), fipsCipher = Hex("8ea2b7ca516745bfeafc49904b496089");
  const auto spKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto spPlain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const auto spCipher = Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  for (AesPath path : {AesPath::kLibcrypto, AesPath::kAesNi, AesPath::kVaes}) {
    if (!AesPathAvailable(path)) continue;
    SCOPED_TRACE(::testing::Message() << "AES path " << int(path));
    AesUsePath(path);
    // Makes sure the switch took effect; otherwise another path could pass the vectors in this
    // one's name.
    ASSERT_EQ(AesCurrentPath(), path);
    auto ecb = SectorCipher::Create(4, fipsKey.data(), 0, 0, counting);
    ASSERT_NE(ecb, nullptr);
    auto block = fipsPlain;
    // A sector size of 16 makes the single block a whole sector.
    ASSERT_TRUE(ecb->Encrypt(block.data(), 16, 16, 0));
    EXPECT_EQ(block, fipsCipher);
    ASSERT_TRUE(ecb->Decrypt(block.data(), 16, 16, 0));
    EXPECT_EQ(block, fipsPlain);
    auto cbc = SectorCipher::Create(4, spKey.data(), 1, 0, counting);
    ASSERT_NE(cbc, nullptr);
    auto sector = spPlain;
    // Stored lowest byte first, this number is 0C 0D 0E 0F, the very bytes it replaces in the
    // counting IV base.
    ASSERT_TRUE(cbc->Encrypt(sector.data(), 64, 64, 0x0F0E0D0Cu));
    EXPECT_EQ(sector, spCipher);
    ASSERT_TRUE(cbc->Decrypt(sector.data(), 64, 64, 0x0F0E0D0Cu));
    EXPECT_EQ(sector, spPlain);
  }
  AesUsePath(before);
}

// Every AES path at every sector count from 1 to 64, both sector sizes, every ratio (and no
// chaining): against the chain definition on libcrypto's AES, against the AES-NI path and the
// libcrypto path, and each path's decryption of the others' output.
TEST(SectorCipherTest, EveryAesPathAtEverySectorCount) {
  auto key = RandomBytes(32, 12);
  const AesPath before = AesCurrentPath();
  // Chaining off is paired with ratio 0 alone, since any other ratio would turn it on again.
  const std::pair<uint8_t, uint8_t> settings[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {0, 0}};  // ratio, chaining
  for (uint32_t sectorSize : {512u, 4096u}) {
    for (auto [ratio, chaining] : settings) {
      auto c = SectorCipher::Create(4, key.data(), chaining, ratio, kIvBase);
      ASSERT_NE(c, nullptr);
      const uint32_t first = 0xFFFFFFE0u;
      // Sectors are independent chains: n sectors encrypt to the first n of 64.
      const auto plainAll = RandomBytes(64 * sectorSize, sectorSize + ratio + 16 * chaining);
      // The slow reference runs once per setting, and every sector count below takes a prefix of
      // its result.
      const auto expectedAll = ReferenceEncrypt(4, key.data(), chaining, ratio, plainAll, sectorSize, first);
      for (size_t sectors = 1; sectors <= 64; ++sectors) {
        const size_t length = sectors * sectorSize;
        const std::vector<uint8_t> plain(plainAll.begin(), plainAll.begin() + length);
        const std::vector<uint8_t> expected(expectedAll.begin(), expectedAll.begin() + length);
        std::vector<std::vector<uint8_t>> outputs;
        for (AesPath path : {AesPath::kLibcrypto, AesPath::kAesNi, AesPath::kVaes}) {
          if (!AesPathAvailable(path)) continue;
          SCOPED_TRACE(::testing::Message() << "AES path " << int(path) << " sector " << sectorSize << " ratio "
                                            << int(ratio) << " chaining " << int(chaining) << " sectors " << sectors);
          AesUsePath(path);
          auto data = plain;
          ASSERT_TRUE(c->Encrypt(data.data(), length, sectorSize, first));
          ASSERT_EQ(data, expected);
          for (const auto& other : outputs) ASSERT_EQ(data, other) << "differs from an earlier path";
          // Stored before the decryption loop, so a path decrypts its own output as well as that
          // of earlier paths. With three paths available that makes 1 + 2 + 3 = 6 decryptions per
          // sector count.
          outputs.push_back(data);
          for (const auto& other : outputs) {
            // Decryption works in place, so it gets a copy and the stored output stays intact for
            // later paths.
            auto back = other;
            ASSERT_TRUE(c->Decrypt(back.data(), length, sectorSize, first));
            ASSERT_EQ(back, plain);
          }
        }
      }
    }
  }
  AesUsePath(before);
}

// At 100 % each sector is exactly CBC under its IV: compare with libcrypto's own CBC mode.
TEST(SectorCipherTest, FullRatioIsCbcPerSector) {
  auto key = RandomBytes(32, 3);
  for (uint8_t cipher : {1, 4}) {
    auto plain = RandomBytes(3 * 4096, 4);
    auto c = SectorCipher::Create(cipher, key.data(), 1, 0, kIvBase);
    auto ours = plain;
    c->Encrypt(ours.data(), ours.size(), 4096, 1000);
    for (uint32_t s = 0; s < 3; ++s) {
      std::array<uint8_t, 16> iv = kIvBase;
      // For s = 0 the number 1000 is 0x3E8, giving E8 03 00 00 in the last four IV bytes; the next
      // sector starts with E9.
      for (int k = 0; k < 4; ++k) iv[12 + k] = static_cast<uint8_t>((1000 + s) >> (8 * k));
      // A new context restarts the chain at this sector's IV; a reused one would carry on from the
      // last block of the sector before.
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(ctx, cipher == 1 ? EVP_aria_256_cbc() : EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      std::vector<uint8_t> out(4096);
      int n;
      EVP_EncryptUpdate(ctx, out.data(), &n, plain.data() + s * 4096, 4096);
      EVP_CIPHER_CTX_free(ctx);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), ours.begin() + s * 4096)) << int(cipher) << " sector " << s;
    }
  }
}

TEST(SectorCipherTest, HalfRatioPassesEveryOtherBlock) {
  auto key = RandomBytes(32, 5);
  auto plain = RandomBytes(512, 6);
  auto c = SectorCipher::Create(1, key.data(), 1, 2, kIvBase);
  auto data = plain;
  c->Encrypt(data.data(), 512, 512, 77);
  // Block 0 is left out because it chains from the IV, not from an earlier output block.
  for (size_t b = 1; b < 32; ++b) {
    bool xorOnly = true;
    // An XOR-only block equals its plaintext XOR the previous output block. That must hold for
    // blocks 1, 3, up to 31 and fail for the even ones, which are encrypted.
    for (size_t k = 0; k < 16; ++k) xorOnly &= data[16 * b + k] == (plain[16 * b + k] ^ data[16 * (b - 1) + k]);
    EXPECT_EQ(xorOnly, b % 2 == 1) << "block " << b;
  }
}

TEST(SectorCipherTest, SameSectorAtTwoNumbersDiffersInItsFirstBlock) {
  auto key = RandomBytes(32, 7);
  auto plain = RandomBytes(4096, 8);
  for (uint8_t cipher : {1, 3, 4}) {
    for (uint8_t ratio : {0, 4}) {
      auto c = SectorCipher::Create(cipher, key.data(), 1, ratio, kIvBase);
      auto a = plain, b = plain;
      c->Encrypt(a.data(), 4096, 4096, 100);
      c->Encrypt(b.data(), 4096, 4096, 101);
      // Just the first block is compared, as ratio 4 encrypts little else. The two IVs differ in
      // one byte, and a block cipher maps different inputs to different outputs under one key, so
      // the result does not hang on the random data.
      EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + c->BlockSize()),
                std::vector<uint8_t>(b.begin(), b.begin() + c->BlockSize()))
          << int(cipher) << " ratio " << int(ratio);
    }
  }
}

TEST(SectorCipherTest, RefusesPartialSectors) {
  auto key = RandomBytes(32, 9);
  auto c = SectorCipher::Create(3, key.data(), 1, 0, kIvBase);
  std::vector<uint8_t> data(1000);
  // 1000 bytes are one 512-byte sector and 488 bytes over. The next call has exactly two sectors
  // of 500, which leaves the block size as the sole reason to refuse.
  EXPECT_FALSE(c->Encrypt(data.data(), 1000, 512, 0));
  EXPECT_FALSE(c->Encrypt(data.data(), 1000, 500, 0)) << "500 is no multiple of the 8-byte block";
  // A sector size of zero must return false too, even though the length itself is a usual sector.
  EXPECT_FALSE(c->Decrypt(data.data(), 512, 0, 0));
}

}  // namespace
}  // namespace kelvara
