// The header area of a secure volume: writing a new one, finding and checking one, and the two
// later rewrites (alias, key block). Every header sector passes the header codec; every codec
// sector is written a second time 14 sectors further on (sector sizes up to 32 KiB).
#include "securevol/secure_header.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/trusted_time.h"
#include "securevol/key_blocks.h"
#include "securevol/random_source.h"
#include "securevol/secure_memory.h"

namespace kelvara {

namespace {

void SetError(WinError* error, WinError code) {
  if (error) *error = code;
}

uint64_t SectorOffset(uint64_t partitionStart, uint32_t sector, uint32_t sectorSize) {
  return partitionStart + static_cast<uint64_t>(sector) * sectorSize;
}

bool HasSignature(const SecureHeaderDisk& h, bool* earlier) {
  if (memcmp(h.signature, kSignatureCurrent, kSignatureLength) == 0) {
    *earlier = false;
    return true;
  }
  if (memcmp(h.signature, kSignatureEarlier, kSignatureLength) == 0) {
    *earlier = true;
    return true;
  }
  return false;
}

// A header is taken only with the geometry CreateSecureHeader writes: its own partition start,
// the data area one mebibyte in and inside the partition (and the disk), the disk's sector size.
// The driver and the remote server map sectors from these fields, so a crafted header must not
// reach outside its partition.
bool GeometryIsSound(const SecureHeaderDisk& h, const SecureVolumeLocation& where, const DiskGeometry& g) {
  uint64_t partitionEnd = where.partitionLengthBytes ? where.partitionStartByte + where.partitionLengthBytes : g.sizeBytes;
  if (partitionEnd > g.sizeBytes || partitionEnd < where.partitionStartByte) return false;
  if (h.bytesPerSector != g.bytesPerSector) return false;
  if (h.partitionStartByte != where.partitionStartByte) return false;
  if (h.headerAreaBytes != kHeaderAreaSize) return false;
  if (h.dataStartByte != where.partitionStartByte + kHeaderAreaSize) return false;
  if (h.dataLengthBytes == 0 || h.dataLengthBytes % g.bytesPerSector) return false;
  if (h.dataStartByte > partitionEnd || h.dataLengthBytes > partitionEnd - h.dataStartByte) return false;
  return true;
}

struct OpenedHeader {
  std::unique_ptr<PhysicalDrive> disk;
  std::unique_ptr<HeaderCodec> codec;
  SecureBuffer sector;
  uint32_t sectorSize = 0;
  SecureHeaderDisk header{};
  bool earlier = false;
};

// Opens the disk, reads sector 1 and checks signature, magic and geometry.
int OpenHeader(const SecureVolumeLocation& where, uint32_t access, OpenedHeader* out, WinError* error) {
  if (WinError err = PhysicalDrive::Open(where.diskNumber, access, kShareReadWrite, &out->disk)) {
    SetError(error, err);
    return 0;
  }
  DiskGeometry g = out->disk->Geometry();
  if (!IsValidSectorSize(g.bytesPerSector) || (where.bytesPerSector && where.bytesPerSector != g.bytesPerSector) ||
      where.partitionStartByte % g.bytesPerSector || kHeaderAreaSize % g.bytesPerSector) {
    SetError(error, ERROR_INVALID_PARAMETER);
    return 0;
  }
  out->sectorSize = g.bytesPerSector;
  out->sector = SecureBuffer(g.bytesPerSector);
  out->codec = HeaderCodec::Create();
  if (out->sector.Empty() || !out->codec) {
    SetError(error, ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!ReadHeaderSector(*out->disk, *out->codec, SectorOffset(where.partitionStartByte, kSectorHeader, out->sectorSize),
                        out->sector.Data(), out->sectorSize, error))
    return 0;
  if (WinError err = DecodeSecureHeader(out->sector.Data(), out->sectorSize, where, g, nullptr)) {
    SetError(error, err);
    return 0;
  }
  memcpy(&out->header, out->sector.Data(), sizeof out->header);
  HasSignature(out->header, &out->earlier);
  return 1;
}

void FillInfo(const SecureHeaderDisk& d, bool earlier, SecureHeaderInfo* info) {
  info->earlierSignature = earlier;
  info->magic = d.magic;
  info->diskSizeBytes = d.diskSizeBytes;
  info->bytesPerSector = d.bytesPerSector;
  info->partitionStartByte = d.partitionStartByte;
  info->headerAreaBytes = d.headerAreaBytes;
  info->dataStartByte = d.dataStartByte;
  info->dataLengthBytes = d.dataLengthBytes;
  memcpy(info->volumeId, d.volumeId, 32);
  info->volumeId[32] = '\0';
  info->cipherId = d.cipherId;
  info->encryptionRatio = d.encryptionRatio;
  memcpy(&info->creationTime, &d.creationTime, sizeof(double));
}

void ReadAlias(OpenedHeader& h, const SecureVolumeLocation& where, SecureHeaderInfo* info) {
  memset(info->alias, 0, sizeof info->alias);
  info->hasAlias = false;
  WinError ignored;
  if (!ReadHeaderSector(*h.disk, *h.codec, SectorOffset(where.partitionStartByte, kSectorAlias, h.sectorSize),
                        h.sector.Data(), h.sectorSize, &ignored))
    return;
  info->hasAlias = DecodeAliasBlock(h.sector.Data(), h.sectorSize, info->alias);
}

int ReadHeader(const SecureVolumeLocation& where, char* password, SecureHeaderInfo* info, uint8_t* driverKeyBlock,
               WinError* error) {
  OpenedHeader h;
  if (!OpenHeader(where, kDriveRead, &h, error)) {
    OverwritePassword(password);
    return 0;
  }
  if (info) {
    FillInfo(h.header, h.earlier, info);
    ReadAlias(h, where, info);
  }
  if (password && *password) {
    if (!ReadHeaderSector(*h.disk, *h.codec, SectorOffset(where.partitionStartByte, kSectorKeyBlock, h.sectorSize),
                          h.sector.Data(), h.sectorSize, error)) {
      OverwritePassword(password);
      return 0;
    }
    if (!VerifyVolumePassword(*h.codec, password, h.sector.Data())) {
      SetError(error, kErrorWrongPassword);
      return 0;
    }
    if (driverKeyBlock) memcpy(driverKeyBlock, h.sector.Data() + 16, sizeof(DriverKeyBlock));
  }
  SetError(error, ERROR_SUCCESS);
  return 1;
}

}  // namespace

WinError DecodeSecureHeader(const uint8_t* plain, size_t length, const SecureVolumeLocation& where,
                            const DiskGeometry& disk, SecureHeaderInfo* info) {
  if (!plain || length < sizeof(SecureHeaderDisk)) return ERROR_INVALID_DATA;
  SecureHeaderDisk h;
  memcpy(&h, plain, sizeof h);
  bool earlier = false;
  if (!HasSignature(h, &earlier) || h.magic != kHeaderMagic || !GeometryIsSound(h, where, disk)) return ERROR_INVALID_DATA;
  if (info) FillInfo(h, earlier, info);
  return ERROR_SUCCESS;
}

bool DecodeAliasBlock(const uint8_t* plain, size_t length, char alias[257]) {
  memset(alias, 0, 257);
  if (!plain || length < kHeaderMarkerLength + kMaxAliasBytes) return false;
  if (memcmp(plain, kHeaderMarker, kHeaderMarkerLength) != 0) return false;
  const char* text = reinterpret_cast<const char*>(plain + kHeaderMarkerLength);
  memcpy(alias, text, strnlen(text, kMaxAliasBytes));
  return true;
}

std::string PhysicalDrivePath(uint32_t diskNumber) {
  char path[64];
  snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%u", diskNumber);
  return path;
}

WinError FormatResultToWinError(int result) {
  switch (result) {
    case 0: return ERROR_SUCCESS;
    case 152: return ERROR_NOT_ENOUGH_MEMORY;
    case 162: return ERROR_SEEK;
    case 44:
    case 175: return ERROR_INVALID_PARAMETER;
    default: return ERROR_WRITE_FAULT;
  }
}

bool IsSecureVolumeEntry(const SecureVolumeLocation& where) {
  if (where.partitionStyle == kStyleMbr) return where.mbrType == kMbrTypeSecureVolume;
  if (where.partitionStyle == kStyleGpt)
    return where.gptType == kGptBasicDataType && (where.gptAttributes & kGptSecureAttributeMask) != 0;
  return false;
}

int WriteHeaderSector(PhysicalDrive& disk, const HeaderCodec& codec, uint64_t byteOffset, uint32_t mirrorUnit,
                      uint8_t* buffer, uint32_t length, WinError* error, bool encrypt) {
  if (encrypt) codec.Encrypt(buffer, length);
  uint32_t done = 0;
  WinError err = disk.Seek(byteOffset);
  if (!err) err = disk.Write(buffer, length, &done);
  if (!err && done != length) err = ERROR_HANDLE_EOF;
  if (err) {
    SetError(error, err);
    return 0;
  }
  if (encrypt && mirrorUnit <= kMaxMirroredSectorSize) {
    uint64_t mirror = byteOffset + static_cast<uint64_t>(kMirrorDistance) * mirrorUnit;
    // Mirrors are write-only copies: a failure there does not fail the primary write.
    if (disk.Seek(mirror) == ERROR_SUCCESS && disk.Write(buffer, length, &done) != ERROR_SUCCESS) done = 0;
  }
  return 1;
}

int ReadHeaderSector(PhysicalDrive& disk, const HeaderCodec& codec, uint64_t byteOffset, uint8_t* buffer,
                     uint32_t length, WinError* error) {
  uint32_t done = 0;
  WinError err = disk.Seek(byteOffset);
  if (!err) err = disk.Read(buffer, length, &done);
  if (!err && done != length) err = ERROR_HANDLE_EOF;
  if (err) {
    SetError(error, err);
    return 0;
  }
  codec.Decrypt(buffer, length);
  return 1;
}

int CreateSecureHeader(uint32_t diskNumber, PhysicalDrive* disk, uint64_t diskSizeBytes, uint64_t partitionStartByte,
                       uint64_t partitionLengthBytes, std::string_view alias, char* password, uint8_t cipherId,
                       uint8_t encryptionRatio, uint32_t bytesPerSector, WinError* error, uint8_t* driverKeyBlock,
                       char* volumeId, const FormatVolumeFn& format) {
  const uint32_t s = bytesPerSector;
  auto refuse = [&](WinError code) {
    OverwritePassword(password);
    SetError(error, code);
    return 0;
  };
  if (!disk || !password || !format) return refuse(ERROR_INVALID_PARAMETER);
  DiskGeometry g = disk->Geometry();
  // A volume the driver could not mount is never made.
  if (!IsMountableSectorSize(s) || s != g.bytesPerSector || kHeaderAreaSize % s) return refuse(ERROR_INVALID_PARAMETER);
  if (partitionStartByte % s || partitionLengthBytes % s || partitionLengthBytes <= kHeaderAreaSize)
    return refuse(ERROR_INVALID_PARAMETER);
  uint64_t limit = diskSizeBytes < g.sizeBytes ? diskSizeBytes : g.sizeBytes;
  if (partitionStartByte > limit || partitionLengthBytes > limit - partitionStartByte)
    return refuse(ERROR_INVALID_PARAMETER);
  if (cipherId < kCipherAria || cipherId > kCipherAesNi || encryptionRatio > kRatioMinimum)
    return refuse(ERROR_INVALID_PARAMETER);

  // 1. One zeroed sector buffer (locked), the codec, the master key.
  SecureBuffer buffer(s);
  SecureBuffer masterKey(kMasterKeyLength + 1);
  std::unique_ptr<HeaderCodec> codec = HeaderCodec::Create();
  if (buffer.Empty() || masterKey.Empty() || !codec) return refuse(ERROR_NOT_ENOUGH_MEMORY);
  uint8_t* b = buffer.Data();
  auto at = [&](uint32_t sector) { return SectorOffset(partitionStartByte, sector, s); };
  WinError ignored;

  // Destroys the new header: sector 1 (and its mirror) become zeros, so a half-made volume is
  // never taken for a secure volume.
  auto destroy = [&](WinError code) {
    buffer.Wipe();
    WriteHeaderSector(*disk, *codec, at(kSectorHeader), s, b, s, &ignored, false);
    if (s <= kMaxMirroredSectorSize) WriteHeaderSector(*disk, *codec, at(kSectorHeader + kMirrorDistance), s, b, s, &ignored, false);
    return refuse(code);
  };

  // 2. Zeros over sectors 0 to 13. Sector 1 must take them: until the new header is complete,
  // an old header there would still read as valid over a data area that is being reformatted.
  for (uint32_t i = 0; i < kHeaderSectorsZeroed; ++i) {
    WinError zeroErr = ERROR_SUCCESS;
    if (!WriteHeaderSector(*disk, *codec, at(i), s, b, s, &zeroErr, false) && i == kSectorHeader) return refuse(zeroErr);
  }

  // 3. The header.
  char id[kVolumeIdLength + 1] = {};
  if (volumeId && strnlen(volumeId, kVolumeIdLength + 1) == kVolumeIdLength) memcpy(id, volumeId, kVolumeIdLength);
  else MakeVolumeId(id, kVolumeIdLength);
  if (volumeId) memcpy(volumeId, id, kVolumeIdLength + 1);

  SecureHeaderDisk h{};
  memcpy(h.signature, kSignatureCurrent, kSignatureLength);
  h.magic = kHeaderMagic;
  h.diskSizeBytes = diskSizeBytes;
  h.bytesPerSector = s;
  h.partitionStartByte = partitionStartByte;
  h.headerAreaBytes = kHeaderAreaSize;
  h.dataStartByte = partitionStartByte + kHeaderAreaSize;
  h.dataLengthBytes = partitionLengthBytes - kHeaderAreaSize;
  memcpy(h.volumeId, id, kVolumeIdLength);
  h.cipherId = cipherId;
  h.encryptionRatio = encryptionRatio;
  double created = SystemTimeToOleDate(GetTrustedTime());
  memcpy(&h.creationTime, &created, sizeof created);
  // The header sector itself is written once the key block is on the disk (step 8 below): a
  // creation that fails at any earlier point, even on a disk that stops taking writes, leaves
  // sector 1 as the zeros of step 2 and so never a header that reads as valid.
  WinError err = ERROR_SUCCESS;

  // 4. and 5. Password block and master key.
  uint8_t passwordBlock[kPasswordBlockLength];
  MakePasswordBlock(*codec, password, passwordBlock);
  OverwritePassword(password);
  if (GatherRandomBytes(masterKey.Data(), kMasterKeyLength, false) != kMasterKeyLength) {
    SecureWipe(passwordBlock, sizeof passwordBlock);
    return destroy(ERROR_GEN_FAILURE);
  }

  // 6. The key block with its driver fields: the driver key block.
  buffer.Wipe();
  bool built = BuildKeyBlock(masterKey.Data(), passwordBlock, cipherId, encryptionRatio, b);
  if (built) FillPasswordFields(b, passwordBlock);
  SecureWipe(passwordBlock, sizeof passwordBlock);
  masterKey.Wipe();
  if (!built) return destroy(ERROR_GEN_FAILURE);
  if (driverKeyBlock) memcpy(driverKeyBlock, b + 16, sizeof(DriverKeyBlock));

  // 7. The key check sector and the file system, through the driver-control library.
  uint64_t keyCheck = KeyCheckSectorOffset(partitionStartByte, s);
  uint64_t dataLength = partitionLengthBytes - kHeaderAreaSize;
  std::string path = PhysicalDrivePath(diskNumber);
  SetThreadLastError(ERROR_SUCCESS);
  int result = format(path.c_str(), static_cast<uint32_t>(keyCheck), static_cast<uint32_t>(keyCheck >> 32),
                      static_cast<uint32_t>(dataLength), static_cast<uint32_t>(dataLength >> 32), b + 16, cipherId, s);
  if (result != 0) {
    // The formatter leaves the system error of its failure as the thread's last error: that is
    // the cause the user is shown; the result code stands in only when it left none.
    WinError cause = ThreadLastError();
    if (driverKeyBlock) SecureWipe(driverKeyBlock, sizeof(DriverKeyBlock));
    return destroy(cause != ERROR_SUCCESS ? cause : FormatResultToWinError(result));
  }

  // 8. The key block as it is stored.
  ClearDriverFields(b);
  if (!WriteHeaderSector(*disk, *codec, at(kSectorKeyBlock), s, b, s, &err, true)) {
    if (driverKeyBlock) SecureWipe(driverKeyBlock, sizeof(DriverKeyBlock));
    return destroy(err);
  }
  buffer.Wipe();
  memcpy(b, &h, sizeof h);
  if (!WriteHeaderSector(*disk, *codec, at(kSectorHeader), s, b, s, &err, true)) {
    if (driverKeyBlock) SecureWipe(driverKeyBlock, sizeof(DriverKeyBlock));
    return destroy(err);
  }

  // 9. Sector 2 holds random bytes: the master key is never stored in recoverable form.
  buffer.Wipe();
  FillRandomBytes(b, s);
  WriteHeaderSector(*disk, *codec, at(kSectorKeyCopy), s, b, s, &ignored, true);

  // 10. The alias.
  if (!alias.empty()) {
    buffer.Wipe();
    memcpy(b, kHeaderMarker, kHeaderMarkerLength);
    memcpy(b + kHeaderMarkerLength, alias.data(), alias.size() < kMaxAliasBytes ? alias.size() : kMaxAliasBytes);
    WriteHeaderSector(*disk, *codec, at(kSectorAlias), s, b, s, &ignored, true);
  }

  // 11. and 12. Reserved sectors.
  buffer.Wipe();
  WriteHeaderSector(*disk, *codec, at(kSectorReserved5), s, b, s, &ignored, false);
  buffer.Wipe();
  WriteHeaderSector(*disk, *codec, at(kSectorEncodedZero), s, b, s, &ignored, true);
  // A volume that may not have reached the disk is not reported as made.
  if (WinError flushErr = disk->Flush()) {
    if (driverKeyBlock) SecureWipe(driverKeyBlock, sizeof(DriverKeyBlock));
    return destroy(flushErr);
  }
  SetError(error, ERROR_SUCCESS);
  return 1;
}

int ReadSecureHeader(const SecureVolumeLocation& where, char* password, SecureHeaderInfo* info, uint8_t* driverKeyBlock,
                     WinError* error) {
  if (!IsSecureVolumeEntry(where)) {
    OverwritePassword(password);
    SetError(error, ERROR_INVALID_PARAMETER);
    return 0;
  }
  return ReadHeader(where, password, info, driverKeyBlock, error);
}

int ReadSecureHeaderInRegion(const SecureVolumeLocation& where, char* password, SecureHeaderInfo* info,
                             uint8_t* driverKeyBlock, WinError* error) {
  return ReadHeader(where, password, info, driverKeyBlock, error);
}

int WriteVolumeAlias(const SecureVolumeLocation& where, std::string_view alias, WinError* error) {
  if (!ReadSecureHeader(where, nullptr, nullptr, nullptr, error)) return 0;
  std::unique_ptr<PhysicalDrive> disk;
  if (WinError err = PhysicalDrive::Open(where.diskNumber, kDriveReadWrite, kShareReadWrite, &disk)) {
    SetError(error, err);
    return 0;
  }
  uint32_t s = disk->Geometry().bytesPerSector;
  SecureBuffer buffer(s);
  std::unique_ptr<HeaderCodec> codec = HeaderCodec::Create();
  if (buffer.Empty() || !codec) {
    SetError(error, ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  memcpy(buffer.Data(), kHeaderMarker, kHeaderMarkerLength);
  memcpy(buffer.Data() + kHeaderMarkerLength, alias.data(), alias.size() < kMaxAliasBytes ? alias.size() : kMaxAliasBytes);
  if (!WriteHeaderSector(*disk, *codec, SectorOffset(where.partitionStartByte, kSectorAlias, s), s, buffer.Data(), s,
                         error, true))
    return 0;
  if (WinError flushErr = disk->Flush()) {
    SetError(error, flushErr);
    return 0;
  }
  SetError(error, ERROR_SUCCESS);
  return 1;
}

int ChangeVolumePassword(const SecureVolumeLocation& where, char* oldPassword, char* newPassword, WinError* error) {
  auto fail = [&](WinError code) {
    OverwritePassword(oldPassword);
    OverwritePassword(newPassword);
    if (code) SetError(error, code);
    return 0;
  };
  if (!IsSecureVolumeEntry(where)) return fail(ERROR_INVALID_PARAMETER);
  if (!oldPassword || !*oldPassword || !newPassword || !*newPassword) return fail(ERROR_INVALID_PARAMETER);
  OpenedHeader h;
  if (!OpenHeader(where, kDriveReadWrite, &h, error)) return fail(ERROR_SUCCESS);
  uint8_t cipherId = h.header.cipherId, ratio = h.header.encryptionRatio;
  uint64_t keyBlockOffset = SectorOffset(where.partitionStartByte, kSectorKeyBlock, h.sectorSize);
  if (!ReadHeaderSector(*h.disk, *h.codec, keyBlockOffset, h.sector.Data(), h.sectorSize, error))
    return fail(ERROR_SUCCESS);
  if (!VerifyVolumePassword(*h.codec, oldPassword, h.sector.Data())) return fail(kErrorWrongPassword);

  SecureBuffer keys(kMasterKeyLength + 2 * kPasswordBlockLength);
  if (keys.Empty()) return fail(ERROR_NOT_ENOUGH_MEMORY);
  uint8_t* masterKey = keys.Data();
  uint8_t* oldBlock = masterKey + kMasterKeyLength;
  uint8_t* newBlock = oldBlock + kPasswordBlockLength;
  memcpy(oldBlock, h.sector.Data() + 94, kPasswordBlockLength);  // left there by the verification
  if (!UnwrapMasterKey(h.sector.Data(), oldBlock, masterKey)) return fail(ERROR_GEN_FAILURE);
  MakePasswordBlock(*h.codec, newPassword, newBlock);
  OverwritePassword(newPassword);
  h.sector.Wipe();
  if (!BuildKeyBlock(masterKey, newBlock, cipherId, ratio, h.sector.Data())) return fail(ERROR_GEN_FAILURE);
  ClearDriverFields(h.sector.Data());
  keys.Wipe();
  if (!WriteHeaderSector(*h.disk, *h.codec, keyBlockOffset, h.sectorSize, h.sector.Data(), h.sectorSize, error, true))
    return 0;
  if (WinError flushErr = h.disk->Flush()) {
    SetError(error, flushErr);
    return 0;
  }
  SetError(error, ERROR_SUCCESS);
  return 1;
}

}  // namespace kelvara
