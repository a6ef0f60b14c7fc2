// Sector I/O of a mounted secure volume through the sector cipher.
#include "driver/secure_sector_backend.h"
#if __has_include("platform/fuse_block_file.h")

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/installation_settings.h"

namespace kelvara::driver {

namespace {

// Writes are enciphered in a lane's locked scratch buffer of this size, chunk by chunk.
constexpr size_t kScratchBytes = 256 * 1024;

// The steady clock keeps idle times right when the system time is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The scratch buffer serves writes and the key check in Open; reads decipher in the caller's
// buffer and leave it alone.
struct SecureSectorBackend::Lane {
  std::unique_ptr<SectorCipher> cipher;
  SecureBuffer scratch;
};

// Defined here because the pool's unique_ptr needs the complete Lane type to destroy its elements,
// and the header only declares it.
SecureSectorBackend::~SecureSectorBackend() = default;

// One lane for the length of a call: an idle one, or a new one when all are busy. Back to the
// pool at the end, its scratch wiped.
class SecureSectorBackend::LaneLease {
 public:
  explicit LaneLease(SecureSectorBackend* owner) : owner_(owner) {
    {
      std::lock_guard<std::mutex> lock(owner_->laneMutex_);
      if (!owner_->idleLanes_.empty()) {
        lane_ = std::move(owner_->idleLanes_.back());
        owner_->idleLanes_.pop_back();
      }
    }
    // Made outside the lock, so that keying a new cipher does not hold up other calls. The error
    // detail is dropped; callers test the lease and report ERROR_NOT_ENOUGH_MEMORY.
    if (!lane_) lane_ = owner_->MakeLane(nullptr);
  }
  ~LaneLease() {
    if (!lane_) return;
    std::lock_guard<std::mutex> lock(owner_->laneMutex_);
    owner_->idleLanes_.push_back(std::move(lane_));
  }
  LaneLease(const LaneLease&) = delete;
  LaneLease& operator=(const LaneLease&) = delete;
  Lane* operator->() const { return lane_.get(); }
  explicit operator bool() const { return lane_ != nullptr; }

