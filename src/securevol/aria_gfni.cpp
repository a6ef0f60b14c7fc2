// ARIA on GFNI and AVX2, the S-boxes from the GF(2^8) affine-inverse instruction (one or two
// instructions each instead of an AES instruction plus nibble look-ups): a few blocks each
// whole in a register, 16 byte-sliced in 128-bit registers, 32 in 256-bit registers (the
// sliced ones also as CBC chains side by side). Compiled with -mgfni -mavx2, called only when
// the processor has them.
#include "securevol/aria_chains.h"
#include "securevol/aria_internal.h"
#include "securevol/aria_register_path.h"
#include "securevol/aria_sboxes.h"
#include "securevol/aria_sliced.h"

namespace kelvara::aria_detail {

void CryptFewGfni(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount) {
  RegisterAria<GfniSboxes<V128>>::CryptFew(keys, data, blockCount);
}

void Crypt16Gfni(const AriaRoundKeys& keys, uint8_t* data, size_t groups) {
  SlicedAria<V128, GfniSboxes<V128>>::Crypt(keys, data, groups);
}

void Crypt32Gfni(const AriaRoundKeys& keys, uint8_t* data, size_t groups) {
  SlicedAria<V256, GfniSboxes<V256>>::Crypt(keys, data, groups);
}

void EncryptChains16Gfni(const AriaRoundKeys& keys, const AriaChains& chains, size_t first, size_t count) {
  ChainedAria<V128, GfniSboxes<V128>>::Encrypt(keys, chains, first, count);
}

void EncryptChains32Gfni(const AriaRoundKeys& keys, const AriaChains& chains, size_t first, size_t count) {
  ChainedAria<V256, GfniSboxes<V256>>::Encrypt(keys, chains, first, count);
}

}  // namespace kelvara::aria_detail
