// The mount path of the driver: the region's key check sector must decrypt to the installation's
// pattern under the request's key (a wrong key never reaches the data area, so nothing is ever
// written with it); then the data area is served through the sector cipher as the FUSE block
// file of the letter, the letter is defined and the mount manager mounts its file system: a FAT
// volume this driver serves itself, straight from the decrypting backend (no second FUSE layer),
// anything else on the block file. A volume lent by another PC is reached over the driver's own
// data connection to that server.
//
// The FUSE block file and the mount manager come with the platform's mount layer; a build
// without them refuses every mount with ERROR_NOT_SUPPORTED and touches nothing.
#include "driver/volume_mounter.h"

#if __has_include("platform/fuse_block_file.h") && __has_include("platform/mount_manager.h")
#define KELVARA_DRIVER_HAS_MOUNT_PATH 1
#else
#define KELVARA_DRIVER_HAS_MOUNT_PATH 0
#endif

#if KELVARA_DRIVER_HAS_MOUNT_PATH
#include <arpa/inet.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "driver/secure_sector_backend.h"
#include "fatfs/fat_fuse.h"
#include "platform/fuse_block_file.h"
#include "remote/remote_block_drive.h"
#include "platform/installation_settings.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"
#include "platform/physical_drive.h"
#include "platform/serving_lock.h"
#endif

namespace kelvara::driver {

namespace {

#if KELVARA_DRIVER_HAS_MOUNT_PATH

// Refusal of a region whose key check sector does not match the key.
constexpr uint32_t kResultWrongKey = 86;  // ERROR_INVALID_PASSWORD

std::string VolumeDeviceName(const DriverBuild& build, char letter) {
  return std::string(build.volumeDevicePrefix) + letter;
}

// The FAT file system of a letter, served by this process from the decrypting backend whenever
// the mount manager mounts the letter's block file (at login, and again after a dismount by a
// volume opener such as FORMAT.COM). It writes the backend beside the block file: while it
// serves, the block file keeps nothing in the kernel's page cache, and what was cached before is
// written back and dropped before it starts.
class InProcessFat {
 public:
  InProcessFat(FuseBlockFile* file, SectorBackend* backend)
      : file_(file), blockFile_(file->FilePath()), backend_(backend) {
    file_->SetSideWriter([this] { return Serving(); });
    RegisterInProcessFatServer(blockFile_, [this](const std::filesystem::path& mountPoint, bool readOnly,
                                                  const std::filesystem::path& lock) {
      return Serve(mountPoint, readOnly, lock);
    });
  }
  ~InProcessFat() {
    UnregisterInProcessFatServer(blockFile_);
    file_->SetSideWriter(nullptr);
  }
  // The server after the file system's unmount: ended already (its loop closed the volume).
  void Stop() {
    std::lock_guard guard(mutex_);
    server_.reset();
    SetServing(false);
  }
  // Left serving for the kernel to end (the driver exits while the volume is in use).
  void Abandon() {
    std::lock_guard guard(mutex_);
    [[maybe_unused]] fatfs::FatFuseServer* abandoned = server_.release();
    SetServing(false);
  }

