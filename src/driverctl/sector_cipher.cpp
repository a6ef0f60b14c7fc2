#include "driverctl/sector_cipher.h"

#include <cstring>
#include <array>
#include <new>
#include <utility>

#ifndef KELVARA_AES_CHAINS
#define KELVARA_AES_CHAINS 8
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVARA_SECTOR_AESNI 1
#endif

namespace kelvara {

namespace {

#ifdef KELVARA_SECTOR_AESNI
#define KELVARA_AESNI_FN __attribute__((target("aes,sse2")))

KELVARA_AESNI_FN inline __m128i ExpandStepA(__m128i t1, __m128i t2) {
  t2 = _mm_shuffle_epi32(t2, 0xFF);
  __m128i t4 = _mm_slli_si128(t1, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(t1, t4);
  return _mm_xor_si128(t1, t2);
}

KELVARA_AESNI_FN inline __m128i ExpandStepB(__m128i t1, __m128i t3) {
  __m128i t2 = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(t1, 0), 0xAA);
  __m128i t4 = _mm_slli_si128(t3, 4);
  t3 = _mm_xor_si128(t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  t3 = _mm_xor_si128(t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  t3 = _mm_xor_si128(t3, t4);
  return _mm_xor_si128(t3, t2);
}

// The AES-256 encryption schedule (FIPS 197) with the processor's key-expansion instruction.
KELVARA_AESNI_FN void ExpandAes256(const uint8_t key[32], uint8_t rk[15][16]) {
  __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i t3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  __m128i k[15];
  k[0] = t1, k[1] = t3;
#define KELVARA_EXPAND(i, rcon)                                 \
  t1 = ExpandStepA(t1, _mm_aeskeygenassist_si128(t3, rcon));    \
  k[i] = t1;                                                    \
  if (i + 1 < 15) t3 = ExpandStepB(t1, t3), k[i + 1] = t3;
  KELVARA_EXPAND(2, 0x01)
  KELVARA_EXPAND(4, 0x02)
  KELVARA_EXPAND(6, 0x04)
  KELVARA_EXPAND(8, 0x08)
  KELVARA_EXPAND(10, 0x10)
  KELVARA_EXPAND(12, 0x20)
  t1 = ExpandStepA(t1, _mm_aeskeygenassist_si128(t3, 0x40));
  k[14] = t1;
#undef KELVARA_EXPAND
  for (int i = 0; i < 15; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(rk[i]), k[i]);
  for (auto& v : k) v = _mm_setzero_si128();
  t1 = t3 = _mm_setzero_si128();
}

// N sector chains side by side: block b of every sector, XOR-chained and (when the ratio lets
// it pass) encrypted. The N independent AES rounds keep the AES unit busy where one CBC chain
// would wait on itself.
template <int N>
KELVARA_AESNI_FN void EncryptChainsAesNi(const uint8_t rk[15][16], uint8_t* base, size_t sectorSize, const uint8_t* ivs,
                                         size_t blocks, uint32_t passed, uint32_t period) {
  // Fully unrolled so that the N chains and the round keys stay in registers.
  __m128i k[15];
#pragma GCC unroll 15
  for (int i = 0; i < 15; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk[i]));
  __m128i prev[N];
#pragma GCC unroll 16
  for (int s = 0; s < N; ++s) prev[s] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ivs + 16 * s));
  uint32_t inPeriod = 0;
  for (size_t b = 0; b < blocks; ++b) {
    __m128i x[N];
#pragma GCC unroll 16
    for (int s = 0; s < N; ++s)
      x[s] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + s * sectorSize + 16 * b)), prev[s]);
    if (inPeriod < passed) {
#pragma GCC unroll 16
      for (int s = 0; s < N; ++s) x[s] = _mm_xor_si128(x[s], k[0]);
#pragma GCC unroll 13
      for (int r = 1; r < 14; ++r) {
#pragma GCC unroll 16
        for (int s = 0; s < N; ++s) x[s] = _mm_aesenc_si128(x[s], k[r]);
      }
#pragma GCC unroll 16
      for (int s = 0; s < N; ++s) x[s] = _mm_aesenclast_si128(x[s], k[14]);
    }
    if (++inPeriod == period) inPeriod = 0;
