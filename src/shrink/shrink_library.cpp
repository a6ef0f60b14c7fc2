// The export of the volume-shrink library (Norvaultsh.dll): it hands out the three operations.
#include "shrink/volume_shrink.h"

extern "C" __attribute__((visibility("default"))) int32_t ORBSOFT_KELVARASHK(kelvara::ShrinkOps* table,
                                                                            uint32_t tableSize) {
  return kelvara::shrink::FillShrinkOps(table, tableSize);
}