 private:
  // True while the FAT file system is served from the backend (or about to be): its serving lock
  // is held. Asked by the
  // block file's loop thread, which must not wait for a Serve under way: that may wait for it.
  bool Serving() {
    std::filesystem::path at;
    {
      std::lock_guard guard(servingMutex_);
      if (!serving_) return false;
      at = servingAt_;
    }
    return at.empty() || !WaitForServingLock(at, std::chrono::milliseconds(0));
  }
  void SetServing(bool serving, const std::filesystem::path& at = {}) {
    std::lock_guard guard(servingMutex_);
    serving_ = serving;
    servingAt_ = at;
  }
  WinError Serve(const std::filesystem::path& mountPoint, bool readOnly, const std::filesystem::path& lock) {
    std::lock_guard guard(mutex_);
    server_.reset();
    // From here the block file caches nothing new; what it holds goes to the backend and away.
    SetServing(true);
    file_->DropKernelCache();
    std::string why;
    WinError err = fatfs::FatFuseServer::Mount(mountPoint, backend_, readOnly, lock, &server_, &why);
    if (err == ERROR_INVALID_DATA) std::fprintf(stderr, "driver: %s is no FAT volume: %s\n", blockFile_.c_str(), why.c_str());
    SetServing(err == ERROR_SUCCESS, lock);
    if (err) return err;
    server_->ServeInBackground();
    return ERROR_SUCCESS;
  }
  FuseBlockFile* file_;
  std::filesystem::path blockFile_;
  SectorBackend* backend_;
  std::mutex mutex_;
  std::unique_ptr<fatfs::FatFuseServer> server_;
  std::mutex servingMutex_;
  bool serving_ = false;  // server_ is set, or about to be
  std::filesystem::path servingAt_;  // the lock it holds while it serves, once mounted
};

class MountedSecureVolume final : public MountedVolume {
 public:
  MountedSecureVolume(char letter, std::unique_ptr<FuseBlockFile> file, SecureSectorBackend* backend,
                      std::unique_ptr<InProcessFat> fat)
      : letter_(letter), file_(std::move(file)), backend_(backend), fat_(std::move(fat)) {}
  ~MountedSecureVolume() override { Dismount(true); }

  uint32_t Dismount(bool force) override {
    if (!file_) return kResultOk;
    WinError err = RemoveDriverLetter(letter_);
    if (err != ERROR_SUCCESS && !force) return kResultBusy;
    if (err != ERROR_SUCCESS) {
      // Shutting down: take the file system away lazily and drop the letter.
      ::umount2(MachineRoot::Current().DriveMountPoint(letter_).c_str(), MNT_DETACH);
      SealDriveFolder(MachineRoot::Current().DriveMountPoint(letter_));
      RemoveDriveLetter(letter_);
      fat_->Abandon();
    } else {
      fat_->Stop();
    }
    err = file_->Unmount();
    if (err != ERROR_SUCCESS) {
      if (!force) return kResultBusy;
      // The driver is ending and someone still holds the volume: detach the FUSE mount and let
      // the kernel end its connection when this process exits. Tearing the session down here
      // would wait for the holder to let go.
      ::umount2(file_->Folder().c_str(), MNT_DETACH);
      [[maybe_unused]] FuseBlockFile* abandoned = file_.release();
      return kResultOk;
    }
    // The FAT server lets go of the block file (its side-writer question) before the file goes.
    fat_.reset();
    file_.reset();
    return kResultOk;
  }
  uint32_t IdleSeconds() const override { return backend_->IdleSeconds(); }

 private:
  char letter_;
  std::unique_ptr<FuseBlockFile> file_;
  SecureSectorBackend* backend_;  // owned by file_
  std::unique_ptr<InProcessFat> fat_;  // serves from backend_
};

class FuseVolumeMounter final : public VolumeMounter {
 public:
  FuseVolumeMounter(const DriverBuild& build, const MachineRoot& root) : build_(build), root_(root) {}

  uint32_t Mount(const MountParameters& p, WinError* requestError, std::unique_ptr<MountedVolume>* out) override {
    if (!IsMountableLetter(p.letter)) return ERROR_INVALID_DRIVE;
    if (p.IsRemote()) return MountRemote(p, out);
    if (p.exclusive) {
      // Exclusive use: refused while anything else has the disk open.
      std::unique_ptr<PhysicalDrive> probe;
      WinError err = PhysicalDrive::Open(p.diskNumber, kDriveReadWrite, kShareRead, &probe);
      if (err == ERROR_SHARING_VIOLATION) {
        *requestError = ERROR_SHARING_VIOLATION;
        return 0;
      }
    }
    std::unique_ptr<PhysicalDrive> drive;
    WinError err = PhysicalDrive::Open(p.diskNumber, p.readOnly ? kDriveRead : kDriveReadWrite, kShareReadWrite, &drive);
    if (err != ERROR_SUCCESS) return err;
    DiskGeometry geometry = drive->Geometry();
    if (geometry.bytesPerSector != p.sectorSize) return ERROR_INVALID_PARAMETER;
    if (p.regionStart + p.sectorSize + p.dataLength > geometry.sizeBytes) return ERROR_SECTOR_NOT_FOUND;

    std::unique_ptr<SecureSectorBackend> backend;
    uint32_t result = SecureSectorBackend::Open(std::move(drive), p, &backend);
    if (result == SecureSectorBackend::kKeyMismatch) return kResultWrongKey;
    if (result != 0) return result;
    SecureSectorBackend* raw = backend.get();

    return Present(p.letter, p.removable, std::move(backend), raw, out);
  }

