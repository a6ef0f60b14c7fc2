// The byte-sliced ARIA rounds, written once for any register width and S-box instructions.
// After the transpose, register j holds byte j of every block (16 blocks per 128-bit lane), so
// the diffusion layer is plain XORs of registers and each S-box applies to whole registers.
//
// The diffusion matrix is taken apart as in ARIA's 32-bit form, on the four 4-byte words
// T0..T3 of the block: A = W . B . W . M, where M turns each byte of a word into the XOR of the
// word's other three bytes, W mixes the words (T1 ^= T2, T2 ^= T3, T0 ^= T1, T3 ^= T1,
// T2 ^= T0, T1 ^= T2) and B reorders the bytes inside T1, T2 and T3. Sliced, B is only a
// renaming of registers, and the whole layer is 72 register XORs (the direct form, 7 inputs
// into each of 16 outputs, takes 88 even with shared pairs).
//
// Included only by the kernel files, each compiled for its instruction set; V is the register
// type (aria_registers.h), S the S-boxes (aria_sboxes.h). Everything here has internal linkage
// so that the differently compiled copies never meet at link time.
#pragma once
#include "securevol/aria_internal.h"
#include "securevol/aria_registers.h"
#include "securevol/secure_memory.h"

namespace kelvara::aria_detail {
namespace {

template <class V, class S>
struct SlicedAria {
  using Reg = typename V::Reg;
  static constexpr size_t kBlocks = 16 * V::kLanes;

  using Constants = typename S::Constants;

  // Four rounds of interleaving bytes turn 16 rows of 16 bytes into their transpose (per lane);
  // the same shuffle is its own inverse.
  static KELVARA_ARIA_INLINE void Transpose(Reg r[16]) {
#pragma GCC unroll 4
    for (int stage = 0; stage < 4; ++stage) {
      Reg t[16];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        t[2 * i] = V::UnpackLo8(r[i], r[i + 8]);
        t[2 * i + 1] = V::UnpackHi8(r[i], r[i + 8]);
      }
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) r[i] = t[i];
    }
  }

  // M on one word: each byte becomes the XOR of the other three.
  static KELVARA_ARIA_INLINE void MixWordBytes(Reg w[4]) {
    Reg p = V::Xor(w[0], w[1]), q = V::Xor(w[2], w[3]);
    Reg a = w[0], c = w[2];
    w[0] = V::Xor(w[1], q);
    w[1] = V::Xor(a, q);
    w[2] = V::Xor(w[3], p);
    w[3] = V::Xor(c, p);
  }

  // W on byte j of the four words.
  static KELVARA_ARIA_INLINE void MixWords(Reg& t0, Reg& t1, Reg& t2, Reg& t3) {
    t1 = V::Xor(t1, t2);
    t2 = V::Xor(t2, t3);
    t0 = V::Xor(t0, t1);
    t3 = V::Xor(t3, t1);
    t2 = V::Xor(t2, t0);
    t1 = V::Xor(t1, t2);
  }

