// What the driver-control library and the secure-volume driver say to each other: the device
// request codes, the packed little-endian MountRequest and MountTable with their binding
// offsets, the result codes of the driver-control operations, and the two builds (NorvaultNI
// for ciphers 1, 3 and 4; Norvault, the old build, for cipher 2), each with its own service,
// device and driver version.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kelvara::driver {

// Device requests (device type 0x22, buffered, any access).
inline constexpr uint32_t kRequestMount = 0x222000;
inline constexpr uint32_t kRequestDismount = 0x222008;
inline constexpr uint32_t kRequestVersion = 0x22200C;
inline constexpr uint32_t kRequestExtraValue = 0x222014;
inline constexpr uint32_t kRequestMountTable = 0x222024;
inline constexpr uint32_t kRequestDismountAll = 0x222028;
inline constexpr uint32_t kRequestDriveCounter = 0x22202C;
// Beyond the library's requests: a worker's claim on a mount it makes only for its own use (the
// formatting mount of a new volume), a MountClaim in, nothing out. The driver dismounts the
// claimed volume when the connection that sent the claim closes, so a worker that dies never
// leaves its volume mounted and decrypted.
inline constexpr uint32_t kRequestClaimMount = 0x222040;

// Results of the driver-control operations (decimal, as users see them).
inline constexpr int32_t kResultOk = 0;
inline constexpr int32_t kResultBadKeyBlock = 44;
inline constexpr int32_t kResultRequestFailed = 151;
inline constexpr int32_t kResultNoMemory = 152;
inline constexpr int32_t kResultNoDevice = 156;  // also: no drive letter free
inline constexpr int32_t kResultBusy = 157;      // also: empty device path at mount
inline constexpr int32_t kResultSeekFailed = 162;
inline constexpr int32_t kResultWrongVersion = 166;
inline constexpr int32_t kResultAlreadyMounted = 172;
inline constexpr int32_t kResultMissingArgument = 175;
inline constexpr int32_t kResultNotBound = 180;
inline constexpr int32_t kResultBadCipher = 183;  // also: the disk is in use (mount)
inline constexpr int32_t kResultDiskFailed = 250;
// Per-drive counter results when the device is not usable / the request fails.
inline constexpr int32_t kCounterNoDevice = -15;
inline constexpr int32_t kCounterRequestFailed = -14;
inline constexpr int32_t kCounterNotBound = -13;

inline constexpr uint32_t kDriveCount = 26;
// The letters a secure volume is mounted under: C to Z (A: and B: are the floppy drives'). A
// mount that asks for any other letter gets the first free one from D, as one asking for a
// taken letter does. The login dialog offers D to Z and takes C as a saved default letter.
inline bool IsMountableLetter(char letter) { return letter >= 'C' && letter <= 'Z'; }
inline constexpr uint32_t kKeyLength = 32;
inline constexpr uint32_t kTargetPathBytes = 520;  // 260 UTF-16 characters
inline constexpr uint32_t kKeyBlockMagic = 2014031201;
inline constexpr uint32_t kRawKeyIterations = 0x8FFFFFFF;
// The key check sector is enciphered under this sector number.
inline constexpr uint32_t kKeyCheckSectorNumber = 0xEFFFFFFF;

#pragma pack(push, 1)
struct MountRequest {
  uint32_t result;                      // 0: written by the driver; 0 = mounted
  uint8_t targetPath[kTargetPathBytes]; // 4: ANSI first, then UTF-16 in place
  uint32_t keyLength;                   // 524: 32
  uint8_t key[kKeyLength];              // 528: the master key
  uint8_t reserved560[28];              // 560
  uint8_t chaining;                     // 588
  uint8_t encryptionRatio;              // 589
  uint8_t cipherId;                     // 590
  uint8_t reserved591[5];               // 591
  uint32_t reserved596;                 // 596: 0
  uint32_t driveIndex;                  // 600: 0 = A
  uint32_t sectorSize;                  // 604
  uint32_t reserved608;                 // 608: 0
  uint32_t reserved612;                 // 612: 0
  uint32_t readOnly;                    // 616
  uint32_t removable;                   // 620
  uint32_t exclusive;                   // 624: 1 first, 0 after a sharing violation
  uint32_t notWindows2000;              // 628: 1; 0 on Windows 2000
  uint32_t network;                     // 632
  uint32_t one636;                      // 636: 1
  uint32_t secondKeyFlag;               // 640: 0
  uint8_t secondKey[72];                // 644: zero
  uint64_t regionStart;                 // 716: byte offset of the key check sector
  uint64_t dataLength;                  // 724
  uint32_t diskNumber;                  // 732
  uint32_t remoteAddress;               // 736: IPv4, network order
  uint16_t remotePort;                  // 740: network order
};

