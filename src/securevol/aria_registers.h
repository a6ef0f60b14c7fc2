// The register types the ARIA kernels are written for, with the few operations they use. Each
// kernel file is compiled for its instruction set; the AES and GFNI operations exist only where
// the compiler was told the processor has them (__AES__, __VAES__, __GFNI__).
#pragma once
#include <immintrin.h>

#include <cstdint>

// The kernels' pieces work on arrays of registers: only inlined into one function do those
// stay in registers rather than memory.
#define KELVARA_ARIA_INLINE inline __attribute__((always_inline))

namespace kelvara::aria_detail {
namespace {

// 128-bit registers: 16 blocks byte-sliced, or one whole block.
struct V128 {
  using Reg = __m128i;
  static constexpr int kLanes = 1;
  static inline Reg LoadRow(const uint8_t* data, int i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
  }
  static inline void StoreRow(uint8_t* data, int i, Reg r) { _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 16 * i), r); }
  // Row i from blocks in different places: p[i].
  static inline Reg LoadRow(uint8_t* const* p, int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[i])); }
  static inline void StoreRow(uint8_t* const* p, int i, Reg r) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p[i]), r); }
  static inline Reg Load(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
  static inline void Store(uint8_t* p, Reg r) { _mm_store_si128(reinterpret_cast<__m128i*>(p), r); }
  static inline Reg Broadcast16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static inline Reg Set1(uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
  static inline Reg Set1x64(uint64_t q) { return _mm_set1_epi64x(static_cast<long long>(q)); }
  static inline Reg Zero() { return _mm_setzero_si128(); }
  static inline Reg Xor(Reg a, Reg b) { return _mm_xor_si128(a, b); }
  static inline Reg And(Reg a, Reg b) { return _mm_and_si128(a, b); }
  static inline Reg Srli16(Reg a, int n) { return _mm_srli_epi16(a, n); }
  static inline Reg Shuffle(Reg table, Reg index) { return _mm_shuffle_epi8(table, index); }
  static inline Reg UnpackLo8(Reg a, Reg b) { return _mm_unpacklo_epi8(a, b); }
  static inline Reg UnpackHi8(Reg a, Reg b) { return _mm_unpackhi_epi8(a, b); }
#ifdef __AES__
  static inline Reg AesEncLast(Reg a, Reg k) { return _mm_aesenclast_si128(a, k); }
  static inline Reg AesDecLast(Reg a, Reg k) { return _mm_aesdeclast_si128(a, k); }
#endif
#ifdef __GFNI__
  template <int kConstant>
  static inline Reg GfAffine(Reg x, Reg matrix) { return _mm_gf2p8affine_epi64_epi8(x, matrix, kConstant); }
  template <int kConstant>
  static inline Reg GfAffineInverse(Reg x, Reg matrix) { return _mm_gf2p8affineinv_epi64_epi8(x, matrix, kConstant); }
#endif
};

// 256-bit registers: two 128-bit lanes of 16 byte-sliced blocks each. The AES instructions and
// byte shuffles of this width work on each lane on its own, exactly as the 128-bit ones do.
struct V256 {
  using Reg = __m256i;
  static constexpr int kLanes = 2;
  // Row i: block i in the low lane, block 16 + i in the high lane.
  static inline Reg LoadRow(const uint8_t* data, int i) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(data + 16 * (16 + i)),
                               reinterpret_cast<const __m128i*>(data + 16 * i));
  }
  static inline void StoreRow(uint8_t* data, int i, Reg r) {
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(data + 16 * (16 + i)), reinterpret_cast<__m128i*>(data + 16 * i), r);
  }
  // Row i from blocks in different places: p[i] and p[16 + i].
  static inline Reg LoadRow(uint8_t* const* p, int i) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p[16 + i]), reinterpret_cast<const __m128i*>(p[i]));
  }
  static inline void StoreRow(uint8_t* const* p, int i, Reg r) {
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(p[16 + i]), reinterpret_cast<__m128i*>(p[i]), r);
  }
  static inline Reg Load(const uint8_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static inline void Store(uint8_t* p, Reg r) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), r); }
#ifdef __AVX2__
  static inline Reg Broadcast16(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static inline Reg Set1(uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }
  static inline Reg Set1x64(uint64_t q) { return _mm256_set1_epi64x(static_cast<long long>(q)); }
  static inline Reg Zero() { return _mm256_setzero_si256(); }
  static inline Reg Xor(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  static inline Reg And(Reg a, Reg b) { return _mm256_and_si256(a, b); }
  static inline Reg Srli16(Reg a, int n) { return _mm256_srli_epi16(a, n); }
  static inline Reg Shuffle(Reg table, Reg index) { return _mm256_shuffle_epi8(table, index); }
  static inline Reg UnpackLo8(Reg a, Reg b) { return _mm256_unpacklo_epi8(a, b); }
  static inline Reg UnpackHi8(Reg a, Reg b) { return _mm256_unpackhi_epi8(a, b); }
#endif
#ifdef __VAES__
  static inline Reg AesEncLast(Reg a, Reg k) { return _mm256_aesenclast_epi128(a, k); }
  static inline Reg AesDecLast(Reg a, Reg k) { return _mm256_aesdeclast_epi128(a, k); }
#endif
#if defined(__GFNI__) && defined(__AVX__)
  template <int kConstant>
  static inline Reg GfAffine(Reg x, Reg matrix) { return _mm256_gf2p8affine_epi64_epi8(x, matrix, kConstant); }
  template <int kConstant>
  static inline Reg GfAffineInverse(Reg x, Reg matrix) { return _mm256_gf2p8affineinv_epi64_epi8(x, matrix, kConstant); }
#endif
};

}  // namespace
}  // namespace kelvara::aria_detail
