// AES-256 on VAES and AVX2: the 256-bit AES instructions work on two blocks per register, each
// lane with its own round key copy. Decryption and ECB keep 16 independent blocks in flight
// (8 registers), enough to cover the instructions' latency; CBC encryption is serial within a
// sector, so it runs up to 16 sectors' chains side by side, two sectors per register. Compiled
// with -maes -mavx2 -mvaes and called only when the processor has them.
#include <immintrin.h>

#include <array>
#include <utility>

#include "securevol/aes_kernels.h"

namespace kelvara::aes_detail {

namespace {

constexpr int kRounds = 14;
// Registers in flight: 8 x 2 blocks.
constexpr int kWide = 8;

inline __m128i Load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store128(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m256i Load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store256(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
// Two blocks from two places: lo in the low lane, hi in the high lane.
inline __m256i Load2(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(Load128(lo)), Load128(hi), 1);
}
inline void Store2(uint8_t* lo, uint8_t* hi, __m256i v) {
  Store128(lo, _mm256_castsi256_si128(v));
  Store128(hi, _mm256_extracti128_si256(v, 1));
}

// The 15 round keys, each in both lanes.
struct WideKeys {
  __m256i k[kRounds + 1];
  explicit WideKeys(const uint8_t rk[15][16]) {
    for (int i = 0; i <= kRounds; ++i) k[i] = _mm256_broadcastsi128_si256(Load128(rk[i]));
  }
  ~WideKeys() {
    for (auto& v : k) v = _mm256_setzero_si256();
  }
};

inline __m128i EncryptOne(const WideKeys& w, __m128i x) {
  x = _mm_xor_si128(x, _mm256_castsi256_si128(w.k[0]));
  for (int r = 1; r < kRounds; ++r) x = _mm_aesenc_si128(x, _mm256_castsi256_si128(w.k[r]));
  return _mm_aesenclast_si128(x, _mm256_castsi256_si128(w.k[kRounds]));
}

inline __m128i DecryptOne(const WideKeys& w, __m128i x) {
  x = _mm_xor_si128(x, _mm256_castsi256_si128(w.k[0]));
  for (int r = 1; r < kRounds; ++r) x = _mm_aesdec_si128(x, _mm256_castsi256_si128(w.k[r]));
  return _mm_aesdeclast_si128(x, _mm256_castsi256_si128(w.k[kRounds]));
}

template <bool kEncrypt>
void Ecb(const uint8_t rk[15][16], uint8_t* data, size_t blockCount) {
  const WideKeys w(rk);
  for (; blockCount >= 2 * kWide; blockCount -= 2 * kWide, data += 32 * kWide) {
    __m256i x[kWide];
#pragma GCC unroll 8
    for (int j = 0; j < kWide; ++j) x[j] = _mm256_xor_si256(Load256(data + 32 * j), w.k[0]);
#pragma GCC unroll 13
    for (int r = 1; r < kRounds; ++r) {
#pragma GCC unroll 8
      for (int j = 0; j < kWide; ++j)
        x[j] = kEncrypt ? _mm256_aesenc_epi128(x[j], w.k[r]) : _mm256_aesdec_epi128(x[j], w.k[r]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < kWide; ++j) {
      x[j] = kEncrypt ? _mm256_aesenclast_epi128(x[j], w.k[kRounds]) : _mm256_aesdeclast_epi128(x[j], w.k[kRounds]);
      Store256(data + 32 * j, x[j]);
    }
    for (auto& v : x) v = _mm256_setzero_si256();
  }
  for (; blockCount; --blockCount, data += 16)
    Store128(data, kEncrypt ? EncryptOne(w, Load128(data)) : DecryptOne(w, Load128(data)));
}

// Where 2P + S sector chains are and their last outputs (from the IVs at first): sectors 2s and
// 2s + 1 in the two lanes of register s, and when S is 1 the last sector in a 128-bit register.
template <int P, int S>
struct ChainState {
  uint8_t* lo[P > 0 ? P : 1];
  uint8_t* hi[P > 0 ? P : 1];
  __m256i prev[P > 0 ? P : 1];
  uint8_t* one;
  __m128i prevOne;
  ChainState(uint8_t* base, size_t sectorSize, const uint8_t* ivs) {
#pragma GCC unroll 8
    for (int s = 0; s < P; ++s) {
      lo[s] = base + 2 * s * sectorSize, hi[s] = lo[s] + sectorSize;
      prev[s] = Load2(ivs + 32 * s, ivs + 32 * s + 16);
    }
    one = base + 2 * P * sectorSize;
    prevOne = S ? Load128(ivs + 32 * P) : _mm_setzero_si128();
  }
  ~ChainState() {
    for (auto& v : prev) v = _mm256_setzero_si256();
    prevOne = _mm_setzero_si128();
  }
};

// Encryption rounds 1 to 13 of P registers and, when S is 1, one 128-bit register.
template <int P, int S>
__attribute__((always_inline)) inline void MiddleRounds(const WideKeys& w, __m256i* x, __m128i* y) {
#pragma GCC unroll 13
  for (int r = 1; r < kRounds; ++r) {
#pragma GCC unroll 8
    for (int s = 0; s < P; ++s) x[s] = _mm256_aesenc_epi128(x[s], w.k[r]);
    if (S) *y = _mm_aesenc_si128(*y, _mm256_castsi256_si128(w.k[r]));
  }
}

// P registers of two sector chains each (sectors 2s and 2s + 1) and, when S is 1, one more chain
// in a 128-bit register: 2P + S sectors.
template <int P, int S>
void EncryptChains(const uint8_t rk[15][16], uint8_t* base, size_t sectorSize, const uint8_t* ivs, uint32_t passed,
                   uint32_t period) {
  const WideKeys w(rk);
  const size_t blocks = sectorSize / 16;
  ChainState<P, S> c(base, sectorSize, ivs);
  auto& [lo, hi, prev, one, prevOne] = c;
  uint32_t inPeriod = 0;
  for (size_t o = 0; o < 16 * blocks; o += 16) {
    __m256i x[P > 0 ? P : 1];
    __m128i y = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int s = 0; s < P; ++s) x[s] = _mm256_xor_si256(Load2(lo[s] + o, hi[s] + o), prev[s]);
    if (S) y = _mm_xor_si128(Load128(one + o), prevOne);
    if (inPeriod < passed) {
#pragma GCC unroll 8
      for (int s = 0; s < P; ++s) x[s] = _mm256_xor_si256(x[s], w.k[0]);
      if (S) y = _mm_xor_si128(y, _mm256_castsi256_si128(w.k[0]));
      MiddleRounds<P, S>(w, x, &y);
#pragma GCC unroll 8
      for (int s = 0; s < P; ++s) x[s] = _mm256_aesenclast_epi128(x[s], w.k[kRounds]);
      if (S) y = _mm_aesenclast_si128(y, _mm256_castsi256_si128(w.k[kRounds]));
    }
    if (++inPeriod == period) inPeriod = 0;
#pragma GCC unroll 8
    for (int s = 0; s < P; ++s) {
      Store2(lo[s] + o, hi[s] + o, x[s]);
      prev[s] = x[s];
    }
    if (S) Store128(one + o, y), prevOne = y;
  }
}

// The same for a full ratio (every block passes) with the register pairs skewed by one cache
// line each: pair s works on block t - 4s at step t. Sectors of 2 KiB and more lie a multiple of
// the cache's set stride apart, so unskewed chains would all touch one cache set at once and
// evict each other. While a pair has not started or has finished, its lanes run on their last
// output and nothing is loaded or stored for them.
template <int P, int S>
void EncryptChainsSkewed(const uint8_t rk[15][16], uint8_t* base, size_t sectorSize, const uint8_t* ivs, uint32_t,
                         uint32_t) {
  constexpr size_t kSkew = 4;
  const WideKeys w(rk);
  const size_t blocks = sectorSize / 16, steps = blocks + kSkew * (P + S - 1);
  ChainState<P, S> c(base, sectorSize, ivs);
  auto& [lo, hi, prev, one, prevOne] = c;
  for (size_t t = 0; t < steps; ++t) {
    __m256i x[P > 0 ? P : 1];
    bool on[P > 0 ? P : 1];
#pragma GCC unroll 8
    for (int s = 0; s < P; ++s) {
      const size_t b = t - kSkew * s;  // wraps for a pair that has not started
      on[s] = t >= kSkew * s && b < blocks;
      x[s] = on[s] ? _mm256_xor_si256(Load2(lo[s] + 16 * b, hi[s] + 16 * b), prev[s]) : prev[s];
      x[s] = _mm256_xor_si256(x[s], w.k[0]);
    }
    const size_t bOne = t - kSkew * P;
    const bool onOne = S && t >= kSkew * P && bOne < blocks;
    __m128i y = onOne ? _mm_xor_si128(Load128(one + 16 * bOne), prevOne) : prevOne;
    y = _mm_xor_si128(y, _mm256_castsi256_si128(w.k[0]));
    MiddleRounds<P, S>(w, x, &y);
#pragma GCC unroll 8
    for (int s = 0; s < P; ++s) {
      x[s] = _mm256_aesenclast_epi128(x[s], w.k[kRounds]);
      if (on[s]) {
        const size_t b = t - kSkew * s;
        Store2(lo[s] + 16 * b, hi[s] + 16 * b, x[s]);
        prev[s] = x[s];
      }
    }
    if (S) y = _mm_aesenclast_si128(y, _mm256_castsi256_si128(w.k[kRounds]));
    if (onOne) Store128(one + 16 * bOne, y), prevOne = y;
  }
}

using ChainKernel = void (*)(const uint8_t[15][16], uint8_t*, size_t, const uint8_t*, uint32_t, uint32_t);

template <size_t... I>
constexpr std::array<ChainKernel, sizeof...(I)> MakeChainKernels(std::index_sequence<I...>) {
  return {EncryptChains<static_cast<int>(I) / 2, static_cast<int>(I) % 2>...};
}
template <size_t... I>
constexpr std::array<ChainKernel, sizeof...(I)> MakeSkewedKernels(std::index_sequence<I...>) {
  return {EncryptChainsSkewed<static_cast<int>(I) / 2, static_cast<int>(I) % 2>...};
}
// Entry n runs n chains.
constexpr auto kChainKernels = MakeChainKernels(std::make_index_sequence<kVaesChains + 1>());
constexpr auto kSkewedKernels = MakeSkewedKernels(std::make_index_sequence<kVaesChains + 1>());
// The sector size from which the skewed kernels pay.
constexpr size_t kSkewFromSectorSize = 2048;

}  // namespace

void AesDecryptScheduleVaes(const uint8_t enc[15][16], uint8_t dec[15][16]) {
  Store128(dec[0], Load128(enc[kRounds]));
  for (int r = 1; r < kRounds; ++r) Store128(dec[r], _mm_aesimc_si128(Load128(enc[kRounds - r])));
  Store128(dec[kRounds], Load128(enc[0]));
}

void AesEcbEncryptVaes(const uint8_t enc[15][16], uint8_t* data, size_t blockCount) { Ecb<true>(enc, data, blockCount); }

void AesEcbDecryptVaes(const uint8_t dec[15][16], uint8_t* data, size_t blockCount) { Ecb<false>(dec, data, blockCount); }

void AesCbcDecryptVaes(const uint8_t dec[15][16], uint8_t* data, size_t blockCount, const uint8_t iv[16]) {
  const WideKeys w(dec);
  // The ciphertext block before the next 16, kept because it is overwritten by then.
  __m128i carry = Load128(iv);
  for (; blockCount >= 2 * kWide; blockCount -= 2 * kWide, data += 32 * kWide) {
    __m256i x[kWide];
#pragma GCC unroll 8
    for (int j = 0; j < kWide; ++j) x[j] = _mm256_xor_si256(Load256(data + 32 * j), w.k[0]);
    const __m128i nextCarry = Load128(data + 32 * kWide - 16);
#pragma GCC unroll 13
    for (int r = 1; r < kRounds; ++r) {
#pragma GCC unroll 8
      for (int j = 0; j < kWide; ++j) x[j] = _mm256_aesdec_epi128(x[j], w.k[r]);
    }
    // Last to first, so that the ciphertext each pair is XORed with (the 32 bytes that start one
    // block before it) has not been overwritten yet; the first pair's block before is the carry.
#pragma GCC unroll 8
    for (int j = kWide - 1; j > 0; --j)
      Store256(data + 32 * j, _mm256_aesdeclast_epi128(x[j], _mm256_xor_si256(w.k[kRounds], Load256(data + 32 * j - 16))));
    const __m256i before = _mm256_inserti128_si256(_mm256_castsi128_si256(carry), Load128(data), 1);
    Store256(data, _mm256_aesdeclast_epi128(x[0], _mm256_xor_si256(w.k[kRounds], before)));
    carry = nextCarry;
    for (auto& v : x) v = _mm256_setzero_si256();
  }
  for (; blockCount; --blockCount, data += 16) {
    const __m128i c = Load128(data);
    Store128(data, _mm_xor_si128(DecryptOne(w, c), carry));
    carry = c;
  }
  carry = _mm_setzero_si128();
}

void AesEncryptChainsVaes(const uint8_t enc[15][16], uint8_t* base, size_t sectorSize, const uint8_t* ivs,
                          size_t chains, uint32_t passed, uint32_t period) {
  if (chains == 0 || chains > kVaesChains) return;
  const bool skew = passed == period && sectorSize >= kSkewFromSectorSize;
  (skew ? kSkewedKernels : kChainKernels)[chains](enc, base, sectorSize, ivs, passed, period);
}

}  // namespace kelvara::aes_detail