struct MountTable {
  uint32_t mask;                        // 0: bit i = drive index i mounted
  uint32_t diskNumber[kDriveCount];     // 4
  uint8_t readOnly[kDriveCount];        // 108
  uint64_t regionStart[kDriveCount];    // 134
  uint64_t secondValue[kDriveCount];    // 342: the data area length here
  uint32_t remoteAddress[kDriveCount];  // 550
  uint16_t remotePort[kDriveCount];     // 654
};

// The 12-byte buffers of the dismount requests: {index or 0, 1, result out}.
struct DismountRequest {
  uint32_t driveIndex;
  uint32_t one;
  uint32_t result;
};

// The volume a claim names: local disk number and key check sector offset, as in the MountTable.
struct MountClaim {
  uint32_t diskNumber;
  uint64_t regionStart;
};
#pragma pack(pop)

static_assert(sizeof(MountRequest) == 742);
static_assert(offsetof(MountRequest, targetPath) == 4);
static_assert(offsetof(MountRequest, keyLength) == 524);
static_assert(offsetof(MountRequest, key) == 528);
static_assert(offsetof(MountRequest, chaining) == 588);
static_assert(offsetof(MountRequest, encryptionRatio) == 589);
static_assert(offsetof(MountRequest, cipherId) == 590);
static_assert(offsetof(MountRequest, reserved596) == 596);
static_assert(offsetof(MountRequest, driveIndex) == 600);
static_assert(offsetof(MountRequest, sectorSize) == 604);
static_assert(offsetof(MountRequest, readOnly) == 616);
static_assert(offsetof(MountRequest, removable) == 620);
static_assert(offsetof(MountRequest, exclusive) == 624);
static_assert(offsetof(MountRequest, notWindows2000) == 628);
static_assert(offsetof(MountRequest, network) == 632);
static_assert(offsetof(MountRequest, one636) == 636);
static_assert(offsetof(MountRequest, secondKeyFlag) == 640);
static_assert(offsetof(MountRequest, secondKey) == 644);
static_assert(offsetof(MountRequest, regionStart) == 716);
static_assert(offsetof(MountRequest, dataLength) == 724);
static_assert(offsetof(MountRequest, diskNumber) == 732);
static_assert(offsetof(MountRequest, remoteAddress) == 736);
static_assert(offsetof(MountRequest, remotePort) == 740);
static_assert(sizeof(MountTable) == 706);
static_assert(offsetof(MountTable, diskNumber) == 4);
static_assert(offsetof(MountTable, readOnly) == 108);
static_assert(offsetof(MountTable, regionStart) == 134);
static_assert(offsetof(MountTable, secondValue) == 342);
static_assert(offsetof(MountTable, remoteAddress) == 550);
static_assert(offsetof(MountTable, remotePort) == 654);
static_assert(sizeof(DismountRequest) == 12);
static_assert(sizeof(MountClaim) == 12);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the packed structures are little-endian in memory");

// One build of the library and its driver.
struct DriverBuild {
  const char* libraryFile;      // "NorvaultNI.dll"
  const char* serviceName;      // service and display name
  const char* deviceName;       // "\\.\<deviceName>" = run/device/<deviceName>
  const char* imagePath;        // relative to the system root
  const char* driverFile;       // file name in the drivers folder
  const char* volumeDevicePrefix;  // "\Device\NorvaultNIVolume" + letter
  uint32_t driverVersion;       // the version its driver reports and the library accepts
};

inline constexpr DriverBuild kBuildNI{"NorvaultNI.dll", "NorvaultNI", "NorvaultNI",
                                      "System32\\drivers\\NorvaultNI.sys", "NorvaultNI.sys",
                                      "\\Device\\NorvaultNIVolume", 261};
inline constexpr DriverBuild kBuildOld{"Norvault.dll", "Norvault", "Norvault", "System32\\drivers\\Norvault.sys",
                                       "Norvault.sys", "\\Device\\NorvaultVolume", 260};

// Which ciphers each build's driver serves.
inline bool BuildServesCipher(const DriverBuild& build, uint32_t cipherId) {
  if (build.driverVersion == kBuildOld.driverVersion) return cipherId == 2;
  return cipherId == 1 || cipherId == 3 || cipherId == 4;
}

}  // namespace kelvara::driver
