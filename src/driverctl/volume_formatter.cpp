/*
 * Lays down a new encrypted volume on a raw drive: one key check sector at the given offset, then
 * the metadata of an empty FAT file system right behind it. FormatVolume clears the thread's error
 * and hands over to FormatVolumeBody, which checks the arguments, unwraps the key, builds the
 * cipher, writes the key check sector, computes the layout and streams the file system through
 * SectorWriter. The Build functions fill plaintext sectors in memory, and encryption happens just
 * before the write. Result codes travel as return values, while the matching system error travels
 * beside them in a thread-local variable.
 */
#include "driverctl/volume_formatter.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/time.h>

#include "driverctl/sector_cipher.h"
#include "platform/installation_settings.h"
#include "platform/physical_drive.h"
#include "securevol/header_layout.h"
#include "securevol/key_blocks.h"
#include "securevol/secure_memory.h"

namespace kelvara {

namespace {

// Shared by Fail, SectorWriter::Flush and FormatVolume. Being per thread, formats on different
// threads do not overwrite each other's error.
thread_local WinError t_lastFormatError = ERROR_SUCCESS;

constexpr size_t kWriteBufferSize = 64 * 1024;

// Stores the low 16 bits, low byte first, whatever the host's byte order. Higher bits are dropped,
// which lets PutU32 pass its whole value for the lower half.
void PutU16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void PutU32(uint8_t* p, uint32_t v) { PutU16(p, v), PutU16(p + 2, v >> 16); }
void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// Rounds up, so a partly used sector counts as a whole one: 16384 bytes take 32 sectors of 512 or
// 4 of 4096. The divisor must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Collects plaintext sectors, encrypts them under consecutive sector numbers and writes them
// through a 64 KiB buffer.
class SectorWriter {
 public:
  // The buffer must hold at least one sector and outlive the writer, which keeps only a reference.
  // The disk must already be positioned at firstSector, because the writer itself never seeks.
  SectorWriter(PhysicalDrive& disk, SectorCipher& cipher, uint32_t sectorSize, uint32_t firstSector, SecureBuffer& buffer)
      : disk_(disk), cipher_(cipher), s_(sectorSize), next_(firstSector), buffer_(buffer) {
    capacity_ = buffer_.Size() / s_;
  }
  // The next sector to fill (zeroed), or nullptr after a failed write.
  uint8_t* Next() {
    if (failed_) return nullptr;
    // A full buffer is written only when another sector is asked for, so the last sectors stay in
    // memory until the caller calls Flush. A returned pointer is good only until the following
    // call of Next, which may encrypt and reuse the buffer.
    if (used_ == capacity_ && !Flush()) return nullptr;
    uint8_t* p = buffer_.Data() + used_ * s_;
    memset(p, 0, s_);
    ++used_;
    return p;
  }
  bool Zeros(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
      if (!Next()) return false;
    return true;
  }
  bool Flush() {
    if (failed_) return false;
    if (used_ == 0) return true;
    size_t length = used_ * s_;
    // Encrypts in place, so the buffer holds ciphertext afterwards; Next zeroes each slot before
    // handing it out again.
    cipher_.Encrypt(buffer_.Data(), length, s_, next_);
    uint32_t done = 0;
    WinError err = disk_.Write(buffer_.Data(), static_cast<uint32_t>(length), &done);
    // A short write without an error code still counts as a failure.
    if (!err && done != length) err = ERROR_HANDLE_EOF;
    next_ += static_cast<uint32_t>(used_);
    used_ = 0;
    if (err) {
      t_lastFormatError = err;
      // The failure is permanent: later calls of Next and Flush refuse at once, so nothing is
      // written after a gap.
      failed_ = true;
    }
    return !failed_;
  }

