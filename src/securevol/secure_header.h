// The three operations on a secure volume's header area — create, read (optionally checking
// the password), rewrite the alias — plus the password change, and the sector I/O they share.
// Disk and header operations return 1 or 0 with a Windows error code in *error.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/drive_layout.h"
#include "platform/physical_drive.h"
#include "platform/win_error.h"
#include "securevol/header_codec.h"
#include "securevol/header_layout.h"

namespace kelvara {

// ERROR_INVALID_PASSWORD: the header is valid but the password does not open it.
inline constexpr WinError kErrorWrongPassword = 86;

// The driver-control library's format operation (slot 5 of its table): device path, key check
// sector offset and data area length as low/high halves, driver key block, cipher, sector size
// → 0 or a result code. CreateSecureHeader writes the key check sector and the file system
// through it.
using FormatVolumeFn = std::function<int(const char* devicePath, uint32_t offsetLow, uint32_t offsetHigh,
                                         uint32_t lengthLow, uint32_t lengthHigh, const uint8_t* driverKeyBlock,
                                         uint32_t cipherId, uint32_t sectorSize)>;

// What the read operations need to know of a partition (taken from the disk view's selection).
struct SecureVolumeLocation {
  uint32_t diskNumber = 0;
  uint32_t partitionStyle = kStyleMbr;  // only MBR and GPT entries can hold a secure volume
  uint32_t bytesPerSector = 0;          // 0: whatever the disk reports
  uint8_t mbrType = 0;
  Guid gptType;
  uint64_t gptAttributes = 0;
  uint64_t partitionStartByte = 0;
  uint64_t partitionLengthBytes = 0;  // 0: up to the end of the disk (a bare region)
};

inline constexpr uint8_t kMbrTypeSecureVolume = 0x12;
inline constexpr Guid kGptBasicDataType = GuidFromText("{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
inline constexpr uint64_t kGptSecureAttributeMask = (1ull << 0) | (1ull << 62) | (1ull << 63);

// MBR type 0x12, or a GPT basic-data entry with attribute bit 0, 62 or 63.
bool IsSecureVolumeEntry(const SecureVolumeLocation& where);

// Decoded header fields (sector 1) and, when asked, the alias (sector 4).
struct SecureHeaderInfo {
  bool earlierSignature = false;  // "~!" form
  uint32_t magic = 0;
  uint64_t diskSizeBytes = 0;
  uint32_t bytesPerSector = 0;
  uint64_t partitionStartByte = 0;
  uint64_t headerAreaBytes = 0;
  uint64_t dataStartByte = 0;
  uint64_t dataLengthBytes = 0;
  char volumeId[33] = {};  // 32 characters and a terminator
  uint8_t cipherId = 0;
  uint8_t encryptionRatio = 0;
  double creationTime = 0;  // OLE Automation date
  bool hasAlias = false;
  char alias[257] = {};  // ANSI text, zero-terminated
};

// Checks a decrypted sector 1 — signature (either form), magic, and the geometry CreateSecureHeader
// writes (its own partition start, the data area 1 MiB in and inside the partition and the disk,
// the disk's sector size) — and decodes it. ERROR_INVALID_DATA for anything else.
WinError DecodeSecureHeader(const uint8_t* plain, size_t length, const SecureVolumeLocation& where,
                            const DiskGeometry& disk, SecureHeaderInfo* info);
// A decrypted sector 4: true and the text (up to its first zero, at most 256 bytes) when it
// starts with the header marker.
bool DecodeAliasBlock(const uint8_t* plain, size_t length, char alias[257]);

int WriteHeaderSector(PhysicalDrive& disk, const HeaderCodec& codec, uint64_t byteOffset, uint32_t mirrorUnit,
                      uint8_t* buffer, uint32_t length, WinError* error, bool encrypt);
int ReadHeaderSector(PhysicalDrive& disk, const HeaderCodec& codec, uint64_t byteOffset, uint8_t* buffer,
                     uint32_t length, WinError* error);

// alias: ANSI bytes (at most 256 are stored). password: ANSI, NUL-terminated, overwritten with
// '?'. driverKeyBlock (128 bytes) and volumeId (33 bytes, in/out) may be null.
int CreateSecureHeader(uint32_t diskNumber, PhysicalDrive* disk, uint64_t diskSizeBytes, uint64_t partitionStartByte,
                       uint64_t partitionLengthBytes, std::string_view alias, char* password, uint8_t cipherId,
                       uint8_t encryptionRatio, uint32_t bytesPerSector, WinError* error, uint8_t* driverKeyBlock,
                       char* volumeId, const FormatVolumeFn& format);

// password null or empty: no check. info and driverKeyBlock may be null. error may be null.
int ReadSecureHeader(const SecureVolumeLocation& where, char* password, SecureHeaderInfo* info,
                     uint8_t* driverKeyBlock, WinError* error = nullptr);
// The same without the partition entry check: for a bare region of a disk (kelvaractl).
int ReadSecureHeaderInRegion(const SecureVolumeLocation& where, char* password, SecureHeaderInfo* info,
                             uint8_t* driverKeyBlock, WinError* error = nullptr);

int WriteVolumeAlias(const SecureVolumeLocation& where, std::string_view alias, WinError* error = nullptr);

// Rewrites only the key block (sector 3 and its mirror) under the new password.
int ChangeVolumePassword(const SecureVolumeLocation& where, char* oldPassword, char* newPassword, WinError* error);

// The device path of a physical disk ("\\.\PHYSICALDRIVE%d").
std::string PhysicalDrivePath(uint32_t diskNumber);
// The Windows error a format result code stands for.
WinError FormatResultToWinError(int result);

}  // namespace kelvara