#pragma GCC unroll 16
    for (int s = 0; s < N; ++s) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(base + s * sectorSize + 16 * b), x[s]);
      prev[s] = x[s];
    }
  }
  for (auto& v : k) v = _mm_setzero_si128();
}

KELVARA_AESNI_FN inline void EncryptOneBlock(const __m128i k[15], uint8_t* block, __m128i* prev) {
  __m128i* p = reinterpret_cast<__m128i*>(block);
  __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(p), *prev), k[0]);
  for (int r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, k[r]);
  x = _mm_aesenclast_si128(x, k[14]);
  _mm_storeu_si128(p, x);
  *prev = x;
}

// The same for a full ratio (every block passes), with the chains skewed by one cache line
// each: sector s works on block t - 4s at step t. Sectors are 4 KiB apart, so unskewed chains
// would all touch the same cache set at once and evict each other.
template <int N>
KELVARA_AESNI_FN void EncryptChainsAesNiSkewed(const uint8_t rk[15][16], uint8_t* base, size_t sectorSize,
                                               const uint8_t* ivs, size_t blocks) {
  constexpr size_t kSkew = 4;
  __m128i k[15];
#pragma GCC unroll 15
  for (int i = 0; i < 15; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk[i]));
  __m128i prev[N];
#pragma GCC unroll 16
  for (int s = 0; s < N; ++s) prev[s] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ivs + 16 * s));
  auto one = [&](int s, size_t b) { EncryptOneBlock(k, base + s * sectorSize + 16 * b, &prev[s]); };
  const size_t lead = (N - 1) * kSkew;
  for (size_t t = 0; t < lead; ++t)
    for (int s = 0; s < N && s * kSkew <= t; ++s) one(s, t - s * kSkew);
  uint8_t* p[N];
#pragma GCC unroll 16
  for (int s = 0; s < N; ++s) p[s] = base + s * sectorSize + 16 * (lead - s * kSkew);
  for (size_t t = lead; t < blocks; ++t) {
    __m128i x[N];
#pragma GCC unroll 16
    for (int s = 0; s < N; ++s)
      x[s] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[s])), prev[s]), k[0]);
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) {
#pragma GCC unroll 16
      for (int s = 0; s < N; ++s) x[s] = _mm_aesenc_si128(x[s], k[r]);
    }
#pragma GCC unroll 16
    for (int s = 0; s < N; ++s) {
      x[s] = _mm_aesenclast_si128(x[s], k[14]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p[s]), x[s]);
      prev[s] = x[s];
      p[s] += 16;
    }
  }
  for (size_t t = blocks; t < blocks + lead; ++t)
    for (int s = N - 1; s >= 0; --s)
      if (t - s * kSkew < blocks) one(s, t - s * kSkew);
  for (auto& v : k) v = _mm_setzero_si128();
}

using ChainKernel = void (*)(const uint8_t[15][16], uint8_t*, size_t, const uint8_t*, size_t, uint32_t, uint32_t);
template <size_t... I>
constexpr std::array<ChainKernel, sizeof...(I) + 1> MakeChainKernels(std::index_sequence<I...>) {
  return {nullptr, EncryptChainsAesNi<static_cast<int>(I) + 1>...};
}
// How many sector chains run side by side.
constexpr size_t kAesChains = KELVARA_AES_CHAINS;
const auto kChainKernels = MakeChainKernels(std::make_index_sequence<kAesChains>());
#endif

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
#ifdef KELVARA_SECTOR_AESNI
      if (AesPathAvailable(AesPath::kAesNi)) {
        ExpandAes256(key, c->aesRoundKeys_);
        c->aesNi_ = true;
      }
      if (c->aesNi_ && AesPathAvailable(AesPath::kVaes)) {
        aes_detail::AesDecryptScheduleVaes(c->aesRoundKeys_, c->aesDecryptRoundKeys_);
        c->aesVaes_ = true;
      }
