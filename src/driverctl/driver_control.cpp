// The operations behind the slots of the driver-control table.
#include "driverctl/driver_control.h"

#include <openssl/evp.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/device_broadcast.h"
#include "platform/drive_letters.h"
#include "platform/installation_settings.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"
#include "platform/win_error.h"

namespace kelvara::driver {

namespace {

// A busy letter is tried 10 times with 50 ms after each busy answer, so a dismount can hold the
// operation lock for about half a second of waiting before it gives up.
constexpr int kDismountAttempts = 10;
constexpr uint32_t kDismountRetryMs = 50;

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Little-endian read from an address that need not be aligned: bytes 01 02 00 00 give 513. The top
// byte is cast before its shift because a promoted int would otherwise have a bit moved into its
// sign.
uint32_t ReadU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Drive letter "A".."Z" (lower case accepted) to its index, or -1.
int DriveIndex(uint32_t letter) {
  // Folding to upper case first lets one range check serve both cases: 'c' becomes 'C' and yields
  // 2. Callers must test for -1 before they shift by the index or send it.
  if (letter >= 'a' && letter <= 'z') letter -= 'a' - 'A';
  return letter >= 'A' && letter <= 'Z' ? static_cast<int>(letter - 'A') : -1;
}

// Budgets of the device-change broadcasts: every announcement, and the second one of an arrival.
constexpr uint32_t kAnnounceBudgetMs = 1000;
constexpr uint32_t kArrivalRepeatBudgetMs = 200;

// Announcing drives (arrival, remove-pending, remove-complete) of the letters in the mask to the
// device monitors of the machine. Windows also tells the shell (drive added or removed) here;
// Linux file managers follow the mount table by themselves, so there is nobody to tell. Nor is
// there a remote session in which Windows 2000 needs the letter's DOS device name defined.
void AnnounceDrives(uint32_t event, uint32_t mask) {
  DeviceBroadcastVolume record = VolumeRecord(mask, 0);
  // An arrival goes out twice, the second time with the shorter budget; a channel that is not
  // safely ours is left alone.
  const uint32_t budgets[] = {kAnnounceBudgetMs, kArrivalRepeatBudgetMs};
  for (int i = 0; i < (event == kDeviceArrival ? 2 : 1); ++i)
    if (BroadcastDeviceChange(event, &record, budgets[i]) != ERROR_SUCCESS) break;
}

// Offsets of the DriverKeyBlock fields the library reads.
constexpr size_t kDkbWrappedKey = 4, kDkbSalt = 41, kDkbSaltLength = 74, kDkbPasswordBlock = 78,
                 kDkbPasswordLength = 95, kDkbIterations = 99, kDkbWrapMode = 103, kDkbIv = 104, kDkbChaining = 121,
                 kDkbCipher = 122, kDkbRatio = 123;

}  // namespace

int32_t FillDriverOps(const DriverOps& slots, DriverOps* table, uint32_t tableSize, const char* accessString) {
  // The exact size test refuses a caller built with a different slot layout, which would otherwise
  // call through misplaced pointers.
  if (!table || tableSize != sizeof(DriverOps) || !accessString) return 0;
  std::string expected = installation::DriverAccessString();
  // The scan stops at 27 characters, just enough to tell a longer string from one of exactly 26,
  // so an overlong argument is not walked to its end. Both lengths are checked before memcmp,
  // which therefore stays inside both strings.
  size_t length = strnlen(accessString, kAccessStringLength + 1);
  if (length != kAccessStringLength || expected.size() != kAccessStringLength ||
      std::memcmp(accessString, expected.data(), kAccessStringLength) != 0)
    return 0;
  *table = slots;
  return 1;
}

int32_t UnwrapDriverKey(const uint8_t* block, uint8_t masterKey[kKeyLength]) {
  if (!block || ReadU32(block) != kKeyBlockMagic) return kResultBadKeyBlock;
  uint32_t iterations = ReadU32(block + kDkbIterations);
  // With this marker the key field already holds the plain key, so salt, password and wrap mode
  // are not looked at. The test must come before the range checks, since those fields need not be
  // meaningful here.
  if (iterations == kRawKeyIterations) {
    std::memcpy(masterKey, block + kDkbWrappedKey, kKeyLength);
    return kResultOk;
  }
  uint32_t saltLength = ReadU32(block + kDkbSaltLength);
  uint32_t passwordLength = ReadU32(block + kDkbPasswordLength);
  // The lengths come from the block itself, so they are bounded before use: the salt field starts
  // at 41 with its length at 74, the password field starts at 78 with its length at 95. Limits of
  // 32 and 16 keep both reads inside their own fields.
  if (iterations == 0 || saltLength > 32 || passwordLength > 16) return kResultBadKeyBlock;
  uint8_t derived[32];
  int32_t result = kResultBadKeyBlock;
  if (PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(block + kDkbPasswordBlock), static_cast<int>(passwordLength),
                             block + kDkbSalt, static_cast<int>(saltLength), static_cast<int>(iterations), 32,
                             derived) == 1) {
    bool cbc = block[kDkbWrapMode] == 1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    // Padding is off because the wrapped key is exactly two 16-byte ARIA blocks. With padding on,
    // the final step would treat the end of the key as padding and fail or shorten it. The sum n1
    // + n2 must come to 32 for the key to count as complete.
    if (ctx && EVP_DecryptInit_ex(ctx, cbc ? EVP_aria_256_cbc() : EVP_aria_256_ecb(), nullptr, derived,
                                  cbc ? block + kDkbIv : nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_DecryptUpdate(ctx, masterKey, &n1, block + kDkbWrappedKey, static_cast<int>(kKeyLength)) == 1 &&
        EVP_DecryptFinal_ex(ctx, masterKey + n1, &n2) == 1 && n1 + n2 == static_cast<int>(kKeyLength))
      result = kResultOk;
    EVP_CIPHER_CTX_free(ctx);
  }
  OPENSSL_cleanse(derived, sizeof derived);
  // A failed decryption may have written part of the output, so the caller's buffer is wiped too.
  // Callers can then return on an error without wiping it themselves, as MountVolume does.
  if (result != kResultOk) OPENSSL_cleanse(masterKey, kKeyLength);
  return result;
}

// ---- service control ----

namespace {

// The service is registered for demand start, so creating it does not load the driver;
// InstallService has to start it as a separate step.
ServiceConfig BuildServiceConfig(const DriverBuild& build) {
  ServiceConfig config;
  config.name = build.serviceName;
  config.displayName = build.serviceName;
  config.type = kServiceKernelDriver;
  config.startType = kServiceDemandStart;
  config.errorControl = kServiceErrorNormal;
  // A 64-bit build never runs under WOW64, so the image is always in System32.
  config.imagePath = build.imagePath;
  return config;
}

bool IsPending(uint32_t state) {
  return state == kServiceStartPending || state == kServiceStopPending || state == kServiceContinuePending;
}

}  // namespace

// The caller holds mutex_. This query has a side effect: a service that exists in any state but
// running, pending ones included, is removed. When the status cannot be read the answer is 1, so a
// service in an unknown state is left in place.
int32_t DriverControl::IsServiceRunningLocked() {
  ServiceManager manager;
  if (!manager.Exists(build_.serviceName)) return 0;
  ServiceStatus status;
  if (manager.QueryStatus(build_.serviceName, &status) != ERROR_SUCCESS || status.state == kServiceRunning) return 1;
  // It exists but does not run: remove it so the next install starts from a clean state.
  RemoveServiceLocked();
  return 0;
}

int32_t DriverControl::IsServiceRunning() {
  std::lock_guard lock(mutex_);
  return IsServiceRunningLocked();
}

int32_t DriverControl::InstallService() {
  std::lock_guard lock(mutex_);
  // After this check a service that was present but not running has normally been removed, so
  // Create registers it afresh from the build's current settings.
  if (IsServiceRunningLocked() == 1) return 1;
  ServiceManager manager;
  WinError err = manager.Create(BuildServiceConfig(build_));
  if (err == ERROR_SUCCESS) err = manager.Start(build_.serviceName);
  return err == ERROR_SUCCESS || err == ERROR_ALREADY_EXISTS || err == ERROR_SERVICE_ALREADY_RUNNING ||
                 err == ERROR_SERVICE_EXISTS
             ? 1
             : 0;
}

// Stops the service if needed and then deletes it, in at most two rounds; the caller holds mutex_.
// A service that is already gone counts as removed, so calling this twice does no harm.
int32_t DriverControl::RemoveServiceLocked() {
  ServiceManager manager;
  WinError last = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ServiceStatus status;
    // Waits for a pending state to settle, with at most three sleeps (3 seconds at the default
    // 1000 ms). It returns true even if the state is still pending after that, leaving the
    // decision to the caller through status; false means the query itself failed, with the reason
    // in last.
    auto waitPending = [&]() -> bool {
      for (int waits = 0;; ++waits) {
        last = manager.QueryStatus(build_.serviceName, &status);
        if (last != ERROR_SUCCESS) return false;
        if (!IsPending(status.state) || waits == 3) return true;
        SleepMs(serviceWaitMs_);
      }
    };
    if (!waitPending()) break;
    if (status.state != kServiceStopped) {
      last = manager.Stop(build_.serviceName, &status);
      if (!waitPending()) break;
      // What counts is the state reached, not the result of Stop, which the query in waitPending
      // has overwritten. A stop still under way is good enough to go on to the delete.
      if (status.state != kServiceStopped && status.state != kServiceStopPending) break;
    }
    last = manager.Delete(build_.serviceName);
    if (last == ERROR_SUCCESS) return 1;
    // A service marked for deletion can vanish once its last user lets go, so this one error earns
    // a second round. If the service is gone by then, the status query fails with
    // ERROR_SERVICE_DOES_NOT_EXIST and the last line turns that into 1.
    if (last != ERROR_SERVICE_MARKED_FOR_DELETE || attempt == 1) break;
    SleepMs(serviceWaitMs_);
  }
  return last == ERROR_SERVICE_DOES_NOT_EXIST ? 1 : 0;
}

