// Sector I/O of a mounted secure volume through the sector cipher.
#include "driver/secure_sector_backend.h"
#if __has_include("platform/fuse_block_file.h")

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/installation_settings.h"

namespace kelvara::driver {

namespace {

// Writes are enciphered in a locked scratch buffer of this size, chunk by chunk.
constexpr size_t kScratchBytes = 256 * 1024;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

uint32_t SecureSectorBackend::Open(std::unique_ptr<PhysicalDrive> drive, const MountParameters& p,
                                   std::unique_ptr<SecureSectorBackend>* out) {
  std::unique_ptr<SecureSectorBackend> b(new SecureSectorBackend());
  b->cipher_ = SectorCipher::Create(p.cipherId, p.key, p.chaining, p.encryptionRatio, installation::SectorIvBase());
  if (!b->cipher_) return ERROR_INVALID_PARAMETER;
  b->scratch_ = SecureBuffer(std::max<size_t>(kScratchBytes, p.sectorSize));
  if (b->scratch_.Empty()) return ERROR_NOT_ENOUGH_MEMORY;

  // The key check sector: the pattern at 64 when the key is right. A remote server never hands
  // that sector out; the client checked the password on the volume's header before mounting.
  if (!p.IsRemote()) {
    uint8_t* sector = b->scratch_.Data();
    WinError err = drive->ReadExact(p.regionStart, sector, p.sectorSize);
    if (err != ERROR_SUCCESS) return err;
    if (!b->cipher_->Decrypt(sector, p.sectorSize, p.sectorSize, SectorCipher::kKeyCheckSectorNumber))
      return ERROR_INVALID_PARAMETER;
    auto pattern = installation::KeyCheckPattern();
    bool match = ConstantTimeEqual(sector + 64, pattern.data(), pattern.size());
    b->scratch_.Wipe();
    if (!match) return kKeyMismatch;
  }

  b->drive_ = std::move(drive);
  b->dataStart_ = p.regionStart + p.sectorSize;
  b->dataLength_ = p.dataLength;
  b->sectorSize_ = p.sectorSize;
  b->readOnly_ = p.readOnly;
  b->Touch();
  *out = std::move(b);
  return 0;
}

void SecureSectorBackend::Touch() { lastUseMs_.store(NowMs(), std::memory_order_relaxed); }

uint32_t SecureSectorBackend::IdleSeconds() const {
  int64_t idle = (NowMs() - lastUseMs_.load(std::memory_order_relaxed)) / 1000;
  return idle < 0 ? 0 : idle > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(idle);
}

bool SecureSectorBackend::InRange(uint64_t byteOffset, uint32_t length) const {
  return byteOffset % sectorSize_ == 0 && length % sectorSize_ == 0 && byteOffset <= dataLength_ &&
         length <= dataLength_ - byteOffset;
}

WinError SecureSectorBackend::ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) {
  if (!InRange(byteOffset, length)) return ERROR_INVALID_PARAMETER;
  Touch();
  WinError err = drive_->ReadExact(dataStart_ + byteOffset, buffer, length);
  if (err != ERROR_SUCCESS) return err;
  if (!cipher_->Decrypt(static_cast<uint8_t*>(buffer), length, sectorSize_, FirstSector(byteOffset)))
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

WinError SecureSectorBackend::WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) {
  if (readOnly_) return ERROR_WRITE_PROTECT;
  if (!InRange(byteOffset, length)) return ERROR_INVALID_PARAMETER;
  Touch();
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t chunkMax = scratch_.Size() / sectorSize_ * sectorSize_;
  for (uint32_t done = 0; done < length;) {
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(chunkMax, length - done));
    std::memcpy(scratch_.Data(), in + done, chunk);
    if (!cipher_->Encrypt(scratch_.Data(), chunk, sectorSize_, FirstSector(byteOffset + done)))
      return ERROR_INVALID_PARAMETER;
    WinError err = drive_->WriteExact(dataStart_ + byteOffset + done, scratch_.Data(), chunk);
    if (err != ERROR_SUCCESS) return err;
    done += chunk;
  }
  scratch_.Wipe();
  return ERROR_SUCCESS;
}

WinError SecureSectorBackend::Flush() { return drive_->Flush(); }

}  // namespace kelvara::driver
#endif
