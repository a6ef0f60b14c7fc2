// What the ARIA implementations share inside securevol: the S-box tables (built once by
// aria.cpp from their definitions) and the processor-specific round kernels, each in its own
// file compiled for the instructions it needs and called only after the run-time check:
//  - aria_aesni.cpp (AES-NI + AVX): a few blocks each whole in a register, and 16 blocks
//    byte-sliced in 128-bit registers, the S-boxes from the AES instructions;
//  - aria_vaes.cpp (VAES + AVX2): 32 blocks byte-sliced in 256-bit registers, the same way;
//  - aria_gfni.cpp (GFNI + AVX2): the same shapes (a few, 16, 32) with the S-boxes from the
//    GF(2^8) affine-inverse instruction.
// The 16- and 32-block kernels also run CBC chains side by side (aria_chains.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "securevol/aria.h"

namespace kelvara::aria_detail {

struct AriaTables {
  uint8_t sb[4][256];  // SB1, SB2, SB3 = SB1^-1, SB4 = SB2^-1
  // Affine maps between the S-boxes as nibble tables: SB2(x) = F(SB1(x)), SB4(x) = SB3(G(x)).
  uint8_t fLo[16], fHi[16], gLo[16], gHi[16];
  // The diffusion matrix as seven byte selections: output byte i is the XOR of input bytes
  // diffusion[0][i] ... diffusion[6][i].
  uint8_t diffusion[7][16];
  // The S-boxes as GF2P8AFFINEQB matrices (row i of the map in byte 7 - i):
  // S1(x) = gfSb1 * x^-1 + 0x63, S2(x) = gfSb2 * x^-1 + 0xE2, S3(x) = (gfSb3Pre * x + 0x05)^-1,
  // S4(x) = (gfSb4Pre * x + 0x2C)^-1. gfniForms says every byte was checked to fit these forms.
  uint64_t gfSb1, gfSb2, gfSb3Pre, gfSb4Pre;
  bool gfniForms;
};

inline constexpr uint64_t kGfIdentity = 0x0102040810204080ull;
inline constexpr int kGfSb1Constant = 0x63, kGfSb2Constant = 0xE2;
inline constexpr int kGfSb3PreConstant = 0x05, kGfSb4PreConstant = 0x2C;

const AriaTables& Tables();

// The largest block count the register path takes; more go to the sliced kernels.
inline constexpr size_t kAriaRegisterMaxBlocks = 6;

// 1 to kAriaRegisterMaxBlocks independent blocks in place.
void CryptFewAesNi(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount);
void CryptFewGfni(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount);
// groups times 16 blocks in place.
void Crypt16AesNi(const AriaRoundKeys& keys, uint8_t* data, size_t groups);
void Crypt16Gfni(const AriaRoundKeys& keys, uint8_t* data, size_t groups);
// groups times 32 blocks in place.
void Crypt32Vaes(const AriaRoundKeys& keys, uint8_t* data, size_t groups);
void Crypt32Gfni(const AriaRoundKeys& keys, uint8_t* data, size_t groups);
// Chains [first, first + count) of AriaEncryptChains, 16 or 32 lanes side by side
// (aria_chains.h).
void EncryptChains16AesNi(const AriaRoundKeys& keys, const AriaChains& chains, size_t first, size_t count);
void EncryptChains16Gfni(const AriaRoundKeys& keys, const AriaChains& chains, size_t first, size_t count);
void EncryptChains32Vaes(const AriaRoundKeys& keys, const AriaChains& chains, size_t first, size_t count);
void EncryptChains32Gfni(const AriaRoundKeys& keys, const AriaChains& chains, size_t first, size_t count);

}  // namespace kelvara::aria_detail