int32_t DriverControl::RemoveService() {
  std::lock_guard lock(mutex_);
  return RemoveServiceLocked();
}

// ---- the device ----

int32_t DriverControl::OpenDevice() {
  // The caller holds mutex_ and must call CloseDevice after success; every failure path here
  // leaves no handle open.
  device_.reset();
  if (DeviceHandle::Open(MachineRoot::Current(), build_.deviceName, &device_) != ERROR_SUCCESS) return kResultNoDevice;
  uint32_t version = 0, error = 0;
  if (!Request(kRequestVersion, nullptr, 0, &version, sizeof version, &error)) {
    CloseDevice();
    return kResultRequestFailed;
  }
  // The two builds expect different versions, 261 and 260, so the version check also keeps one
  // build from sending requests to the other's driver.
  if (version != build_.driverVersion) {
    CloseDevice();
    return kResultWrongVersion;
  }
  return kResultOk;
}

bool DriverControl::Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                            uint32_t* error) {
  uint32_t returned = 0;
  *error = device_ ? device_->Control(code, in, inLength, out, outLength, &returned) : ERROR_INVALID_HANDLE;
  return *error == ERROR_SUCCESS;
}

bool DriverControl::ReadTable(MountTable* table) {
  // Cleared first so that a caller's uninitialised or reused table does not carry old entries into
  // the request.
  std::memset(table, 0, sizeof *table);
  uint32_t error = 0;
  return Request(kRequestMountTable, nullptr, 0, table, sizeof *table, &error);
}

