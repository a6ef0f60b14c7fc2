// The decrypted data area of a secure volume as a sector backend for the FUSE block file: reads
// decrypt and writes encrypt every sector with the sector cipher under its absolute sector
// number on the physical disk. Opening checks the key check sector (one sector before the data
// area) against the installation's pattern, so a wrong key is refused before any data sector is
// read or written. The backend also remembers when it was last read or written, for the
// driver's per-letter idle counter.
#pragma once
#if __has_include("platform/fuse_block_file.h")
#include <atomic>
#include <cstdint>
#include <memory>

#include "driver/secure_volume_driver.h"
#include "driverctl/sector_cipher.h"
#include "platform/fuse_block_file.h"
#include "platform/physical_drive.h"
#include "securevol/secure_memory.h"

namespace kelvara::driver {

class SecureSectorBackend final : public SectorBackend {
 public:
  static constexpr uint32_t kKeyMismatch = 0xFFFFFFFF;
  // 0, kKeyMismatch, or a Windows error code (reading the key check sector, no memory).
  static uint32_t Open(std::unique_ptr<PhysicalDrive> drive, const MountParameters& parameters,
                       std::unique_ptr<SecureSectorBackend>* out);

  uint64_t SizeBytes() const override { return dataLength_; }
  uint32_t SectorSize() const override { return sectorSize_; }
  bool ReadOnly() const override { return readOnly_; }
  WinError ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) override;
  WinError WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) override;
  WinError Flush() override;

  uint32_t IdleSeconds() const;

 private:
  SecureSectorBackend() = default;
  bool InRange(uint64_t byteOffset, uint32_t length) const;
  uint32_t FirstSector(uint64_t byteOffset) const {
    return static_cast<uint32_t>((dataStart_ + byteOffset) / sectorSize_);
  }
  void Touch();

  std::unique_ptr<PhysicalDrive> drive_;
  std::unique_ptr<SectorCipher> cipher_;
  SecureBuffer scratch_;
  uint64_t dataStart_ = 0;
  uint64_t dataLength_ = 0;
  uint32_t sectorSize_ = 512;
  bool readOnly_ = false;
  std::atomic<int64_t> lastUseMs_{0};
};

}  // namespace kelvara::driver
#endif
