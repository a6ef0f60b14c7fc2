// Password check on fetched header sectors (see remote_login.h).
#include "remote/remote_login.h"

#include <cstring>

#include "remote/remote_client.h"
#include "securevol/header_codec.h"
#include "securevol/key_blocks.h"
#include "securevol/secure_memory.h"

namespace kelvara {

RemoteHeaderCheck CheckRemoteHeader(const std::vector<uint8_t>& reply, const PartitionRecord& partition,
                                    uint32_t bytesPerSector, char* password, SecureHeaderInfo* info,
                                    uint8_t driverKeyBlock[sizeof(DriverKeyBlock)]) {
  auto fail = [&](RemoteHeaderCheck result) {
    OverwritePassword(password);
    return result;
  };
  if (reply.size() != kHeaderReplySize) return fail(RemoteHeaderCheck::kNotSecureHeader);
  auto codec = HeaderCodec::Create();
  SecureBuffer sectors(1024);
  if (!codec || sectors.Empty()) return fail(RemoteHeaderCheck::kNotSecureHeader);
  std::memcpy(sectors.Data(), reply.data() + kHeaderReplyOffset + offsetof(HeaderDataWire, firstSector), 1024);
  codec->Decrypt(sectors.Data(), 1024);

  // The same checks as a local header: signature (either form), magic, and the geometry of the
  // partition the server listed with the disk's sector size.
  SecureVolumeLocation where;
  where.bytesPerSector = bytesPerSector;
  where.partitionStartByte = partition.startingOffset;
  where.partitionLengthBytes = partition.partitionLength;
  const DiskGeometry geometry{partition.startingOffset + partition.partitionLength, bytesPerSector};
  SecureHeaderInfo decoded;
  if (DecodeSecureHeader(sectors.Data(), 512, where, geometry, &decoded) != ERROR_SUCCESS)
    return fail(RemoteHeaderCheck::kNotSecureHeader);

  uint8_t* keyBlock = sectors.Data() + 512;
  KeyBlockDisk kb;
  std::memcpy(&kb, keyBlock, sizeof kb);
  if (kb.driver.magic != kKeyBlockMagic) return fail(RemoteHeaderCheck::kNotSecureHeader);
  if (!VerifyVolumePassword(*codec, password, keyBlock)) return RemoteHeaderCheck::kWrongPassword;

  if (info) *info = decoded;
  // Bytes 16 to 143 of the key block, completed as the login completes a local one.
  std::memcpy(driverKeyBlock, keyBlock + offsetof(KeyBlockDisk, driver), sizeof(DriverKeyBlock));
  auto* dkb = reinterpret_cast<DriverKeyBlock*>(driverKeyBlock);
  dkb->iterations = kPbkdf2Iterations;
  dkb->cipherId = decoded.cipherId;
  dkb->encryptionRatio = decoded.encryptionRatio;
  SecureWipe(&kb, sizeof kb);
  return RemoteHeaderCheck::kOk;
}

}  // namespace kelvara
