// ARIA on VAES and AVX2: 32 blocks (or 32 CBC chains) byte-sliced in 256-bit registers, the
// S-boxes from the AES instructions of that width. Compiled with -maes -mavx2 -mvaes, called
// only when the processor has them.
#include "securevol/aria_chains.h"
#include "securevol/aria_internal.h"
#include "securevol/aria_sboxes.h"
#include "securevol/aria_sliced.h"

namespace kelvara::aria_detail {

void Crypt32Vaes(const AriaRoundKeys& keys, uint8_t* data, size_t groups) {
  SlicedAria<V256, AesSboxes<V256>>::Crypt(keys, data, groups);
}

void EncryptChains32Vaes(const AriaRoundKeys& keys, const AriaChains& chains, size_t first, size_t count) {
  ChainedAria<V256, AesSboxes<V256>>::Encrypt(keys, chains, first, count);
}

}  // namespace kelvara::aria_detail
