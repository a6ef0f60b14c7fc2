// Header backup files: made from the disk, written and read as files, checked against the
// partition they are restored onto. A restore writes the whole area and reads it back.
#include "securevol/header_backup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "platform/unique_fd.h"
#include "securevol/header_codec.h"
#include "securevol/header_recovery.h"
#include "securevol/random_source.h"

namespace kelvara {
namespace {

bool Sha256(const uint8_t* data, size_t length, uint8_t out[32]) {
  unsigned int n = 0;
  return EVP_Digest(data, length, out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// An id with a space or NUL padding is refused. Bytes from 0x80 up fail too: as signed char they
// are negative, as unsigned they exceed 0x7E.
bool PrintableId(const char* id, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (id[i] < 0x21 || id[i] > 0x7E) return false;
  return true;
}

// The partition a header area belongs to: the entry's length, or for a bare region what its
// header states.
uint64_t PartitionLengthOf(const SecureVolumeLocation& where, const HeaderHealth& health) {
  if (where.partitionLengthBytes) return where.partitionLengthBytes;
  // 0 stands for an unknown length, which CheckBackupFits treats as a case of its own.
  if (!health.headerKnown) return 0;
  // dataStartByte counts from the start of the disk, so the partition's own start comes off: data
  // at 2 MiB, 100 MiB long, in a partition starting at 1 MiB gives 101 MiB.
  return health.header.dataStartByte + health.header.dataLengthBytes - where.partitionStartByte;
}

}  // namespace

// Fills out only after the last check, the hash, has passed, so a refused file leaves out as it
// was.
WinError DecodeHeaderBackup(const uint8_t* bytes, size_t length, HeaderBackup* out) {
  HeaderBackupPrefixDisk p;
  if (!bytes || length < sizeof p) return ERROR_INVALID_DATA;
  memcpy(&p, bytes, sizeof p);
  if (memcmp(p.magic, kHeaderBackupMagic, sizeof p.magic) != 0) return ERROR_INVALID_DATA;
  if (p.formatVersion != kHeaderBackupVersion || p.prefixBytes != sizeof p || p.areaBytes != kHeaderAreaSize)
    return ERROR_INVALID_DATA;
  if (length != sizeof p + kHeaderAreaSize) return ERROR_INVALID_DATA;
  const uint32_t s = p.bytesPerSector;
  // IsValidSectorSize comes first because it also rules out 0 before the divisions. 1536 passes it
  // as a multiple of 512, yet 1048576 % 1536 is 1024: the area would not hold whole sectors, so
  // the file is refused.
  if (!IsValidSectorSize(s) || kHeaderAreaSize % s || p.partitionStartByte % s) return ERROR_INVALID_DATA;
  // Subtracting from UINT64_MAX cannot wrap, while adding start and length could; past this test
  // their sum fits in 64 bits.
  if (p.partitionLengthBytes <= kHeaderAreaSize || p.partitionLengthBytes % s ||
      p.partitionLengthBytes > UINT64_MAX - p.partitionStartByte)
    return ERROR_INVALID_DATA;
  if (p.reserved20 || !AllZero(p.reserved120, sizeof p.reserved120)) return ERROR_INVALID_DATA;
  if (!PrintableId(p.volumeId, sizeof p.volumeId)) return ERROR_INVALID_DATA;
  uint8_t digest[32];
  if (!Sha256(bytes + sizeof p, kHeaderAreaSize, digest)) return ERROR_GEN_FAILURE;
  if (memcmp(digest, p.areaSha256, sizeof digest) != 0) return ERROR_CRC;
  out->bytesPerSector = s;
  out->partitionStartByte = p.partitionStartByte;
  out->partitionLengthBytes = p.partitionLengthBytes;
  memcpy(out->volumeId, p.volumeId, sizeof p.volumeId);
  out->volumeId[sizeof p.volumeId] = '\0';
  out->createdUnixSeconds = p.createdUnixSeconds;
  out->area.assign(bytes + sizeof p, bytes + sizeof p + kHeaderAreaSize);
  return ERROR_SUCCESS;
}

std::vector<uint8_t> EncodeHeaderBackup(const HeaderBackup& backup) {
  HeaderBackupPrefixDisk p{};
  memcpy(p.magic, kHeaderBackupMagic, sizeof p.magic);
  p.formatVersion = kHeaderBackupVersion;
  p.prefixBytes = sizeof p;
  p.bytesPerSector = backup.bytesPerSector;
  p.partitionStartByte = backup.partitionStartByte;
  p.partitionLengthBytes = backup.partitionLengthBytes;
  p.areaBytes = kHeaderAreaSize;
  memcpy(p.volumeId, backup.volumeId, sizeof p.volumeId);
  p.createdUnixSeconds = backup.createdUnixSeconds;
  std::vector<uint8_t> file(sizeof p);
  // An empty vector is the failure result, for an area of the wrong size or a failed hash;
  // WriteHeaderBackupFile tests for it before it creates a file.
  if (backup.area.size() != kHeaderAreaSize || !Sha256(backup.area.data(), backup.area.size(), p.areaSha256)) return {};
  memcpy(file.data(), &p, sizeof p);
  file.insert(file.end(), backup.area.begin(), backup.area.end());
  return file;
}

WinError MakeHeaderBackup(PhysicalDrive& disk, const SecureVolumeLocation& where, HeaderBackup* out) {
  HeaderHealth health;
  if (WinError err = CheckHeaderArea(disk, where, nullptr, nullptr, &health)) return err;
  if (!health.headerKnown) return ERROR_INVALID_DATA;
  const uint32_t s = health.bytesPerSector;
  HeaderBackup b;
  b.bytesPerSector = s;
  b.partitionStartByte = where.partitionStartByte;
  b.partitionLengthBytes = PartitionLengthOf(where, health);
  memcpy(b.volumeId, health.header.volumeId, sizeof b.volumeId);
  b.createdUnixSeconds = static_cast<int64_t>(time(nullptr));
  b.area.resize(kHeaderAreaSize);
  if (WinError err = disk.ReadExact(where.partitionStartByte, b.area.data(), static_cast<uint32_t>(kHeaderAreaSize)))
    return err;
  // Sector 2 may hold a master-key copy that the built-in table alone unlocks (volumes made
  // elsewhere): the file gets random filler in both copies instead.
  uint8_t* keyCopy = b.area.data() + uint64_t(kSectorKeyCopy) * s;
  FillRandomBytes(keyCopy, s);
  // The mirror gets the same filler. With 512-byte sectors the copies lie at bytes 1024 and 8192
  // of the area; with 65536-byte sectors the mirror would start at 1048576, the end of the buffer,
  // hence the test of health.mirrored.
  if (health.mirrored) memcpy(keyCopy + uint64_t(kMirrorDistance) * s, keyCopy, s);
  *out = std::move(b);
  return ERROR_SUCCESS;
}

WinError WriteHeaderBackupFile(const std::string& path, const HeaderBackup& backup) {
  std::vector<uint8_t> bytes = EncodeHeaderBackup(backup);
  if (bytes.empty()) return ERROR_INVALID_PARAMETER;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // With O_EXCL a failed open can mean that the path is an existing file, so this return bypasses
  // the unlink in fail.
  if (fd.get() < 0) return LastWinError();
  // The error is passed in already read, before Close and unlink can change errno. Failures after
  // the open unlink the file, so that no partial backup stays behind.
  auto fail = [&](WinError err) {
    fd.Close();
    ::unlink(path.c_str());
    return err;
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(LastWinError());  // whatever the umask
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? LastWinError() : ERROR_DISK_FULL);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(LastWinError());
  if (int err = fd.Close()) {
    ::unlink(path.c_str());
    return WinErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

WinError ReadHeaderBackupFile(const std::string& path, HeaderBackup* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return LastWinError();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LastWinError();
  // The size must be exactly 1048704 bytes (128 + 1048576), checked before the buffer is
  // allocated, so a huge file or a device is turned away unread.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != kHeaderBackupFileBytes) return ERROR_INVALID_DATA;
  std::vector<uint8_t> bytes(kHeaderBackupFileBytes);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastWinError();
    if (n == 0) return ERROR_INVALID_DATA;  // shrank while being read
    done += static_cast<size_t>(n);
  }
  return DecodeHeaderBackup(bytes.data(), bytes.size(), out);
}

// The tests go from place to length to the backup's own header to the volume id, and the first
// that fails decides. kOtherVolume and kNoHeaderOnDisk are therefore reached only after the place,
// length and header tests have passed, which is why RestoreHeaderArea lets force override just
// these two.
BackupFit CheckBackupFits(PhysicalDrive& disk, const SecureVolumeLocation& where, const HeaderBackup& backup,
                          char* onDiskVolumeId) {
  // Clears all 33 bytes, so each early return leaves an empty string and the later 32-byte copy
  // stays terminated.
  if (onDiskVolumeId) memset(onDiskVolumeId, 0, kSignatureLength + 1);
  const DiskGeometry g = disk.Geometry();
  if (backup.bytesPerSector != g.bytesPerSector || backup.partitionStartByte != where.partitionStartByte ||
      (where.bytesPerSector && where.bytesPerSector != g.bytesPerSector) || backup.area.size() != kHeaderAreaSize)
    return BackupFit::kOtherPartition;
  HeaderHealth health;
  if (CheckHeaderArea(disk, where, nullptr, nullptr, &health) != ERROR_SUCCESS) return BackupFit::kOtherPartition;
  uint64_t length = PartitionLengthOf(where, health);
  // A known length must match exactly. With 0 the backup need only end within the disk: on a 100
  // MiB disk with a start at 1 MiB, up to 99 MiB passes.
  if (length ? length != backup.partitionLengthBytes
             : backup.partitionLengthBytes > g.sizeBytes - where.partitionStartByte)
    return BackupFit::kOtherPartition;

  // The backup's own header sector must read for this partition.
  std::unique_ptr<HeaderCodec> codec = HeaderCodec::Create();
  SecureBuffer sector(g.bytesPerSector);
  if (!codec || sector.Empty()) return BackupFit::kNotAHeader;
  // Decrypt works in place, so the sector is copied first: backup stays encrypted and the plain
  // header lives in the SecureBuffer.
  memcpy(sector.Data(), backup.area.data() + uint64_t(kSectorHeader) * g.bytesPerSector, g.bytesPerSector);
  codec->Decrypt(sector.Data(), g.bytesPerSector);
  SecureVolumeLocation placed = where;
  placed.partitionLengthBytes = backup.partitionLengthBytes;
  SecureHeaderInfo info;
  // The file's checksum covers the area but not the prefix, so the prefix's id must equal the one
  // inside the encrypted header.
  if (DecodeSecureHeader(sector.Data(), g.bytesPerSector, placed, g, &info) != ERROR_SUCCESS ||
      memcmp(info.volumeId, backup.volumeId, kSignatureLength) != 0)
    return BackupFit::kNotAHeader;

  if (!health.headerKnown) return BackupFit::kNoHeaderOnDisk;
  if (onDiskVolumeId) memcpy(onDiskVolumeId, health.header.volumeId, kSignatureLength);
  return memcmp(health.header.volumeId, backup.volumeId, kSignatureLength) == 0 ? BackupFit::kFits
                                                                                : BackupFit::kOtherVolume;
}

WinError RestoreHeaderArea(PhysicalDrive& disk, const SecureVolumeLocation& where, const HeaderBackup& backup,
                           bool force) {
  BackupFit fit = CheckBackupFits(disk, where, backup, nullptr);
  bool allowed = fit == BackupFit::kFits ||
                 (force && (fit == BackupFit::kOtherVolume || fit == BackupFit::kNoHeaderOnDisk));
  if (!allowed) return ERROR_INVALID_PARAMETER;
  const uint32_t length = static_cast<uint32_t>(kHeaderAreaSize);
  if (WinError err = disk.WriteExact(where.partitionStartByte, backup.area.data(), length)) return err;
  // The flush precedes the read-back so that a write error that shows only now is returned as
  // itself, not as a mismatch.
  if (WinError err = disk.Flush()) return err;
  std::vector<uint8_t> back(kHeaderAreaSize);
  if (WinError err = disk.ReadExact(where.partitionStartByte, back.data(), length)) return err;
  return memcmp(back.data(), backup.area.data(), kHeaderAreaSize) == 0 ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

}  // namespace kelvara
