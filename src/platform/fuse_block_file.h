// A volume as one ordinary file: a FUSE mount whose only file ("volume") reads and writes a
// sector backend. The file system drivers that run in user space (ntfs-3g, fusefat) and loop
// devices take a file, while a volume is a region of a physical drive — or, for a secure volume,
// the sectors that the driver decrypts on the way; the backend is the part that differs.
//
// Reads and writes at any byte offset are turned into whole-sector transfers (read-modify-write
// for a partial sector). The file has the backend's size and cannot grow or shrink. Caching is
// off (direct I/O), so every reader sees what is on the backend.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/win_error.h"

struct fuse;

namespace kelvara {

class PhysicalDrive;

// Where the sectors of the file live. Calls come from one thread at a time.
class SectorBackend {
 public:
  virtual ~SectorBackend() = default;
  virtual uint64_t SizeBytes() const = 0;
  virtual uint32_t SectorSize() const = 0;
  virtual bool ReadOnly() const = 0;
  // Whole sectors inside SizeBytes().
  virtual WinError ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) = 0;
  virtual WinError WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) = 0;
  virtual WinError Flush() = 0;
};

// A plain window onto [startOffset, startOffset + length) of a physical drive.
class DriveWindowBackend final : public SectorBackend {
 public:
  // Opens disk `disk` (read-only or read/write, sharing read and write) and checks that the
  // window lies on whole sectors inside the disk (ERROR_INVALID_PARAMETER otherwise).
  static WinError Open(uint32_t disk, uint64_t startOffset, uint64_t length, bool readOnly,
                       std::unique_ptr<SectorBackend>* out);
  ~DriveWindowBackend() override;
  uint64_t SizeBytes() const override { return length_; }
  uint32_t SectorSize() const override { return sectorSize_; }
  bool ReadOnly() const override { return readOnly_; }
  WinError ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) override;
  WinError WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) override;
  WinError Flush() override;

 private:
  DriveWindowBackend(std::unique_ptr<PhysicalDrive> drive, uint64_t start, uint64_t length, bool readOnly);
  std::unique_ptr<PhysicalDrive> drive_;
  uint64_t start_;
  uint64_t length_;
  uint32_t sectorSize_;
  bool readOnly_;
};

inline constexpr const char* kBlockFileName = "volume";

class FuseBlockFile {
 public:
  // Mounts the FUSE file system on `folder` (created when missing; it must not be a mount point
  // already, ERROR_BUSY) exposing the backend as `folder`/volume. Nothing is served until Serve
  // or ServeInBackground.
  static WinError Mount(const std::filesystem::path& folder, std::unique_ptr<SectorBackend> backend,
                        std::unique_ptr<FuseBlockFile>* out);
  ~FuseBlockFile();
  FuseBlockFile(const FuseBlockFile&) = delete;
  FuseBlockFile& operator=(const FuseBlockFile&) = delete;

  std::filesystem::path Folder() const { return folder_; }
  std::filesystem::path FilePath() const { return folder_ / kBlockFileName; }

  // Serves requests on the calling thread until the mount goes away (someone unmounts it).
  WinError Serve();
  // SIGTERM, SIGINT and SIGHUP end Serve (the mount is then taken down); for a serving process.
  void StopOnTerminationSignals();
  // Serves on a thread of its own.
  void ServeInBackground();
  // Unmounts and stops serving; ERROR_BUSY while the file is open (the mount then stays).
  WinError Unmount();

 private:
  FuseBlockFile() = default;
  void FinishSession();

  std::filesystem::path folder_;
  std::unique_ptr<SectorBackend> backend_;
  struct fuse* fuse_ = nullptr;
  bool mounted_ = false;
  bool signalHandlers_ = false;
  std::thread thread_;
};

// True when the machine lets this process make FUSE mounts (/dev/fuse usable).
bool FuseAvailable(std::string* why = nullptr);

}  // namespace kelvara
