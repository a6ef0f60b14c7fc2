// The sectors of a secure volume's 1 MiB header area, as they lie on the disk (little-endian,
// packed). Sector n of the volume lies at partition start + n × sector size.
//   0 zeros · 1 SecureHeader · 2 random bytes · 3 KeyBlock · 4 AliasBlock · 5 zeros (plain)
//   6 zeros (encoded) · 8-13 zeros · 15-18, 20 mirrors of 1-4, 6 (sector size ≤ 32768)
//   last sector below 0x100000: the key check sector, written by the formatter.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

namespace kelvara {

static_assert(std::endian::native == std::endian::little, "on-disk structures are little-endian");

inline constexpr uint64_t kHeaderAreaSize = 0x100000;
inline constexpr uint32_t kHeaderMagic = 2014031101;    // 0x780BACFD
inline constexpr uint32_t kKeyBlockMagic = 2014031201;  // 0x780BAD61
inline constexpr uint32_t kMirrorDistance = 14;         // sectors between a header sector and its mirror
inline constexpr uint32_t kMaxMirroredSectorSize = 32768;
inline constexpr uint32_t kMinSectorSize = 512;
inline constexpr uint32_t kMaxSectorSize = 65536;
inline constexpr size_t kSignatureLength = 32;
inline constexpr char kSignatureCurrent[] = "NORV INC. SOLUTION KELVARA VOLNI";
inline constexpr char kSignatureEarlier[] = "NORV INC. SOLUTION KELVARA VOL~!";
inline constexpr char kHeaderMarker[] = "NORVINCSOLUTIONX";  // 16 bytes stored, no terminator
inline constexpr size_t kHeaderMarkerLength = 16;
inline constexpr size_t kMaxAliasBytes = 256;
inline constexpr size_t kMasterKeyLength = 32;
inline constexpr size_t kSaltLength = 32;
inline constexpr size_t kPasswordBlockLength = 16;
inline constexpr size_t kMaxPasswordBytes = 16;
inline constexpr uint32_t kPbkdf2Iterations = 1004;
inline constexpr uint32_t kStoredIterations = 255;       // what the on-disk key block carries
inline constexpr uint32_t kRawKeyIterations = 0x8FFFFFFF;  // driver key block: no derivation

// Sector numbers inside the header area.
enum HeaderSector : uint32_t {
  kSectorZero = 0, kSectorHeader = 1, kSectorKeyCopy = 2, kSectorKeyBlock = 3, kSectorAlias = 4,
  kSectorReserved5 = 5, kSectorEncodedZero = 6, kHeaderSectorsZeroed = 14,
};

enum CipherId : uint8_t { kCipherAria = 1, kCipherAes = 2, kCipherBlowfish = 3, kCipherAesNi = 4 };
enum EncryptionRatio : uint8_t { kRatio100 = 0, kRatio75 = 1, kRatio50 = 2, kRatio25 = 3, kRatioMinimum = 4 };

#pragma pack(push, 1)
struct SecureHeaderDisk {
  char signature[32];
  uint8_t zero32[32];
  uint32_t magic;
  uint64_t diskSizeBytes;
  uint32_t bytesPerSector;
  uint64_t partitionStartByte;
  uint64_t headerAreaBytes;
  uint64_t dataStartByte;
  uint64_t dataLengthBytes;
  char volumeId[32];
  uint8_t zero144[32];
  uint8_t cipherId;
  uint8_t encryptionRatio;
  double creationTime;  // OLE Automation date, unaligned
};

struct AliasBlockDisk {
  char marker[16];
  char text[256];
};

// Bytes 16 to 143 of the key block: what the driver-control library takes.
struct DriverKeyBlock {
  uint32_t magic;
  uint8_t wrappedKey[32];
  uint8_t zero36;
  uint32_t wrappedKeyLength;
  uint8_t salt[32];
  uint8_t zero73;
  uint32_t saltLength;
  uint8_t passwordBlock[16];
  uint8_t zero94;
  uint32_t passwordBlockLength;
  uint32_t iterations;
  uint8_t wrapMode;
  uint8_t iv[16];
  uint8_t zero120;
  uint8_t chaining;
  uint8_t cipherId;
  uint8_t encryptionRatio;
  uint8_t readOnly;
  uint8_t zero125[3];
};

struct KeyBlockDisk {
  uint8_t checkValue[16];
  DriverKeyBlock driver;
};
#pragma pack(pop)

static_assert(sizeof(SecureHeaderDisk) == 186);
static_assert(offsetof(SecureHeaderDisk, magic) == 64);
static_assert(offsetof(SecureHeaderDisk, diskSizeBytes) == 68);
static_assert(offsetof(SecureHeaderDisk, bytesPerSector) == 76);
static_assert(offsetof(SecureHeaderDisk, partitionStartByte) == 80);
static_assert(offsetof(SecureHeaderDisk, headerAreaBytes) == 88);
static_assert(offsetof(SecureHeaderDisk, dataStartByte) == 96);
static_assert(offsetof(SecureHeaderDisk, dataLengthBytes) == 104);
static_assert(offsetof(SecureHeaderDisk, volumeId) == 112);
static_assert(offsetof(SecureHeaderDisk, cipherId) == 176);
static_assert(offsetof(SecureHeaderDisk, encryptionRatio) == 177);
static_assert(offsetof(SecureHeaderDisk, creationTime) == 178);
static_assert(sizeof(AliasBlockDisk) == 272);
static_assert(sizeof(DriverKeyBlock) == 128);
static_assert(offsetof(DriverKeyBlock, wrappedKey) == 4);
static_assert(offsetof(DriverKeyBlock, wrappedKeyLength) == 37);
static_assert(offsetof(DriverKeyBlock, salt) == 41);
static_assert(offsetof(DriverKeyBlock, saltLength) == 74);
static_assert(offsetof(DriverKeyBlock, passwordBlock) == 78);
static_assert(offsetof(DriverKeyBlock, passwordBlockLength) == 95);
static_assert(offsetof(DriverKeyBlock, iterations) == 99);
static_assert(offsetof(DriverKeyBlock, wrapMode) == 103);
static_assert(offsetof(DriverKeyBlock, iv) == 104);
static_assert(offsetof(DriverKeyBlock, chaining) == 121);
static_assert(offsetof(DriverKeyBlock, cipherId) == 122);
static_assert(offsetof(DriverKeyBlock, encryptionRatio) == 123);
static_assert(offsetof(DriverKeyBlock, readOnly) == 124);
static_assert(sizeof(KeyBlockDisk) == 144);
static_assert(offsetof(KeyBlockDisk, driver) == 16);

// Byte offset of the key check sector: one sector before the data area.
inline uint64_t KeyCheckSectorOffset(uint64_t partitionStart, uint32_t sectorSize) {
  return partitionStart + kHeaderAreaSize - sectorSize;
}

// A sector size the format accepts: 512 to 65536, a multiple of 512.
inline bool IsValidSectorSize(uint32_t s) { return s >= kMinSectorSize && s <= kMaxSectorSize && s % 512 == 0; }

// A sector size the driver mounts a volume with: 512 to 4096, a power of two (what the kernel's
// file systems take). New volumes are made, and formatted, with these only; a header of a larger
// sector size is still read.
inline constexpr uint32_t kMaxMountableSectorSize = 4096;
inline bool IsMountableSectorSize(uint32_t s) {
  return s >= kMinSectorSize && s <= kMaxMountableSectorSize && (s & (s - 1)) == 0;
}

const char* CipherName(uint8_t cipherId);  // "ARIA", "AES", "BLOWFISH", "AES-NI" or ""

}  // namespace kelvara
