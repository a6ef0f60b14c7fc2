// ARIA on VAES and AVX2: 32 blocks byte-sliced in 256-bit registers, the S-boxes from the AES
// instructions of that width. Compiled with -maes -mavx2 -mvaes, called only when the processor
// has them.
#include "securevol/aria_internal.h"
#include "securevol/aria_sboxes.h"
#include "securevol/aria_sliced.h"

namespace kelvara::aria_detail {

void Crypt32Vaes(const AriaRoundKeys& keys, uint8_t* data) { SlicedAria<V256, AesSboxes<V256>>::Crypt(keys, data); }

}  // namespace kelvara::aria_detail