 private:
  PhysicalDrive& disk_;
  SectorCipher& cipher_;
  uint32_t s_;
  uint32_t next_;
  SecureBuffer& buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  bool failed_ = false;
};

int Fail(int code, WinError err) {
  t_lastFormatError = err;
  return code;
}

}  // namespace

// The next FormatVolume on this thread resets the value, also when it succeeds, so read it before
// formatting again.
WinError LastFormatError() { return t_lastFormatError; }

bool ParsePhysicalDrivePath(const char* path, uint32_t* diskNumber) {
  if (!path) return false;
  static const char* const kPrefixes[] = {"\\\\.\\PHYSICALDRIVE", "\\Device\\Harddisk"};
  // The prefix is matched without regard to case, and the rest must be one to three digits. With
  // 12 as the rest, v goes from 1 to 12; a partition suffix after the number is refused. The
  // output is written only on success.
  for (const char* prefix : kPrefixes) {
    size_t n = strlen(prefix);
    if (strncasecmp(path, prefix, n) != 0) continue;
    const char* digits = path + n;
    if (!*digits || strlen(digits) > 3) return false;
    uint32_t v = 0;
    for (const char* p = digits; *p; ++p) {
      if (*p < '0' || *p > '9') return false;
      v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    *diskNumber = v;
    return true;
  }
  return false;
}

bool ComputeFatLayout(uint64_t dataLengthBytes, uint32_t sectorSize, FatLayout* out) {
  if (!IsValidSectorSize(sectorSize)) return false;
  const uint64_t s = sectorSize;
  const uint64_t t = dataLengthBytes / s;
  if (t >= (1ull << 32)) return false;
  const uint64_t d = t * s;
  const uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
  // Cluster size in units of 512 bytes, growing with the data area. At 64 MiB it is 4 units, or 2
  // KiB: 4 sectors of 512, while with 4096-byte sectors the division gives 0 and is raised to one
  // sector.
  uint32_t units = d >= 256 * kGiB ? 128 : d >= 64 * kGiB ? 64 : d >= 16 * kGiB ? 32 : d >= 8 * kGiB ? 16
                 : d >= 128 * kMiB ? 8 : d >= 64 * kMiB ? 4 : d >= 32 * kMiB ? 2 : 1;
  uint64_t q = units * 512ull / s;
  if (q == 0) q = 1;
  const uint64_t r = CeilDiv(512 * 32, s);

  FatLayout f;
  f.bytesPerSector = sectorSize;
  f.sectorsPerCluster = static_cast<uint32_t>(q);
  f.totalSectors = t;
  // Also keeps the unsigned subtraction t - r - 2 below from wrapping around.
  if (t <= r + 2 + 2) return false;
  // Each cluster costs its q * s data bytes plus its entry in both FATs: 2 × 1.5 = 3 bytes for
  // FAT12, and likewise 4 for FAT16 and 8 for FAT32. The type is first assumed to be FAT12 and
  // raised when the count is too high for it. For 10 MiB in 512-byte sectors t is 20480 and k is
  // 20326, so FAT16 is chosen; k becomes 20287 and each FAT takes 80 sectors.
  uint64_t k = ((t - r - 2) * s) / (q * s + 3);
  f.fatType = 12;
  f.reservedSectors = 2;
  f.rootEntries = 512;
  f.rootDirectorySectors = static_cast<uint32_t>(r);
  // Two 12-bit entries share three bytes, and an odd count is rounded up to a whole byte: 2001
  // clusters need 3002 bytes, or 6 sectors of 512.
  uint64_t fatSectors = CeilDiv((3 * k + 1) / 2, s);
  if (k >= 4085) {
    f.fatType = 16;
    k = ((t - r - 2) * s) / (q * s + 4);
    fatSectors = CeilDiv(2 * k, s);
  }
  if (k >= 65525) {
    f.fatType = 32;
    f.reservedSectors = 32;
    f.rootEntries = 0;
    f.rootDirectorySectors = static_cast<uint32_t>(q);
    k = ((t - 32) * s) / (q * s + 8);
    fatSectors = CeilDiv(4 * k, s);
  }
  // The reserved area, both FATs, the root directory and one cluster must fit.
  uint64_t meta = f.reservedSectors + 2 * fatSectors + (f.fatType == 32 ? 0 : r);
  // The FAT32 root directory is itself a cluster, so it is added here as q sectors and not in
  // meta.
  if (k == 0 || meta + q + (f.fatType == 32 ? q : 0) > t) return false;
  f.clusterCount = static_cast<uint32_t>(k);
  f.sectorsPerFat = static_cast<uint32_t>(fatSectors);
  // Taken once per layout, so the FAT32 boot sector and its backup carry the same serial.
  f.volumeSerial = static_cast<uint32_t>(time(nullptr));
  *out = f;
  return true;
}

void BuildFatBootSector(const FatLayout& f, uint8_t* b) {
  memset(b, 0, f.bytesPerSector);
  b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
  memcpy(b + 3, "MSDOS5.0", 8);
  PutU16(b + 11, f.bytesPerSector);
  b[13] = static_cast<uint8_t>(f.sectorsPerCluster);
  PutU16(b + 14, f.reservedSectors);
  b[16] = static_cast<uint8_t>(f.numberOfFats);
  PutU16(b + 17, f.rootEntries);
  // The sector count goes into exactly one of two fields, and the other stays zero: 20480 sectors
  // fit the 16-bit field at 19, 100000 go into the 32-bit field at 32. FAT32 uses the 32-bit field
  // whatever its size.
  bool small = f.totalSectors < 0x10000 && f.fatType != 32;
  PutU16(b + 19, small ? static_cast<uint32_t>(f.totalSectors) : 0);
  b[21] = f.media;
  PutU16(b + 22, f.fatType == 32 ? 0 : f.sectorsPerFat);
  PutU16(b + 24, 1);  // sectors per track
  PutU16(b + 26, 1);  // heads
  PutU32(b + 28, 0);  // hidden sectors
  PutU32(b + 32, small ? 0 : static_cast<uint32_t>(f.totalSectors));
  uint8_t* ext = b + 36;
  if (f.fatType == 32) {
    PutU32(b + 36, f.sectorsPerFat);
    PutU16(b + 40, 0);  // flags
    PutU16(b + 42, 0);  // version
    PutU32(b + 44, 2);  // root cluster
    PutU16(b + 48, 1);  // FSInfo sector
    PutU16(b + 50, 6);  // backup boot sector
    // The FAT32 fields take 28 bytes, which moves the common tail from 36 to 64.
    ext = b + 64;
  }
  ext[0] = 0;     // drive number
  ext[1] = 0;     // reserved
  ext[2] = 0x29;  // extended boot signature
  PutU32(ext + 3, f.volumeSerial);
  // The label is exactly 11 characters and is copied without its terminator; a shorter one would
  // need padding with spaces.
  memcpy(ext + 7, kFatVolumeLabel, 11);
  memcpy(ext + 18, f.fatType == 12 ? "FAT12   " : f.fatType == 16 ? "FAT16   " : "FAT32   ", 8);
  // The signature stays at 510 for larger sectors too, not at the sector's end.
  b[510] = 0x55, b[511] = 0xAA;
}

void BuildFsInfoSector(uint32_t sectorSize, uint8_t* b) {
  memset(b, 0, sectorSize);
  PutU32(b + 0, 0x41615252);
  PutU32(b + 484, 0x61417272);
  // All ones mean that the free cluster count and the next free cluster are unknown, so a driver
  // works them out itself.
  PutU32(b + 488, 0xFFFFFFFF);
  PutU32(b + 492, 0xFFFFFFFF);
  b[508] = 0x00, b[509] = 0x00, b[510] = 0x55, b[511] = 0xAA;
}

void BuildKeyCheckSector(uint32_t sectorSize, const uint8_t pattern[8], uint64_t fileTime, uint8_t* b) {
  memset(b, 0, sectorSize);
  memcpy(b + 64, pattern, 8);
  // Big-endian, unlike the FAT fields, which go through PutU16 and PutU32.
  PutBe64(b + 76, fileTime);
  PutBe64(b + 84, fileTime);
  PutBe64(b + 92, 0);
}

void BuildLabelEntry(uint8_t* entry) {
  memset(entry, 0, 32);
  memcpy(entry, kFatVolumeLabel, 11);
  entry[11] = 0x08;  // volume label
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  // Seconds are kept in steps of two: 13:45:30 becomes 13 << 11 | 45 << 5 | 15 = 28079.
  uint32_t dosTime = uint32_t(local.tm_hour) << 11 | uint32_t(local.tm_min) << 5 | uint32_t(local.tm_sec / 2);
  // tm_year counts from 1900 and FAT from 1980, hence the 80; tm_mon starts at zero and FAT months
  // at one.
  uint32_t dosDate = uint32_t(local.tm_year - 80) << 9 | uint32_t(local.tm_mon + 1) << 5 | uint32_t(local.tm_mday);
  PutU16(entry + 22, dosTime);
  PutU16(entry + 24, dosDate);
}

uint64_t LocalFileTimeNow() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  // The zone offset is added before the conversion, so at UTC+1 the result is 3600 seconds ahead
  // of the UTC file time.
  int64_t localSeconds = static_cast<int64_t>(secs) + local.tm_gmtoff;
  return static_cast<uint64_t>(localSeconds + 11644473600ll) * 10000000ull + static_cast<uint64_t>(tv.tv_usec) * 10;
}

namespace {

int FormatVolumeBody(const char* devicePath, uint32_t offsetLow, uint32_t offsetHigh, uint32_t lengthLow,
                     uint32_t lengthHigh, const uint8_t* driverKeyBlock, uint32_t cipherId, uint32_t sectorSize) {
  // 1. Arguments, magic, the key. Only sector sizes the driver mounts are formatted.
  if (!devicePath || !driverKeyBlock) return Fail(kFormatMissingArgument, ERROR_INVALID_PARAMETER);
  uint32_t diskNumber;
  if (!ParsePhysicalDrivePath(devicePath, &diskNumber) || !IsMountableSectorSize(sectorSize) || cipherId < 1 ||
      cipherId > 4)
    return Fail(kFormatMissingArgument, ERROR_INVALID_PARAMETER);
  const uint64_t offset = uint64_t(offsetHigh) << 32 | offsetLow;
  const uint64_t dataLength = uint64_t(lengthHigh) << 32 | lengthLow;
  // Offset and length are bytes and must be whole sectors, since sector numbers are derived from
  // them by division.
  if (offset % sectorSize || dataLength % sectorSize) return Fail(kFormatMissingArgument, ERROR_INVALID_PARAMETER);

  SecureBuffer masterKey(kMasterKeyLength);
  SecureBuffer sector(sectorSize);
  SecureBuffer writeBuffer(kWriteBufferSize > sectorSize ? kWriteBufferSize : sectorSize);
  if (masterKey.Empty() || sector.Empty() || writeBuffer.Empty()) return Fail(kFormatNoMemory, ERROR_NOT_ENOUGH_MEMORY);
  DriverKeyResult unwrap = UnwrapDriverKeyBlock(driverKeyBlock, masterKey.Data());
  if (unwrap == DriverKeyResult::kBadMagic) return Fail(kFormatBadMagic, ERROR_INVALID_DATA);
  if (unwrap != DriverKeyResult::kOk) return Fail(kFormatBadMagic, ERROR_INVALID_DATA);
  const DriverKeyBlock* dkb = reinterpret_cast<const DriverKeyBlock*>(driverKeyBlock);

  // 2. The crypto context.
  std::unique_ptr<SectorCipher> cipher = SectorCipher::Create(
      static_cast<uint8_t>(cipherId), masterKey.Data(), dkb->chaining, dkb->encryptionRatio, installation::SectorIvBase());
  // The cipher has been created from the key by now, so the plain key is wiped here, before any
  // disk access and also when creation failed.
  masterKey.Wipe();
  if (!cipher) return Fail(kFormatNoMemory, ERROR_NOT_ENOUGH_MEMORY);

  // 3. and 4. The key check sector.
  auto pattern = installation::KeyCheckPattern();
  BuildKeyCheckSector(sectorSize, pattern.data(), LocalFileTimeNow(), sector.Data());
  std::unique_ptr<PhysicalDrive> disk;
  if (WinError err = PhysicalDrive::Open(diskNumber, kDriveReadWrite, kShareReadWrite, &disk))
    return Fail(kFormatCannotOpen, err);
  // Checked before the first write, so a drive with another sector size is left untouched.
  if (disk->Geometry().bytesPerSector != sectorSize) return Fail(kFormatCannotOpen, ERROR_INVALID_PARAMETER);
  // This sector is encrypted under a fixed number, not under its position on the disk as the file
  // system sectors are.
  cipher->Encrypt(sector.Data(), sectorSize, sectorSize, SectorCipher::kKeyCheckSectorNumber);
  uint32_t done = 0;
  WinError err = disk->Seek(offset);
  if (!err) err = disk->Write(sector.Data(), sectorSize, &done);
  if (!err && done != sectorSize) err = ERROR_HANDLE_EOF;
  if (err) return Fail(kFormatCannotOpen, err);

  // 5. A data area of 2^32 sectors or more keeps only its key check sector.
  if (dataLength / sectorSize >= (1ull << 32)) {
    if (WinError flushErr = disk->Flush()) return Fail(kFormatCannotOpen, flushErr);
    return kFormatOk;
  }

  // 6. The layout.
  FatLayout f;
  if (!ComputeFatLayout(dataLength, sectorSize, &f)) return Fail(kFormatMissingArgument, ERROR_INVALID_PARAMETER);

  // 7. The file system, from the data area start.
  const uint64_t dataStart = offset + sectorSize;
  if (WinError seekErr = disk->Seek(dataStart)) return Fail(kFormatSeekFailed, seekErr);
  SectorWriter w(*disk, *cipher, sectorSize, static_cast<uint32_t>(dataStart / sectorSize), writeBuffer);
  // FormatVolume cleared the variable at the start, so a value found here comes from this run's
  // failed write.
  auto fail = [&]() { return Fail(kFormatWriteFailed, t_lastFormatError ? t_lastFormatError : ERROR_WRITE_FAULT); };
  uint8_t* p = w.Next();
  if (!p) return fail();
  BuildFatBootSector(f, p);
  uint64_t written = 1;
  if (f.fatType == 32) {
    if (!(p = w.Next())) return fail();
    BuildFsInfoSector(sectorSize, p);
    // Sectors 2 to 5 carry only the signature. The backup boot sector then lands on 6, as the boot
    // sector announces, and the FSInfo copy on 7.
    for (written = 2; written < 6; ++written) {
      if (!(p = w.Next())) return fail();
      p[510] = 0x55, p[511] = 0xAA;
    }
    if (!(p = w.Next())) return fail();
    BuildFatBootSector(f, p);
    if (!(p = w.Next())) return fail();
    BuildFsInfoSector(sectorSize, p);
    written = 8;
  }
  // Fills up the reserved area so that the first FAT starts where the boot sector says: 1 more
  // sector for FAT12/16, 24 more for FAT32.
  if (!w.Zeros(f.reservedSectors - written)) return fail();
  for (uint32_t fat = 0; fat < f.numberOfFats; ++fat) {
    if (!(p = w.Next())) return fail();
    static const uint8_t kFat12[] = {0xF8, 0xFF, 0xFF, 0x00};
    static const uint8_t kFat16[] = {0xF8, 0xFF, 0xFF, 0xFF};
    // One entry longer than the others, because the FAT32 root directory occupies cluster 2 and
    // that cluster must be marked as taken. The first byte of each table equals the boot sector's
    // media byte, so change them together.
    static const uint8_t kFat32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    if (f.fatType == 12) memcpy(p, kFat12, sizeof kFat12);
    else if (f.fatType == 16) memcpy(p, kFat16, sizeof kFat16);
    else memcpy(p, kFat32, sizeof kFat32);
    if (!w.Zeros(f.sectorsPerFat - 1)) return fail();
  }
  // The root directory: zeros, except for a volume-label entry that matches the boot sector's
  // label (without it, checkers report the label as inconsistent and remove it).
  if (!(p = w.Next())) return fail();
  BuildLabelEntry(p);
  // The writing ends with the root directory; the clusters behind it keep whatever the disk held.
  if (!w.Zeros(f.rootDirectorySectors - 1)) return fail();
  // Writes out the sectors still waiting in the buffer, and must come before the disk's own flush.
  if (!w.Flush()) return fail();

  // 8. Done.
  if (WinError flushErr = disk->Flush()) return Fail(kFormatWriteFailed, flushErr);
  return kFormatOk;
}

}  // namespace

int FormatVolume(const char* devicePath, uint32_t offsetLow, uint32_t offsetHigh, uint32_t lengthLow,
                 uint32_t lengthHigh, const uint8_t* driverKeyBlock, uint32_t cipherId, uint32_t sectorSize) {
  // Clears the error of an earlier call, so that success reports ERROR_SUCCESS.
  t_lastFormatError = ERROR_SUCCESS;
  int result = FormatVolumeBody(devicePath, offsetLow, offsetHigh, lengthLow, lengthHigh, driverKeyBlock, cipherId,
                                sectorSize);
  // Set once every buffer and handle of the body is released, so nothing overwrites it on the
  // way back to the caller.
  SetThreadLastError(t_lastFormatError);
  return result;
}

}  // namespace kelvara
