// A FAT volume served to the kernel through libfuse's low-level API, straight from a sector
// backend: the decrypting backend of a secure volume in the driver, or a window onto a disk in
// kelvara-fatfs. Requests are served one at a time by one loop thread (the volume is one
// structure in memory); large transfers still run in pieces side by side where the backend
// asks for it. The kernel keeps file pages and attributes in its caches: nothing but this
// server changes the volume while it is mounted.
//
// While it serves, the server holds an exclusive lock on a file of the caller's choosing, and
// lets go only once the volume is closed cleanly (every write done, the dirty bit cleared): who
// unmounts the folder waits for that lock to know that the volume is complete.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fatfs/fat_volume.h"
#include "platform/serving_lock.h"
#include "platform/win_error.h"

struct fuse_session;

namespace kelvara {
class SectorBackend;
}

namespace kelvara::fatfs {

class FatFuseServer {
 public:
  // Opens the volume on the backend (refused when it is no consistent FAT: ERROR_INVALID_DATA,
  // the reason in *why) and mounts it on `mountPoint`. Nothing is served until Serve or
  // ServeInBackground. The backend must outlive the server.
  static WinError Mount(const std::filesystem::path& mountPoint, SectorBackend* backend, bool readOnly,
                        const std::filesystem::path& servingLock, std::unique_ptr<FatFuseServer>* out,
                        std::string* why = nullptr);
  ~FatFuseServer();
  FatFuseServer(const FatFuseServer&) = delete;
  FatFuseServer& operator=(const FatFuseServer&) = delete;

  // Serves on the calling thread until the folder is unmounted (or a termination signal, after
  // StopOnTerminationSignals), then closes the volume. ERROR_SUCCESS when it closed cleanly.
  WinError Serve();
  void StopOnTerminationSignals();
  void ServeInBackground();
  // Unmounts, waits for the loop to end and closes the volume; ERROR_BUSY (still mounted) while a
  // file on it is open.
  WinError Unmount();
  const std::filesystem::path& MountPoint() const { return mountPoint_; }

 private:
  FatFuseServer() = default;
  // The session's loop on the calling thread, then Finish.
  void Loop();
  void Finish();

  std::filesystem::path mountPoint_;
  std::unique_ptr<FatVolume> volume_;
  struct fuse_session* session_ = nullptr;
  ServingLock lock_;
  bool signalHandlers_ = false;
  std::atomic<bool> finished_{false};
  WinError closeResult_ = ERROR_SUCCESS;
  std::thread thread_;
};

}  // namespace kelvara::fatfs