#endif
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
  SecureWipe(aesRoundKeys_, sizeof aesRoundKeys_);
  SecureWipe(aesDecryptRoundKeys_, sizeof aesDecryptRoundKeys_);
  SecureWipe(gather_, sizeof gather_);
  SecureWipe(ivs_, sizeof ivs_);
  SecureWipe(scratch_, sizeof scratch_);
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
  // AES: large groups amortise each libcrypto call; ARIA's sliced paths take 16 or 32 at a time.
  if (cipher_ == 2 || cipher_ == 4) return kMaxGroup;
  return cipher_ == 1 && AriaParallelBlocks() > 16 ? AriaParallelBlocks() : 16;
}

void SectorCipher::MakeIv(uint32_t sector, uint8_t* iv) const {
  memcpy(iv, ivBase_, blockSize_);
  // 16-byte blocks: the last 32-bit word is the sector number; Blowfish: the first.
  StoreLe32(blockSize_ == 16 ? iv + 12 : iv, sector);
}

AesPath SectorCipher::AesPathNow() const {
  const AesPath path = AesCurrentPath();
  if (path == AesPath::kVaes && aesVaes_) return path;
  if (path != AesPath::kLibcrypto && aesNi_) return AesPath::kAesNi;
  return AesPath::kLibcrypto;
}

void SectorCipher::EncryptBlocks(uint8_t* data, size_t count) {
  switch (cipher_) {
    case 1: AriaCryptBlocks(ariaEncrypt_, data, count); break;
    case 3: BlowfishEncryptBlocksLe(blowfish_, data, count); break;
    default:
#ifdef KELVARA_SECTOR_AESNI
      if (AesPathNow() == AesPath::kVaes) return aes_detail::AesEcbEncryptVaes(aesRoundKeys_, data, count);
#endif
      aesEncrypt_.Process(data, data, count * 16);
      break;
  }
}