 private:
  SecureSectorBackend* owner_;
  std::unique_ptr<Lane> lane_;
};

// Reads the key, cipher settings and sector size from the members, so Open must set them before
// its first call.
std::unique_ptr<SecureSectorBackend::Lane> SecureSectorBackend::MakeLane(WinError* error) const {
  auto lane = std::make_unique<Lane>();
  lane->cipher = SectorCipher::Create(cipherId_, key_.Data(), chaining_, ratio_, installation::SectorIvBase());
  if (!lane->cipher) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // At least one whole sector must fit, otherwise the chunk size in WriteSectors would round down
  // to 0 and its loop would not advance.
  lane->scratch = SecureBuffer(std::max<size_t>(kScratchBytes, sectorSize_));
  if (lane->scratch.Empty()) {
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return lane;
}

// Fills a private object and hands it out only at the end, so on failure *out is untouched. The
// first lane is made early because it both proves the cipher settings and deciphers the key check
// sector.
uint32_t SecureSectorBackend::Open(std::unique_ptr<PhysicalDrive> drive, const MountParameters& p,
                                   std::unique_ptr<SecureSectorBackend>* out) {
  std::unique_ptr<SecureSectorBackend> b(new SecureSectorBackend());
  if (!p.key) return ERROR_INVALID_PARAMETER;
  b->key_ = SecureBuffer(32);
  if (b->key_.Empty()) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(b->key_.Data(), p.key, 32);
  b->cipherId_ = p.cipherId;
  b->chaining_ = p.chaining;
  b->ratio_ = p.encryptionRatio;
  b->sectorSize_ = p.sectorSize;
  WinError laneError = ERROR_SUCCESS;
  std::unique_ptr<Lane> lane = b->MakeLane(&laneError);
  if (!lane) return laneError;

  // The key check sector: the pattern at 64 when the key is right. A remote server never hands
  // that sector out; the client checked the password on the volume's header before mounting.
  if (!p.IsRemote()) {
    uint8_t* sector = lane->scratch.Data();
    WinError err = drive->ReadExact(p.regionStart, sector, p.sectorSize);
    if (err != ERROR_SUCCESS) return err;
    // Deciphered under a fixed sector number, not its position on the disk as data sectors are.
    if (!lane->cipher->Decrypt(sector, p.sectorSize, p.sectorSize, SectorCipher::kKeyCheckSectorNumber))
      return ERROR_INVALID_PARAMETER;
    auto pattern = installation::KeyCheckPattern();
    bool match = ConstantTimeEqual(sector + 64, pattern.data(), pattern.size());
    // Wiped before the result is acted on, so the deciphered sector does not linger after a match
    // or a mismatch.
    lane->scratch.Wipe();
    if (!match) return kKeyMismatch;
  }

  b->drive_ = std::move(drive);
  // Offsets of callers count from here, past the key check sector, which therefore cannot be
  // reached through reads or writes.
  b->dataStart_ = p.regionStart + p.sectorSize;
  b->dataLength_ = p.dataLength;
  b->readOnly_ = p.readOnly;
  b->idleLanes_.push_back(std::move(lane));
  b->Touch();
  *out = std::move(b);
  return 0;
}

void SecureSectorBackend::Touch() { lastUseMs_.store(NowMs(), std::memory_order_relaxed); }

// Whole seconds, fraction dropped: 1999 ms gives 1. A concurrent Touch may make the difference
// negative, which counts as 0.
uint32_t SecureSectorBackend::IdleSeconds() const {
  int64_t idle = (NowMs() - lastUseMs_.load(std::memory_order_relaxed)) / 1000;
  return idle < 0 ? 0 : idle > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(idle);
}

// Comparing with the remaining length avoids an overflowing sum. With a data length of 1048576 and
// an offset of 1048064, 512 bytes fit and 1024 do not.
bool SecureSectorBackend::InRange(uint64_t byteOffset, uint32_t length) const {
  return byteOffset % sectorSize_ == 0 && length % sectorSize_ == 0 && byteOffset <= dataLength_ &&
         length <= dataLength_ - byteOffset;
}

WinError SecureSectorBackend::ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) {
  if (!InRange(byteOffset, length)) return ERROR_INVALID_PARAMETER;
  Touch();
  // The ciphertext lands in the caller's buffer and is deciphered there.
  WinError err = drive_->ReadExact(dataStart_ + byteOffset, buffer, length);
  if (err != ERROR_SUCCESS) return err;
  // Borrowed only after the disk read, so a slow transfer does not keep a cipher from other calls.
  LaneLease lane(this);
  if (!lane) return ERROR_NOT_ENOUGH_MEMORY;
  if (!lane->cipher->Decrypt(static_cast<uint8_t*>(buffer), length, sectorSize_, FirstSector(byteOffset)))
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

WinError SecureSectorBackend::WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) {
  if (readOnly_) return ERROR_WRITE_PROTECT;
  if (!InRange(byteOffset, length)) return ERROR_INVALID_PARAMETER;
  Touch();
  LaneLease lane(this);
  if (!lane) return ERROR_NOT_ENOUGH_MEMORY;
  SecureBuffer& scratch = lane->scratch;
  const auto* in = static_cast<const uint8_t*>(buffer);
  // Rounded down to whole sectors, since the cipher works on sectors. A 600 KiB write with
  // 512-byte sectors goes out as 256, 256 and 88 KiB.
  size_t chunkMax = scratch.Size() / sectorSize_ * sectorSize_;
  WinError result = ERROR_SUCCESS;
  for (uint32_t done = 0; done < length && result == ERROR_SUCCESS;) {
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(chunkMax, length - done));
    // The caller's buffer is const, so enciphering happens in the copy.
    std::memcpy(scratch.Data(), in + done, chunk);
    // The sector number moves on with done, so the split into chunks does not change the
    // ciphertext. A failure ends the loop, but chunks already written stay on the disk.
    if (!lane->cipher->Encrypt(scratch.Data(), chunk, sectorSize_, FirstSector(byteOffset + done)))
      result = ERROR_INVALID_PARAMETER;
    else
      result = drive_->WriteExact(dataStart_ + byteOffset + done, scratch.Data(), chunk);
    done += chunk;
  }
  // The first chunk is the largest, so its size covers all that was used, including plaintext left
  // by a failed Encrypt.
  SecureWipe(scratch.Data(), std::min<size_t>(length, chunkMax));
  return result;
}

WinError SecureSectorBackend::Flush() { return drive_->Flush(); }

}  // namespace kelvara::driver
#endif
