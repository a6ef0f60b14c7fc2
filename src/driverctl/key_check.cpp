#include "driverctl/key_check.h"

#include "driverctl/sector_cipher.h"
#include "platform/installation_settings.h"
#include "securevol/header_layout.h"
#include "securevol/key_blocks.h"
#include "securevol/secure_memory.h"

namespace kelvara {

bool KeyCheckSectorOpens(const uint8_t* driverKeyBlock, uint8_t* sector, uint32_t sectorSize) {
  if (!driverKeyBlock || !sector || sectorSize < 512) return false;
  const auto* dkb = reinterpret_cast<const DriverKeyBlock*>(driverKeyBlock);
  SecureBuffer key(kMasterKeyLength);
  bool opens = false;
  if (!key.Empty() && UnwrapDriverKeyBlock(driverKeyBlock, key.Data()) == DriverKeyResult::kOk) {
    auto cipher = SectorCipher::Create(dkb->cipherId, key.Data(), dkb->chaining, dkb->encryptionRatio,
                                       installation::SectorIvBase());
    if (cipher && cipher->Decrypt(sector, sectorSize, sectorSize, SectorCipher::kKeyCheckSectorNumber)) {
      auto pattern = installation::KeyCheckPattern();
      opens = ConstantTimeEqual(sector + 64, pattern.data(), pattern.size());
    }
  }
  SecureWipe(sector, sectorSize);
  return opens;
}

}  // namespace kelvara