uint32_t DriverControl::GetDriverVersion() {
  std::lock_guard lock(mutex_);
  // Opens the device directly instead of through OpenDevice, which would reject a driver of
  // another version, the very case in which the caller wants to see the number. 0 stands for no
  // device or no answer.
  device_.reset();
  if (DeviceHandle::Open(MachineRoot::Current(), build_.deviceName, &device_) != ERROR_SUCCESS) return 0;
  uint32_t version = 0, error = 0;
  if (!Request(kRequestVersion, nullptr, 0, &version, sizeof version, &error)) version = 0;
  CloseDevice();
  return version;
}

uint32_t DriverControl::QueryMountTable(MountTable* table, uint32_t* extraValue) {
  std::lock_guard lock(mutex_);
  int32_t open = OpenDevice();
  if (open != kResultOk) return static_cast<uint32_t>(open);
  MountTable local;
  // A caller that only wants the mask may pass null; the local table then takes the reply.
  MountTable* target = table ? table : &local;
  if (!ReadTable(target)) {
    CloseDevice();
    return kResultRequestFailed;
  }
  // The extra value is optional: if its request fails, the caller gets 0xFFFFFFFF there and the
  // table still counts as read.
  if (extraValue) {
    uint32_t value = 0, error = 0;
    *extraValue = Request(kRequestExtraValue, nullptr, 0, &value, sizeof value, &error) ? value : 0xFFFFFFFFu;
  }
  CloseDevice();
  return target->mask;
}