 private:
  // The volume's sectors over the driver's own data connection to the lending server.
  uint32_t MountRemote(const MountParameters& p, std::unique_ptr<MountedVolume>* out) {
    RemoteDataTarget target;
    target.serverAddress = p.remoteAddress;
    target.serverPort = ntohs(p.remotePort);
    target.diskNumber = p.diskNumber;
    target.bytesPerSector = p.sectorSize;
    target.regionStart = p.regionStart;
    target.regionLength = p.dataLength;
    target.readOnly = p.readOnly;
    std::unique_ptr<RemoteBlockDrive> remote;
    if (WinError err = RemoteBlockDrive::Open(target, &remote)) return err;
    MountParameters granted = p;
    granted.readOnly = p.readOnly || remote->GrantedReadOnly();
    std::unique_ptr<SecureSectorBackend> backend;
    uint32_t result = SecureSectorBackend::Open(std::move(remote), granted, &backend);
    if (result != 0) return result;
    SecureSectorBackend* raw = backend.get();
    return Present(p.letter, p.removable, std::move(backend), raw, out);
  }

  // The decrypted volume as the letter's block file, and the letter in the table. The volume's
  // device carries the removable-media characteristic when the request asks for removable media,
  // so that the letter's drive type says so.
  uint32_t Present(char letter, bool removable, std::unique_ptr<SecureSectorBackend> backend,
                   SecureSectorBackend* raw, std::unique_ptr<MountedVolume>* out) {
    std::filesystem::path folder = BlockFileFolder(root_, letter);
    // A read-write volume is written by this login alone: the kernel's page cache merges the
    // file system driver's small writes and keeps what it read. A read-only one keeps nothing,
    // as the PC it is lent to may change it meanwhile.
    const BlockFileCache cache = raw->ReadOnly() ? BlockFileCache::kNone : BlockFileCache::kKernelPages;
    std::unique_ptr<FuseBlockFile> file;
    WinError err = FuseBlockFile::Mount(folder, std::move(backend), &file, cache);
    if (err != ERROR_SUCCESS) return err;
    file->ServeInBackground();
    // After the serving starts: registering looks the file up. Nothing opens it before the letter
    // is defined.
    auto fat = std::make_unique<InProcessFat>(file.get(), raw);
    const std::string deviceName = VolumeDeviceName(build_, letter);
    err = SetDeviceCharacteristics(deviceName, removable ? kFileRemovableMedia : 0);
    if (err == ERROR_SUCCESS) err = DefineDriverLetter(letter, deviceName);
    if (err != ERROR_SUCCESS) {
      RemoveDeviceCharacteristics(deviceName);
      fat.reset();
      file->Unmount();
      return err;
    }
    *out = std::make_unique<MountedSecureVolume>(letter, std::move(file), raw, std::move(fat));
    return kResultOk;
  }

 public:

  // A driver that was killed leaves its letters in the table, their file systems mounted on a
  // FUSE file nobody serves any more: take them down before serving again.
  void CleanUpStale() override { RemoveLettersOfDeadDriver(build_.volumeDevicePrefix); }

 private:
  const DriverBuild& build_;
  MachineRoot root_;
};

#else

class PendingMounter final : public VolumeMounter {
 public:
  uint32_t Mount(const MountParameters&, WinError*, std::unique_ptr<MountedVolume>*) override {
    return ERROR_NOT_SUPPORTED;
  }
  void CleanUpStale() override {}
};

#endif

}  // namespace

std::unique_ptr<VolumeMounter> CreateVolumeMounter(const DriverBuild& build, const MachineRoot& root) {
#if KELVARA_DRIVER_HAS_MOUNT_PATH
  return std::make_unique<FuseVolumeMounter>(build, root);
#else
  (void)build;
  (void)root;
  return std::make_unique<PendingMounter>();
#endif
}

}  // namespace kelvara::driver
