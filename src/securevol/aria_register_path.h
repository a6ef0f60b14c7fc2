// ARIA with each block whole in one 128-bit register, for the few blocks a CBC chain gives at
// a time (one sector encrypted alone advances one block per step). The S-box layer is S's
// Mixed(); the diffusion layer is the XOR of seven byte shuffles of the block. Up to
// kAriaRegisterMaxBlocks blocks run interleaved, so their instruction latencies overlap.
// Included only by kernel files (internal linkage, see aria_sliced.h).
#pragma once
#include "securevol/aria_internal.h"
#include "securevol/aria_registers.h"
#include "securevol/aria_sboxes.h"

namespace kelvara::aria_detail {
namespace {

template <class S>
struct RegisterAria {
  struct Constants {
    typename S::Constants sbox;
    PositionMasks<V128> where;
    __m128i diffusion[7];
  };

  static Constants Make() {
    Constants c;
    c.sbox = S::Make();
    c.where = PositionMasks<V128>::Make();
    for (int k = 0; k < 7; ++k) c.diffusion[k] = V128::Broadcast16(Tables().diffusion[k]);
    return c;
  }

  // The round key joins the XOR of the seven shuffles, which keeps the tree three deep.
  static inline __m128i DiffuseAddKey(__m128i x, __m128i key, const Constants& c) {
    __m128i d[7];
#pragma GCC unroll 7
    for (int k = 0; k < 7; ++k) d[k] = _mm_shuffle_epi8(x, c.diffusion[k]);
    return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(d[0], d[1]), _mm_xor_si128(d[2], d[3])),
                         _mm_xor_si128(_mm_xor_si128(d[4], d[5]), _mm_xor_si128(d[6], key)));
  }

  template <int N>
  static void Crypt(const AriaRoundKeys& keys, uint8_t* data) {
    static const Constants c = Make();
    const int rounds = keys.rounds;
    __m128i x[N];
    const __m128i k0 = V128::Broadcast16(keys.rk[0]);
#pragma GCC unroll 8
    for (int b = 0; b < N; ++b) x[b] = _mm_xor_si128(V128::LoadRow(data, b), k0);
    for (int i = 0; i < rounds - 1; ++i) {
      const __m128i k = V128::Broadcast16(keys.rk[i + 1]);
#pragma GCC unroll 8
      for (int b = 0; b < N; ++b) x[b] = DiffuseAddKey(S::Mixed(x[b], i % 2, c.sbox, c.where), k, c);
    }
    // The last round: S-boxes of type 2 and the output key, no diffusion.
    const __m128i kOut = V128::Broadcast16(keys.rk[rounds]);
#pragma GCC unroll 8
    for (int b = 0; b < N; ++b) {
      x[b] = _mm_xor_si128(S::Mixed(x[b], 1, c.sbox, c.where), kOut);
      V128::StoreRow(data, b, x[b]);
      x[b] = _mm_setzero_si128();
    }
  }

  // 1 to kAriaRegisterMaxBlocks blocks.
  static void CryptFew(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount) {
    static_assert(kAriaRegisterMaxBlocks == 6);
    switch (blockCount) {
      case 1: return Crypt<1>(keys, data);
      case 2: return Crypt<2>(keys, data);
      case 3: return Crypt<3>(keys, data);
      case 4: return Crypt<4>(keys, data);
      case 5: return Crypt<5>(keys, data);
      case 6: return Crypt<6>(keys, data);
      default: return;
    }
  }
};

}  // namespace
}  // namespace kelvara::aria_detail