int32_t DriverControl::QueryDriveCounter(uint32_t driveLetter) {
  std::lock_guard lock(mutex_);
  if (OpenDevice() != kResultOk) return kCounterNoDevice;
  int index = DriveIndex(driveLetter);
  uint32_t in = static_cast<uint32_t>(index), value = 0, error = 0;
  // The index is tested before the request, so the -1 of a bad letter, already converted to
  // 0xFFFFFFFF in the input, is not sent. A bad letter thus gives -14, while every failure to open
  // the device gives -15.
  bool ok = index >= 0 && Request(kRequestDriveCounter, &in, sizeof in, &value, sizeof value, &error);
  CloseDevice();
  return ok ? static_cast<int32_t>(value) : kCounterRequestFailed;
}

int32_t DriverControl::DismountDrive(uint32_t driveLetter) {
  std::lock_guard lock(mutex_);
  int32_t open = OpenDevice();
  if (open != kResultOk) return open;
  int index = DriveIndex(driveLetter);
  // Stays 1 when the letter is not valid; nothing is announced or sent in that case.
  int32_t result = 1;
  if (index >= 0) {
    uint32_t bit = 1u << index;
    AnnounceDrives(kDeviceRemovePending, bit);
    for (int attempt = 0; attempt < kDismountAttempts; ++attempt) {
      // The same 12 bytes serve as input and output, so the request is rebuilt on each attempt to
      // clear the previous result.
      DismountRequest request{static_cast<uint32_t>(index), 1, 0};
      uint32_t error = 0;
      if (!Request(kRequestDismount, &request, sizeof request, &request, sizeof request, &error)) {
        result = 1;
        break;
      }
      result = static_cast<int32_t>(request.result);
      if (result != kResultBusy) break;
      SleepMs(kDismountRetryMs);
    }
    // Report what really happened: a letter that is still mounted is busy, whatever was said.
    MountTable table;
    // The table is read again only after the driver reported success; if that read fails, the
    // driver's answer stands.
    if (result == kResultOk && ReadTable(&table) && (table.mask >> index & 1)) result = kResultBusy;
    AnnounceDrives(kDeviceRemoveComplete, bit);
  }
  CloseDevice();
  return result;
}

