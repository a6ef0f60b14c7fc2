// ARIA on AES-NI and AVX (128-bit registers), the S-boxes from the AES instructions: a few
// blocks each whole in a register, or 16 byte-sliced (also as 16 CBC chains side by side).
// Compiled with -maes -mavx, called only when the processor has both.
#include "securevol/aria_chains.h"
#include "securevol/aria_internal.h"
#include "securevol/aria_register_path.h"
#include "securevol/aria_sboxes.h"
#include "securevol/aria_sliced.h"

namespace kelvara::aria_detail {

void CryptFewAesNi(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount) {
  RegisterAria<AesSboxes<V128>>::CryptFew(keys, data, blockCount);
}

void Crypt16AesNi(const AriaRoundKeys& keys, uint8_t* data, size_t groups) {
  SlicedAria<V128, AesSboxes<V128>>::Crypt(keys, data, groups);
}

void EncryptChains16AesNi(const AriaRoundKeys& keys, const AriaChains& chains, size_t first, size_t count) {
  ChainedAria<V128, AesSboxes<V128>>::Encrypt(keys, chains, first, count);
}

}  // namespace kelvara::aria_detail
