// The four ARIA S-boxes on every byte of a register, two ways:
//  - AesSboxes: S1 is the AES S-box and S3 its inverse, so AESENCLAST / AESDECLAST with a zero
//    key give them (the lanes pre-permuted so that their ShiftRows cancels); S2 and S4 are affine
//    maps of them, done with nibble table look-ups.
//  - GfniSboxes: every S-box is an affine map around the inversion in GF(2^8), which is what
//    GF2P8AFFINEINVQB computes: S1 and S2 in one instruction, S3 and S4 in two.
// SubstWord<type>() is for the byte-sliced kernels: four registers, bytes 0-3 of one word of
// every block, each through its S-box (type 1: S1 S2 S3 S4; type 2: S3 S4 S1 S2) with the
// round key. Mixed() is for one whole block per register: each byte through the S-box its
// position asks for in a round of the given type (0: S1 S2 S3 S4 on positions 0 1 2 3 modulo
// 4; 1: S3 S4 S1 S2).
#pragma once
#include "securevol/aria_internal.h"

namespace kelvara::aria_detail {
namespace {

template <class V>
struct PositionMasks {
  using Reg = typename V::Reg;
  // Per round type: where S2 rather than S1, where S4 rather than S3, where S3 or S4 at all.
  Reg s2Where[2], s4Where[2], s34Where[2];
  static Reg Mask(int a, int b = -1) {
    alignas(32) uint8_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = (i % 4 == a || i % 4 == b) ? 0xFF : 0;
    return V::Broadcast16(m);
  }
  static PositionMasks Make() {
    PositionMasks p;
    p.s2Where[0] = Mask(1), p.s4Where[0] = Mask(3), p.s34Where[0] = Mask(2, 3);
    p.s2Where[1] = Mask(3), p.s4Where[1] = Mask(1), p.s34Where[1] = Mask(0, 1);
    return p;
  }
};

template <class V>
struct AesSboxes {
  using Reg = typename V::Reg;
  struct Constants {
    Reg shiftRows, invShiftRows, shiftRowsTwice, lowNibble, fLo, fHi, gLo, gHi;
  };
  static Constants Make() {
    const AriaTables& t = Tables();
    // ShiftRows takes byte SR[i] to position i; InvShiftRows is its inverse permutation.
    static const uint8_t kShiftRows[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
    static const uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
    Constants c;
    c.shiftRows = V::Broadcast16(kShiftRows);
    c.invShiftRows = V::Broadcast16(kInvShiftRows);
    uint8_t twice[16];
    for (int i = 0; i < 16; ++i) twice[i] = kShiftRows[kShiftRows[i]];
    c.shiftRowsTwice = V::Broadcast16(twice);
    c.lowNibble = V::Set1(0x0F);
    c.fLo = V::Broadcast16(t.fLo);
    c.fHi = V::Broadcast16(t.fHi);
    c.gLo = V::Broadcast16(t.gLo);
    c.gHi = V::Broadcast16(t.gHi);
    return c;
  }
  static inline Reg Affine(Reg x, Reg lo, Reg hi, Reg mask) {
    Reg l = V::And(x, mask);
    Reg h = V::And(V::Srli16(x, 4), mask);
    return V::Xor(V::Shuffle(lo, l), V::Shuffle(hi, h));
  }
  static inline Reg F(Reg x, const Constants& c) { return Affine(x, c.fLo, c.fHi, c.lowNibble); }
  static inline Reg G(Reg x, const Constants& c) { return Affine(x, c.gLo, c.gHi, c.lowNibble); }
  static inline Reg Sb1(Reg x, const Constants& c) { return V::AesEncLast(V::Shuffle(x, c.invShiftRows), V::Zero()); }
  static inline Reg Sb3(Reg x, const Constants& c) { return V::AesDecLast(V::Shuffle(x, c.shiftRows), V::Zero()); }
  static inline Reg Sb2(Reg x, const Constants& c) { return F(Sb1(x, c), c); }
  static inline Reg Sb4(Reg x, const Constants& c) { return Sb3(G(x, c), c); }
  // Two AES instructions: S1 of every byte, then F where S2 is due; G before S3 where S4 is due.
  static inline Reg Mixed(Reg x, int type, const Constants& c, const PositionMasks<V>& m) {
    Reg a = Sb1(x, c);
    a = _mm_blendv_epi8(a, F(a, c), m.s2Where[type]);
    Reg u = _mm_blendv_epi8(x, G(x, c), m.s4Where[type]);
    return _mm_blendv_epi8(a, Sb3(u, c), m.s34Where[type]);
  }

  // Sliced, the bytes of a register are 16 different blocks, so the AES instructions' own
  // ShiftRows only moves blocks between positions. It is left in: AESENCLAST moves every
  // register's blocks by ShiftRows, AESDECLAST by its inverse, and one shuffle by ShiftRows
  // twice after it brings those registers to the same order as the others. After a multiple of
  // four rounds the blocks are back in place (Finish puts them back after 14). The AES
  // instructions also add the round key after their S-box, so the kernel runs on
  // sboxOutputKeys: each key moved through the diffusion layer to the S-box output before it
  // (and through F's linear part where S2 is due), after the first key itself.
  static constexpr bool kKeysAtOutput = true;
  static inline Reg S1Out(Reg x, Reg k, const Constants&) { return V::AesEncLast(x, k); }
  static inline Reg S2Out(Reg x, Reg k, const Constants& c) { return F(V::AesEncLast(x, k), c); }
  static inline Reg S3Out(Reg x, Reg k, const Constants& c) {
    return V::Shuffle(V::AesDecLast(x, k), c.shiftRowsTwice);
  }
  static inline Reg S4Out(Reg x, Reg k, const Constants& c) {
    return V::Shuffle(V::AesDecLast(G(x, c), k), c.shiftRowsTwice);
  }
  template <int kType>
  static KELVARA_ARIA_INLINE void SubstWord(Reg w[4], const Reg k[4], const Constants& c) {
    if (kType == 1) {
      w[0] = S1Out(w[0], k[0], c);
      w[1] = S2Out(w[1], k[1], c);
      w[2] = S3Out(w[2], k[2], c);
      w[3] = S4Out(w[3], k[3], c);
    } else {
      w[0] = S3Out(w[0], k[0], c);
      w[1] = S4Out(w[1], k[1], c);
      w[2] = S1Out(w[2], k[2], c);
      w[3] = S2Out(w[3], k[3], c);
    }
  }
  static KELVARA_ARIA_INLINE void Finish(Reg r[16], int rounds, const Constants& c) {
    if (rounds % 4 == 0) return;
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) r[j] = V::Shuffle(r[j], c.shiftRowsTwice);
  }
};

template <class V>
struct GfniSboxes {
  using Reg = typename V::Reg;
  struct Constants {
    Reg sb1, sb2, sb3Pre, sb4Pre, identity;
  };
  static Constants Make() {
    const AriaTables& t = Tables();
    Constants c;
    c.sb1 = V::Set1x64(t.gfSb1);
    c.sb2 = V::Set1x64(t.gfSb2);
    c.sb3Pre = V::Set1x64(t.gfSb3Pre);
    c.sb4Pre = V::Set1x64(t.gfSb4Pre);
    c.identity = V::Set1x64(kGfIdentity);
    return c;
  }
  static inline Reg Sb1(Reg x, const Constants& c) { return V::template GfAffineInverse<kGfSb1Constant>(x, c.sb1); }
  static inline Reg Sb2(Reg x, const Constants& c) { return V::template GfAffineInverse<kGfSb2Constant>(x, c.sb2); }
  static inline Reg Sb3(Reg x, const Constants& c) {
    return V::template GfAffineInverse<0>(V::template GfAffine<kGfSb3PreConstant>(x, c.sb3Pre), c.identity);
  }
  static inline Reg Sb4(Reg x, const Constants& c) {
    return V::template GfAffineInverse<0>(V::template GfAffine<kGfSb4PreConstant>(x, c.sb4Pre), c.identity);
  }
  // S1 and S2 of every byte side by side, and the affine maps before S3 and S4, picked by
  // position; one more inversion gives S3 and S4.
  static inline Reg Mixed(Reg x, int type, const Constants& c, const PositionMasks<V>& m) {
    Reg a = _mm_blendv_epi8(Sb1(x, c), Sb2(x, c), m.s2Where[type]);
    Reg pre = _mm_blendv_epi8(V::template GfAffine<kGfSb3PreConstant>(x, c.sb3Pre),
                              V::template GfAffine<kGfSb4PreConstant>(x, c.sb4Pre), m.s4Where[type]);
    return _mm_blendv_epi8(a, V::template GfAffineInverse<0>(pre, c.identity), m.s34Where[type]);
  }

  // The round key is added before the S-boxes, as the cipher defines it.
  static constexpr bool kKeysAtOutput = false;
  template <int kType>
  static KELVARA_ARIA_INLINE void SubstWord(Reg w[4], const Reg k[4], const Constants& c) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) w[j] = V::Xor(w[j], k[j]);
    if (kType == 1) {
      w[0] = Sb1(w[0], c), w[1] = Sb2(w[1], c), w[2] = Sb3(w[2], c), w[3] = Sb4(w[3], c);
    } else {
      w[0] = Sb3(w[0], c), w[1] = Sb4(w[1], c), w[2] = Sb1(w[2], c), w[3] = Sb2(w[3], c);
    }
  }
  static KELVARA_ARIA_INLINE void Finish(Reg*, int, const Constants&) {}
};

}  // namespace
}  // namespace kelvara::aria_detail