int32_t DriverControl::DismountAll() {
  std::lock_guard lock(mutex_);
  if (OpenDevice() != kResultOk) return 0;
  MountTable before;
  if (!ReadTable(&before)) {
    CloseDevice();
    return 0;
  }
  // Nothing mounted is a success, and returning here avoids announcing an empty set of letters.
  if (before.mask == 0) {
    CloseDevice();
    return 1;
  }
  AnnounceDrives(kDeviceRemovePending, before.mask);
  for (int attempt = 0; attempt < kDismountAttempts; ++attempt) {
    DismountRequest request{0, 1, 0};
    uint32_t error = 0;
    // A failed request only ends the retries. The result is decided by the table read afterwards,
    // not by what the driver answered here.
    if (!Request(kRequestDismountAll, &request, sizeof request, &request, sizeof request, &error)) break;
    if (request.result != static_cast<uint32_t>(kResultBusy)) break;
    SleepMs(kDismountRetryMs);
  }
  MountTable after;
  bool read = ReadTable(&after);
  // The letters that were mounted and are gone now (all of them when the table cannot be read).
  AnnounceDrives(kDeviceRemoveComplete, before.mask & ~(read ? after.mask : 0u));
  CloseDevice();
  // Letters that stayed mounted are reported, so that callers about to wipe or eject stop.
  return read && after.mask == 0 ? 1 : kResultBusy;
}

// ---- mount ----

int32_t DriverControl::SendMount(MountRequest* request) {
  uint32_t error = 0;
  bool ok = Request(kRequestMount, request, sizeof *request, request, sizeof *request, &error);
  if (!ok) return error == ERROR_SHARING_VIOLATION ? -static_cast<int32_t>(ERROR_SHARING_VIOLATION) : -1;
  return static_cast<int32_t>(request->result);
}

