// The decrypted data area of a secure volume as a sector backend for the FUSE block file: reads
// decrypt and writes encrypt every sector with the sector cipher under its absolute sector
// number on the physical disk. Opening checks the key check sector (one sector before the data
// area) against the installation's pattern, so a wrong key is refused before any data sector is
// read or written. The backend also remembers when it was last read or written, for the
// driver's per-letter idle counter.
//
// The block file calls it from several threads at once. A sector cipher object runs one
// transfer at a time, so each call borrows a cipher lane (a cipher and its locked scratch buffer)
// from a small pool, made on demand up to the number of calls that ever ran at once; the master
// key stays in locked memory for as long as the volume is mounted, to key further lanes.
#pragma once
#if __has_include("platform/fuse_block_file.h")
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
  ~SecureSectorBackend() override;

  uint64_t SizeBytes() const override { return dataLength_; }
  uint32_t SectorSize() const override { return sectorSize_; }
  bool ReadOnly() const override { return readOnly_; }
  WinError ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) override;
  WinError WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) override;
  WinError Flush() override;
  // Large requests are worth cutting into pieces: a local volume spends its time in the cipher,
  // and a remote one gets several block requests out on its connection at once (measured on a
  // loopback server: 1 MiB reads 1.9 -> 2.5 GB/s, writes 1.3 -> 1.7 GB/s), its deciphering side
  // by side as well.
  uint32_t ParallelPieceBytes() const override { return 128 * 1024; }

  uint32_t IdleSeconds() const;

 private:
  struct Lane;
  class LaneLease;
  SecureSectorBackend() = default;
  std::unique_ptr<Lane> MakeLane(WinError* error) const;
  bool InRange(uint64_t byteOffset, uint32_t length) const;
  uint32_t FirstSector(uint64_t byteOffset) const {
    return static_cast<uint32_t>((dataStart_ + byteOffset) / sectorSize_);
  }
  void Touch();

  std::unique_ptr<PhysicalDrive> drive_;
  SecureBuffer key_;
  uint8_t cipherId_ = 0, chaining_ = 1, ratio_ = 0;
  std::mutex laneMutex_;
  std::vector<std::unique_ptr<Lane>> idleLanes_;
  uint64_t dataStart_ = 0;
  uint64_t dataLength_ = 0;
  uint32_t sectorSize_ = 512;
  bool readOnly_ = false;
  std::atomic<int64_t> lastUseMs_{0};
};

}  // namespace kelvara::driver
#endif
