// The byte-sliced ARIA rounds, written once for any register width and S-box instructions.
// After the transpose, register j holds byte j of every block (16 blocks per 128-bit lane), so
// the diffusion layer is plain XORs of registers and each S-box applies to whole registers.
//
// Included only by the kernel files, each compiled for its instruction set; V is the register
// type (aria_registers.h), S the S-boxes (aria_sboxes.h). Everything here has internal linkage
// so that the differently compiled copies never meet at link time.
#pragma once
#include "securevol/aria_internal.h"
#include "securevol/aria_registers.h"

namespace kelvara::aria_detail {
namespace {

template <class V, class S>
struct SlicedAria {
  using Reg = typename V::Reg;
  static constexpr size_t kBlocks = 16 * V::kLanes;

  using Constants = typename S::Constants;

  // Four rounds of interleaving bytes turn 16 rows of 16 bytes into their transpose (per lane);
  // the same shuffle is its own inverse.
  static inline void Transpose(Reg r[16]) {
    for (int stage = 0; stage < 4; ++stage) {
      Reg t[16];
      for (int i = 0; i < 8; ++i) {
        t[2 * i] = V::UnpackLo8(r[i], r[i + 8]);
        t[2 * i + 1] = V::UnpackHi8(r[i], r[i + 8]);
      }
      for (int i = 0; i < 16; ++i) r[i] = t[i];
    }
  }

  // Type 1 (odd rounds) uses SB1, SB2, SB3, SB4 on byte positions 0, 1, 2, 3 modulo 4; type 2
  // (even rounds) uses SB3, SB4, SB1, SB2.
  static inline void Subst(Reg r[16], int type, const Constants& c) {
    if (type == 1) {
#pragma GCC unroll 4
      for (int i = 0; i < 16; i += 4) {
        r[i] = S::Sb1(r[i], c);
        r[i + 1] = S::Sb2(r[i + 1], c);
        r[i + 2] = S::Sb3(r[i + 2], c);
        r[i + 3] = S::Sb4(r[i + 3], c);
      }
    } else {
#pragma GCC unroll 4
      for (int i = 0; i < 16; i += 4) {
        r[i] = S::Sb3(r[i], c);
        r[i + 1] = S::Sb4(r[i + 1], c);
        r[i + 2] = S::Sb1(r[i + 2], c);
        r[i + 3] = S::Sb2(r[i + 3], c);
      }
    }
  }

  static inline void Diffuse(Reg x[16]) {
    auto X = [](Reg a, Reg b) { return V::Xor(a, b); };
    // Pairs that several output rows share.
    Reg p01 = X(x[0], x[1]), p23 = X(x[2], x[3]), p45 = X(x[4], x[5]), p67 = X(x[6], x[7]);
    Reg p89 = X(x[8], x[9]), pab = X(x[10], x[11]), pcd = X(x[12], x[13]), pef = X(x[14], x[15]);
    Reg y[16];
    y[0] = X(X(X(x[3], x[4]), X(x[6], x[13])), X(x[14], p89));
    y[1] = X(X(X(x[2], x[5]), X(x[7], x[12])), X(x[15], p89));
    y[2] = X(X(X(x[1], x[4]), X(x[6], x[12])), X(x[15], pab));
    y[3] = X(X(X(x[0], x[5]), X(x[7], x[13])), X(x[14], pab));
    y[4] = X(X(X(x[0], x[2]), X(x[5], x[8])), X(x[11], pef));
    y[5] = X(X(X(x[1], x[3]), X(x[4], x[9])), X(x[10], pef));
    y[6] = X(X(X(x[0], x[2]), X(x[7], x[9])), X(x[10], pcd));
    y[7] = X(X(X(x[1], x[3]), X(x[6], x[8])), X(x[11], pcd));
    y[8] = X(X(X(x[4], x[7]), X(x[10], x[13])), X(x[15], p01));
    y[9] = X(X(X(x[5], x[6]), X(x[11], x[12])), X(x[14], p01));
    y[10] = X(X(X(x[5], x[6]), X(x[8], x[13])), X(x[15], p23));
    y[11] = X(X(X(x[4], x[7]), X(x[9], x[12])), X(x[14], p23));
    y[12] = X(X(X(x[1], x[2]), X(x[9], x[11])), X(x[12], p67));
    y[13] = X(X(X(x[0], x[3]), X(x[8], x[10])), X(x[13], p67));
    y[14] = X(X(X(x[0], x[3]), X(x[9], x[11])), X(x[14], p45));
    y[15] = X(X(X(x[1], x[2]), X(x[8], x[10])), X(x[15], p45));
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = y[i];
  }

  static inline void AddKey(Reg r[16], const uint8_t rk[16]) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) r[j] = V::Xor(r[j], V::Set1(rk[j]));
  }

  // kBlocks blocks in place.
  static void Crypt(const AriaRoundKeys& keys, uint8_t* data) {
    static const Constants c = S::Make();
    Reg r[16];
    for (int i = 0; i < 16; ++i) r[i] = V::LoadRow(data, i);
    Transpose(r);
    const int rounds = keys.rounds;
    for (int i = 0; i + 1 < rounds - 1; i += 2) {
      AddKey(r, keys.rk[i]);
      Subst(r, 1, c);
      Diffuse(r);
      AddKey(r, keys.rk[i + 1]);
      Subst(r, 2, c);
      Diffuse(r);
    }
    // rounds is even: rounds - 1 is odd, so one odd round is left, then the last round.
    AddKey(r, keys.rk[rounds - 2]);
    Subst(r, 1, c);
    Diffuse(r);
    AddKey(r, keys.rk[rounds - 1]);
    Subst(r, 2, c);
    AddKey(r, keys.rk[rounds]);
    Transpose(r);
    for (int i = 0; i < 16; ++i) V::StoreRow(data, i, r[i]);
    for (auto& v : r) v = V::Zero();
  }
};

}  // namespace
}  // namespace kelvara::aria_detail
