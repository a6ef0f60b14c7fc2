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

  SecureHeaderDisk h;
  std::memcpy(&h, sectors.Data(), sizeof h);
  const bool current = std::memcmp(h.signature, kSignatureCurrent, kSignatureLength) == 0;
  const bool earlier = std::memcmp(h.signature, kSignatureEarlier, kSignatureLength) == 0;
  const uint64_t start = partition.startingOffset, end = partition.startingOffset + partition.partitionLength;
  // The same geometry rules as a local header: its own partition, data 1 MiB in, inside the
  // partition, the disk's sector size.
  if ((!current && !earlier) || h.magic != kHeaderMagic || h.bytesPerSector != bytesPerSector ||
      h.partitionStartByte != start || h.headerAreaBytes != kHeaderAreaSize ||
      h.dataStartByte != start + kHeaderAreaSize || h.dataLengthBytes == 0 || h.dataLengthBytes % bytesPerSector ||
      end < start || h.dataStartByte > end || h.dataLengthBytes > end - h.dataStartByte)
    return fail(RemoteHeaderCheck::kNotSecureHeader);

  uint8_t* keyBlock = sectors.Data() + 512;
  KeyBlockDisk kb;
  std::memcpy(&kb, keyBlock, sizeof kb);
  if (kb.driver.magic != kKeyBlockMagic) return fail(RemoteHeaderCheck::kNotSecureHeader);
  if (!VerifyVolumePassword(*codec, password, keyBlock)) return RemoteHeaderCheck::kWrongPassword;

  if (info) {
    *info = SecureHeaderInfo{};
    info->earlierSignature = earlier;
    info->magic = h.magic;
    info->diskSizeBytes = h.diskSizeBytes;
    info->bytesPerSector = h.bytesPerSector;
    info->partitionStartByte = h.partitionStartByte;
    info->headerAreaBytes = h.headerAreaBytes;
    info->dataStartByte = h.dataStartByte;
    info->dataLengthBytes = h.dataLengthBytes;
    std::memcpy(info->volumeId, h.volumeId, 32);
    info->cipherId = h.cipherId;
    info->encryptionRatio = h.encryptionRatio;
    std::memcpy(&info->creationTime, &h.creationTime, sizeof info->creationTime);
  }
  // Bytes 16 to 143 of the key block, completed as the login completes a local one.
  std::memcpy(driverKeyBlock, keyBlock + offsetof(KeyBlockDisk, driver), sizeof(DriverKeyBlock));
  auto* dkb = reinterpret_cast<DriverKeyBlock*>(driverKeyBlock);
  dkb->iterations = kPbkdf2Iterations;
  dkb->cipherId = h.cipherId;
  dkb->encryptionRatio = h.encryptionRatio;
  SecureWipe(&kb, sizeof kb);
  return RemoteHeaderCheck::kOk;
}

}  // namespace kelvara
