// Loading, binding and routing of the two driver-control builds.
#include "driverctl/driver_binding.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/device_broadcast.h"
#include "platform/drive_letters.h"
#include "platform/installation_settings.h"
#include "platform/machine_root.h"
#include "platform/registry_hive.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"

namespace kelvara::driver {

namespace {

constexpr size_t kCipherOffset = 122;

// Windows 10 and later hear once more that a dismounted volume's media is gone.
constexpr uint32_t kDismountBroadcastBudgetMs = 100;
constexpr uint32_t kAllLetters = 0xFFFFFFFFu;

uint32_t LetterBit(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  return letter >= 'A' && letter <= 'Z' ? 1u << (letter - 'A') : 0;
}

// Whether a QueryMountTable answer is the mask of the table it read.
bool IsMaskOf(uint32_t answer, const MountTable& table) {
  return answer == table.mask && (answer >> kDriveCount) == 0;
}

// The service's Start value: 3, on demand.
void SetDemandStart(const DriverBuild& build) {
  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive) != ERROR_SUCCESS) return;
  std::string key = std::string(kServicesKey) + "\\" + build.serviceName;
  if (hive->CreateKey(RegRoot::LocalMachine, key) != ERROR_SUCCESS) return;
  uint32_t start = kServiceDemandStart;
  hive->SetValue(RegRoot::LocalMachine, key, "Start", REG_DWORD, &start, sizeof start);
}

}  // namespace

namespace {
std::function<void()>& LibrarySupplier() {
  static std::function<void()> supplier;
  return supplier;
}
}  // namespace

void DriverBinding::SetLibrarySupplier(std::function<void()> supplier) { LibrarySupplier() = std::move(supplier); }

std::filesystem::path DriverBinding::LibraryFolder() {
  MachineRoot root = MachineRoot::Current();
  if (root.PrepareWorkingDir() != ERROR_SUCCESS) return {};
  return root.WorkingDir();
}

bool DriverBinding::BindOne(const DriverBuild& build, Bound* bound) {
  if (bound->module) return true;
  // A working folder that others could have written to is never loaded from.
  std::filesystem::path folder = LibraryFolder();
  if (folder.empty()) return false;
  std::filesystem::path file = folder / build.libraryFile;
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return false;
  auto exported = reinterpret_cast<ExportFunction>(::dlsym(module, kExportName));
  DriverOps ops{};
  std::string access = installation::DriverAccessString();
  if (!exported || exported(&ops, sizeof ops, access.c_str()) != 1) {
    ::dlclose(module);
    return false;
  }
  SetDemandStart(build);
  bound->module = module;
  bound->ops = ops;
  return true;
}

bool DriverBinding::EnsureBound() {
  std::lock_guard guard(lock_);
  if (IsBound()) return true;
  if (LibrarySupplier()) {
    std::filesystem::path folder = LibraryFolder();
    std::error_code ec;
    if (folder.empty() || !std::filesystem::exists(folder / kBuildOld.libraryFile, ec) ||
        !std::filesystem::exists(folder / kBuildNI.libraryFile, ec))
      LibrarySupplier()();
  }
  BindOne(kBuildOld, &old_);
  BindOne(kBuildNI, &ni_);
  return IsBound();
}

void DriverBinding::Unload() {
  std::lock_guard guard(lock_);
  for (Bound* b : {&ni_, &old_}) {
    if (b->module) ::dlclose(b->module);
    *b = Bound{};
  }
}

void DriverBinding::BroadcastMediaRemoved(uint32_t unitMask) {
  if (GetWindowsVersion().major < 10) return;
  DeviceBroadcastVolume record = VolumeRecord(unitMask, kVolumeFlagMedia);
  lastBroadcastError_ = BroadcastDeviceChange(kDeviceRemoveComplete, &record, kDismountBroadcastBudgetMs);
}

int32_t DriverBinding::StartServices() {
  std::lock_guard guard(lock_);
  if (!EnsureBound()) return 0;
  if (old_.ops.InstallService) old_.ops.InstallService();
  if (ni_.ops.InstallService) ni_.ops.InstallService();
  return 0;
}

int32_t DriverBinding::DismountDrive(char driveLetter) {
  std::lock_guard guard(lock_);
  if (!EnsureBound() || !ni_.ops.DismountDrive || !old_.ops.DismountDrive) return kResultNotBound;
  int32_t result = ni_.ops.DismountDrive(0, static_cast<uint8_t>(driveLetter));
  // A letter NorvaultNI holds but cannot let go of is busy: asking the other build (which does
  // not hold it) would turn that into "not mounted" and hide it from the caller.
  if (result != kResultOk && result != kResultBusy) result = old_.ops.DismountDrive(0, static_cast<uint8_t>(driveLetter));
  if (result == kResultOk) BroadcastMediaRemoved(LetterBit(driveLetter));
  return result;
}

int32_t DriverBinding::DismountAll(uint32_t letterMask) {
  std::lock_guard guard(lock_);
  if (!EnsureBound() || !ni_.ops.DismountAll) return kResultNotBound;
  int32_t ni = ni_.ops.DismountAll();
  int32_t old = old_.ops.DismountAll ? old_.ops.DismountAll() : 0;
  // Letters of either build that stayed mounted are reported; a build whose device is not usable
  // (0) fails the whole when letters of its driver are still in the table, since nothing took
  // them down.
  auto lettersLeft = [](const DriverBuild& build) {
    for (const auto& e : ReadDriveLetters())
      if (e.identity.kind == VolumeIdentity::Kind::kDeviceName &&
          e.identity.deviceName.rfind(build.volumeDevicePrefix, 0) == 0)
        return true;
    return false;
  };
  int32_t result = ni == kResultBusy || old == kResultBusy ? kResultBusy : 1;
  if (result == 1 && ((ni != 1 && (old != 1 || lettersLeft(kBuildNI))) || (old != 1 && lettersLeft(kBuildOld))))
    result = 0;
  if (result != 0 && letterMask != kAllLetters) BroadcastMediaRemoved(letterMask);
  return result;
}