int32_t DriverControl::MountVolume(uint32_t diskNumber, uint32_t driveLetter, const char* devicePath,
                                   const uint8_t* driverKeyBlock, uint64_t regionStart, uint64_t dataLength,
                                   uint32_t removable, uint32_t sectorSize, uint32_t remoteAddress,
                                   uint32_t remotePort) {
  std::lock_guard lock(mutex_);
  uint8_t masterKey[kKeyLength];
  int32_t result = UnwrapDriverKey(driverKeyBlock, masterKey);
  if (result != kResultOk) return result;
  // These guards cover every return below. They run in reverse order: the device is closed first,
  // then the key is wiped, and the mutex is released last.
  struct Wipe {
    uint8_t* p;
    ~Wipe() { OPENSSL_cleanse(p, kKeyLength); }
  } wipeKey{masterKey};

  result = OpenDevice();
  if (result != kResultOk) return result;
  struct Close {
    DriverControl* self;
    ~Close() { self->CloseDevice(); }
  } closeDevice{this};

  uint8_t cipher = driverKeyBlock[kDkbCipher];
  uint8_t ratio = driverKeyBlock[kDkbRatio];
  // A non-zero encryption ratio forces chaining to 1, whatever the block's chaining byte says.
  uint8_t chaining = ratio != 0 ? 1 : driverKeyBlock[kDkbChaining];
  uint32_t readOnly = driverKeyBlock[124] ? 1 : 0;

  if (!devicePath || !*devicePath) return kResultBusy;
  MountTable table;
  if (!ReadTable(&table)) return kResultRequestFailed;
  for (uint32_t i = 0; i < kDriveCount; ++i) {
    // A volume is recognised by disk, region start and remote endpoint together, so two regions on
    // one disk can be mounted side by side. The port is cut to 16 bits just as it is when sent,
    // otherwise the comparison could miss a match.
    if ((table.mask >> i & 1) && table.diskNumber[i] == diskNumber && table.regionStart[i] == regionStart &&
        table.remoteAddress[i] == remoteAddress && table.remotePort[i] == static_cast<uint16_t>(remotePort))
      return kResultAlreadyMounted;
  }

  int index = DriveIndex(driveLetter);
  if (index < 0) return static_cast<int32_t>(ERROR_INVALID_DRIVE);
  // Letters come from both the system and the driver's table, so a letter that only one of them
  // knows about is still treated as taken.
  uint32_t inUse = DriveLetterSnapshot::Take().LogicalDrives() | table.mask;
  auto unusable = [&](int i) { return (inUse >> i & 1) || !IsMountableLetter(static_cast<char>('A' + i)); };
  if (unusable(index)) {
    // The search starts at D, so C: is used only when asked for by name. A request for B:, or for
    // a C: that is taken, gets D: if that is free, else the next free letter.
    for (int i = 'D' - 'A'; i < static_cast<int>(kDriveCount); ++i) {
      if (!(inUse >> i & 1)) {
        index = i;
        break;
      }
    }
    // If the search found nothing, index still holds the unusable letter, so the same test now
    // means that no letter is free.
    if (unusable(index)) return kResultNoDevice;
  }

  // "Floppy (A:)" names the floppy device; the path goes to the driver as UTF-16.
  std::string path = devicePath;
  if (path == "Floppy (A:)") path = "\\Device\\Floppy0";
  if (path == "Floppy (B:)") path = "\\Device\\Floppy1";
  // Device paths are recognised by prefix, ignoring case. They must be excluded before the test
  // for two leading backslashes, or a physical drive path would be rewritten as a network share.
  bool isDevice = strncasecmp(path.c_str(), "\\DEVICE", 7) == 0 || strncasecmp(path.c_str(), "\\\\.\\PHYSICALDRIVE", 17) == 0;
  uint32_t network = 0;
  if (!isDevice && path.rfind("\\\\", 0) == 0) {
    // Dropping one backslash turns \\server\share\file into UNC\server\share\file.
    path = "UNC" + path.substr(1);
    network = 1;
  }
  // At two bytes a character the field holds 260; the limit of 259 leaves the last one zero as the
  // terminator.
  if (path.size() > kTargetPathBytes / 2 - 1) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);

  WindowsVersion version = GetWindowsVersion();
  uint32_t exclusive = 1;
  bool networkRetried = false;
  // At most three sends: exclusive can drop from 1 to 0 once and network can change from 0 to 1
  // once, and any other outcome returns. The request is built anew each time because the driver
  // replies into the same buffer and the key in it is wiped after each send.
  while (true) {
    MountRequest request;
    std::memset(&request, 0, sizeof request);
    for (size_t i = 0; i < path.size(); ++i) {
      request.targetPath[2 * i] = static_cast<uint8_t>(path[i]);
      request.targetPath[2 * i + 1] = 0;
    }
    request.keyLength = kKeyLength;
    std::memcpy(request.key, masterKey, kKeyLength);
    request.chaining = chaining;
    request.encryptionRatio = ratio;
    request.cipherId = cipher;
    request.driveIndex = static_cast<uint32_t>(index);
    request.sectorSize = sectorSize;
    request.readOnly = readOnly;
    request.removable = removable ? 1 : 0;
    request.exclusive = exclusive;
    // Version 5.0 is Windows 2000.
    request.notWindows2000 = version.major == 5 && version.minor == 0 ? 0 : 1;
    request.network = network;
    request.one636 = 1;
    request.regionStart = regionStart;
    request.dataLength = dataLength;
    request.diskNumber = diskNumber;
    request.remoteAddress = remoteAddress;
    request.remotePort = static_cast<uint16_t>(remotePort);
    int32_t sent = SendMount(&request);
    // Wiped before the result is examined, so no return or retry leaves a copy of the key in this
    // buffer.
    OPENSSL_cleanse(request.key, sizeof request.key);
    if (sent == 0) {
      // Announces the letter actually used, which may differ from the one requested.
      AnnounceDrives(kDeviceArrival, 1u << index);
      return kResultOk;
    }
    if (sent > 0) return sent;  // the driver's own refusal
    if (sent == -static_cast<int32_t>(ERROR_SHARING_VIOLATION)) {
      result = kResultBadCipher;  // 183: the disk is in use by another program
      // The first refusal leads to one more try with shared access; a second sharing violation
      // returns 183.
      if (exclusive == 1) {
        exclusive = 0;
        continue;
      }
      return result;
    }
    result = kResultRequestFailed;
    // A general failure of a path sent as local is tried once more with the network flag set. A
    // path already marked as network has no other form to try and fails with 151.
    if (network == 0 && !networkRetried) {
      network = 1;
      networkRetried = true;
      continue;
    }
    return result;
  }
}

}  // namespace kelvara::driver