void SectorCipher::DecryptBlocks(uint8_t* data, size_t count) {
  switch (cipher_) {
    case 1: AriaCryptBlocks(ariaDecrypt_, data, count); break;
    case 3: BlowfishDecryptBlocksLe(blowfish_, data, count); break;
    default:
#ifdef KELVARA_SECTOR_AESNI
      if (AesPathNow() == AesPath::kVaes) return aes_detail::AesEcbDecryptVaes(aesDecryptRoundKeys_, data, count);
#endif
      aesDecrypt_.Process(data, data, count * 16);
      break;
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
#ifdef KELVARA_SECTOR_AESNI
  const AesPath aesPath = cipher_ == 2 || cipher_ == 4 ? AesPathNow() : AesPath::kLibcrypto;
  if (aesPath == AesPath::kVaes) {
    // Up to 16 sectors' chains side by side, two per 256-bit register.
    constexpr size_t kChains = aes_detail::kVaesChains;
    for (size_t g = 0; g < sectors; g += kChains) {
      size_t n = sectors - g < kChains ? sectors - g : kChains;
      for (size_t s = 0; s < n; ++s) MakeIv(static_cast<uint32_t>(firstSector + g + s), ivs_ + s * 16);
      aes_detail::AesEncryptChainsVaes(aesRoundKeys_, data + g * sectorSize, sectorSize, ivs_, n, passed, period);
    }
    SecureWipe(ivs_, kChains * 16);
    return true;
  }
  if (aesPath == AesPath::kAesNi) {
    for (size_t g = 0; g < sectors; g += kAesChains) {
      size_t n = sectors - g < kAesChains ? sectors - g : kAesChains;
      for (size_t s = 0; s < n; ++s) MakeIv(static_cast<uint32_t>(firstSector + g + s), ivs_ + s * 16);
      if (n == kAesChains && passed == period && blocks >= 2 * kAesChains * 4)
        EncryptChainsAesNiSkewed<kAesChains>(aesRoundKeys_, data + g * sectorSize, sectorSize, ivs_, blocks);
      else
        kChainKernels[n](aesRoundKeys_, data + g * sectorSize, sectorSize, ivs_, blocks, passed, period);
    }
    SecureWipe(ivs_, kAesChains * 16);
    return true;
  }
#endif
  if (cipher_ == 1) {
    // ARIA runs the sectors' chains side by side in its own kernels, which load and store the
    // blocks themselves.
    struct Ivs {
      const SectorCipher* cipher;
      uint32_t first;
    } ivs{this, firstSector};
    auto makeIv = [](const void* context, size_t chain, uint8_t* iv) {
      auto* s = static_cast<const Ivs*>(context);
      s->cipher->MakeIv(static_cast<uint32_t>(s->first + chain), iv);
    };
    AriaEncryptChains(ariaEncrypt_, AriaChains{data, sectorSize, blocks, sectors, passed, period, makeIv, &ivs});
    return true;
  }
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
#ifdef KELVARA_SECTOR_AESNI
  if ((cipher_ == 2 || cipher_ == 4) && passed == period && AesPathNow() == AesPath::kVaes) {
    // Every block passes: each sector is CBC under its own IV, decrypted 16 blocks at a time.
    uint8_t iv[16];
    for (size_t s = 0; s < sectors; ++s) {
      MakeIv(static_cast<uint32_t>(firstSector + s), iv);
      aes_detail::AesCbcDecryptVaes(aesDecryptRoundKeys_, data + s * sectorSize, blocks, iv);
    }
    SecureWipe(iv, sizeof iv);
    return true;
  }
#endif
  if ((cipher_ == 2 || cipher_ == 4) && passed == period) {
    // Every block passes: each sector is CBC under its own IV. One CBC pass over the whole
    // buffer gets every block right except the first of each later sector, which it XORs with
    // the last ciphertext block of the sector before instead of the sector's IV; those are
    // corrected afterwards (the last blocks are kept before they are overwritten).
    for (size_t g = 0; g < sectors; g += kMaxGroup) {
      size_t n = sectors - g < kMaxGroup ? sectors - g : kMaxGroup;
      uint8_t* base = data + g * sectorSize;
      for (size_t s = 1; s < n; ++s) memcpy(gather_ + s * 16, base + s * sectorSize - 16, 16);
      uint8_t iv[16];
      MakeIv(static_cast<uint32_t>(firstSector + g), iv);
      aesCbcDecrypt_.Process(base, base, n * sectorSize, iv);
      for (size_t s = 1; s < n; ++s) {
        MakeIv(static_cast<uint32_t>(firstSector + g + s), iv);
        uint8_t* first = base + s * sectorSize;
        XorInto(first, first, gather_ + s * 16, 16);
        XorInto(first, first, iv, 16);
      }
    }
    SecureWipe(gather_, kMaxGroup * 16);
    return true;
  }
  if (passed == period && sectorSize <= sizeof scratch_) {
    // Every block passes: decrypt each sector's blocks all at once (they are independent),
    // then XOR each with the ciphertext block before it, kept in a copy, or the IV.
    uint8_t iv[16];
    for (size_t s = 0; s < sectors; ++s) {
      uint8_t* sector = data + s * sectorSize;
      memcpy(scratch_, sector, sectorSize);
      DecryptBlocks(sector, blocks);
      MakeIv(static_cast<uint32_t>(firstSector + s), iv);
      XorInto(sector, sector, iv, bs);
      for (size_t b = 1; b < blocks; ++b) XorInto(sector + b * bs, sector + b * bs, scratch_ + (b - 1) * bs, bs);
    }
    SecureWipe(scratch_, sectorSize);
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