int32_t DriverBinding::QueryMounts(MountTable* table, uint32_t* extraValue) {
  std::lock_guard guard(lock_);
  if (!EnsureBound() || !ni_.ops.QueryMountTable || !old_.ops.QueryMountTable) return kResultNotBound;
  MountTable local;
  MountTable* target = table ? table : &local;
  std::memset(target, 0, sizeof *target);
  uint32_t niMask = ni_.ops.QueryMountTable(target, extraValue);
  MountTable other;
  std::memset(&other, 0, sizeof other);
  uint32_t oldMask = old_.ops.QueryMountTable(&other, nullptr);
  // The answer is a mask only when it is the mask of the table the query filled in (and names
  // letters A to Z only); anything else is the result code of a device that is not usable (156,
  // 151, 166…), as a number, and the query failed. 156 is reported first: it is the one the
  // main window's refresh answers by starting the services.
  const bool niFailed = !IsMaskOf(niMask, *target), oldFailed = !IsMaskOf(oldMask, other);
  if (niFailed || oldFailed) {
    // The table of a build whose device is not usable is no table at all.
    std::memset(target, 0, sizeof *target);
    if (niMask == static_cast<uint32_t>(kResultNoDevice) || oldMask == static_cast<uint32_t>(kResultNoDevice))
      return kResultNoDevice;
    return static_cast<int32_t>(niFailed ? niMask : oldMask);
  }
  for (uint32_t i = 0; i < kDriveCount; ++i) {
    if ((niMask >> i & 1) || !(oldMask >> i & 1)) continue;
    target->diskNumber[i] = other.diskNumber[i];
    target->regionStart[i] = other.regionStart[i];
    target->secondValue[i] = other.secondValue[i];
    target->remoteAddress[i] = other.remoteAddress[i];
    target->remotePort[i] = other.remotePort[i];
  }
  target->mask = niMask | oldMask;
  return kResultOk;
}

uint32_t DriverBinding::VersionOld() {
  std::lock_guard guard(lock_);
  EnsureBound();
  return old_.ops.GetDriverVersion ? old_.ops.GetDriverVersion() : 0;
}

uint32_t DriverBinding::VersionNI() {
  std::lock_guard guard(lock_);
  EnsureBound();
  return ni_.ops.GetDriverVersion ? ni_.ops.GetDriverVersion() : 0;
}

int32_t DriverBinding::FormatVolume(const char* devicePath, uint64_t offset, uint64_t length,
                                    const uint8_t* driverKeyBlock, uint32_t cipherId, uint32_t sectorSize) {
  std::lock_guard guard(lock_);
  if (!EnsureBound() || !ni_.ops.FormatVolume) return kResultNotBound;
  return ni_.ops.FormatVolume(devicePath, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                              static_cast<uint32_t>(length), static_cast<uint32_t>(length >> 32), driverKeyBlock,
                              cipherId, sectorSize);
}

int32_t DriverBinding::MountVolume(uint32_t diskNumber, char driveLetter, const uint8_t* driverKeyBlock,
                                   uint64_t regionStart, uint64_t dataLength, uint32_t removable, uint32_t sectorSize,
                                   uint32_t remoteAddress, uint32_t remotePort) {
  if (!driverKeyBlock) return kResultBadKeyBlock;
  uint8_t cipher = driverKeyBlock[kCipherOffset];
  if (cipher < 1 || cipher > 4) return kResultBadCipher;
  std::lock_guard guard(lock_);
  if (!EnsureBound()) return kResultNotBound;
  Bound& build = cipher == 2 ? old_ : ni_;
  if (!build.ops.MountVolume) return kResultNotBound;
  char devicePath[32];
  std::snprintf(devicePath, sizeof devicePath, "\\Device\\Harddisk%u", diskNumber);
  return build.ops.MountVolume(0, diskNumber, static_cast<uint8_t>(driveLetter), devicePath, driverKeyBlock,
                               static_cast<uint32_t>(regionStart), static_cast<uint32_t>(regionStart >> 32),
                               static_cast<uint32_t>(dataLength), static_cast<uint32_t>(dataLength >> 32), removable,
                               sectorSize, remoteAddress, remotePort);
}

FormatVolumeFn BoundFormatter(std::shared_ptr<DriverBinding> binding) {
  return [binding](const char* devicePath, uint32_t offsetLow, uint32_t offsetHigh, uint32_t lengthLow,
                   uint32_t lengthHigh, const uint8_t* driverKeyBlock, uint32_t cipherId, uint32_t sectorSize) {
    return binding->FormatVolume(devicePath, uint64_t(offsetHigh) << 32 | offsetLow,
                                 uint64_t(lengthHigh) << 32 | lengthLow, driverKeyBlock, cipherId, sectorSize);
  };
}

int32_t DriverBinding::QueryDriveCounter(char driveLetter) {
  std::lock_guard guard(lock_);
  if (ni_.ops.QueryDriveCounter) {
    int32_t value = ni_.ops.QueryDriveCounter(static_cast<uint8_t>(driveLetter));
    if (static_cast<uint32_t>(value) < 0x8FFFFFFFu) return value;
  }
  return old_.ops.QueryDriveCounter ? old_.ops.QueryDriveCounter(static_cast<uint8_t>(driveLetter)) : kCounterNotBound;
}

}  // namespace kelvara::driver