  // W . B . W on a state whose words have been through M.
  static KELVARA_ARIA_INLINE void DiffuseWords(Reg x[16]) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) MixWords(x[j], x[4 + j], x[8 + j], x[12 + j]);
    // B: byte j of the result is byte j of T0, j ^ 1 of T1, j ^ 2 of T2 and 3 - j of T3.
    Reg y[16];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      y[j] = x[j], y[4 + j] = x[4 + (j ^ 1)], y[8 + j] = x[8 + (j ^ 2)], y[12 + j] = x[12 + 3 - j];
      MixWords(y[j], y[4 + j], y[8 + j], y[12 + j]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = y[i];
  }

  // The round keys either as bytes, each broadcast to a register where it is used, or as those
  // registers made once (WideKeys) for calls of many steps.
  static KELVARA_ARIA_INLINE Reg KeyReg(const uint8_t* k, int j) { return V::Set1(k[j]); }
  static KELVARA_ARIA_INLINE const Reg& KeyReg(const Reg* k, int j) { return k[j]; }

  template <class K>
  static KELVARA_ARIA_INLINE void AddKey(Reg r[16], const K* rk) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) r[j] = V::Xor(r[j], KeyReg(rk, j));
  }

  // One round's S-box layer (S's own key handling) and, unless it is the last, the diffusion.
  template <int kType, bool kLast, class K>
  static KELVARA_ARIA_INLINE void Round(Reg r[16], const K* rk, const Constants& c) {
#pragma GCC unroll 4
    for (int w = 0; w < 4; ++w) {
      Reg k[4] = {KeyReg(rk, 4 * w), KeyReg(rk, 4 * w + 1), KeyReg(rk, 4 * w + 2), KeyReg(rk, 4 * w + 3)};
      S::template SubstWord<kType>(r + 4 * w, k, c);
      if (!kLast) MixWordBytes(r + 4 * w);
    }
    if (!kLast) DiffuseWords(r);
  }

  static const Constants& Consts() {
    static const Constants c = S::Make();
    return c;
  }

  // The key rows the S-boxes take (rounds + 1 of them): the standard round keys, or with
  // S::kKeysAtOutput the first key and then the keys of the schedule for the S-box output.
  static const uint8_t (*KeyRows(const AriaRoundKeys& keys))[16] {
    return S::kKeysAtOutput ? keys.sboxOutputKeys : keys.rk;
  }

  struct WideKeys {
    Reg k[kAriaMaxRounds + 1][16];
    explicit WideKeys(const AriaRoundKeys& keys) {
      const uint8_t(*rows)[16] = KeyRows(keys);
      for (int i = 0; i <= keys.rounds; ++i)
        for (int j = 0; j < 16; ++j) k[i][j] = V::Set1(rows[i][j]);
    }
    ~WideKeys() { SecureWipe(k, sizeof k); }
  };

  // kBlocks blocks, row i of r holding block i (and block 16 + i in the high lane), in place,
  // with the key rows (K: uint8_t or Reg) of `rounds` rounds.
  template <class K>
  static KELVARA_ARIA_INLINE void CryptRows(const K (*rows)[16], int rounds, Reg r[16], const Constants& c) {
    Transpose(r);
    // The S-boxes add row i before round i, or (S::kKeysAtOutput) row i + 1 after it, with
    // row 0 added here.
    const K(*rk)[16] = S::kKeysAtOutput ? rows + 1 : rows;
    if (S::kKeysAtOutput) AddKey(r, rows[0]);
    for (int i = 0; i + 1 < rounds - 1; i += 2) {
      Round<1, false>(r, rk[i], c);
      Round<2, false>(r, rk[i + 1], c);
    }
    // rounds is even: rounds - 1 is odd, so one odd round is left, then the last round.
    Round<1, false>(r, rk[rounds - 2], c);
    Round<2, true>(r, rk[rounds - 1], c);
    if (!S::kKeysAtOutput) AddKey(r, rows[rounds]);
    S::Finish(r, rounds, c);
    Transpose(r);
  }

  template <class K>
  static KELVARA_ARIA_INLINE void CryptGroup(const K (*rows)[16], int rounds, uint8_t* data, const Constants& c) {
    Reg r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = V::LoadRow(data, i);
    CryptRows(rows, rounds, r, c);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      V::StoreRow(data, i, r[i]);
      r[i] = V::Zero();
    }
  }

  // groups times kBlocks blocks in place; for more than one group the keys are broadcast once.
  static void Crypt(const AriaRoundKeys& keys, uint8_t* data, size_t groups) {
    const Constants& c = Consts();
    if (groups == 1) return CryptGroup(KeyRows(keys), keys.rounds, data, c);
    const WideKeys wide(keys);
    for (size_t g = 0; g < groups; ++g) CryptGroup(wide.k, keys.rounds, data + 16 * kBlocks * g, c);
  }
};

}  // namespace
}  // namespace kelvara::aria_detail
