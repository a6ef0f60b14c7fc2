// The FUSE side of a block file: one folder with one regular file, served single-threaded, with
// byte-granular requests mapped onto whole sectors of the backend.
#define FUSE_USE_VERSION 35
#include "platform/fuse_block_file.h"

#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/mount_backends.h"
#include "platform/physical_drive.h"

namespace kelvara {

// ---- DriveWindowBackend ------------------------------------------------------------------------

DriveWindowBackend::DriveWindowBackend(std::unique_ptr<PhysicalDrive> drive, uint64_t start, uint64_t length,
                                       bool readOnly)
    : drive_(std::move(drive)), start_(start), length_(length), readOnly_(readOnly) {
  sectorSize_ = drive_->Geometry().bytesPerSector;
}

DriveWindowBackend::~DriveWindowBackend() = default;

WinError DriveWindowBackend::Open(uint32_t disk, uint64_t startOffset, uint64_t length, bool readOnly,
                                  std::unique_ptr<SectorBackend>* out) {
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(disk, readOnly ? kDriveRead : kDriveReadWrite, kShareReadWrite, &drive))
    return err;
  DiskGeometry g = drive->Geometry();
  if (length == 0 || startOffset % g.bytesPerSector || length % g.bytesPerSector || startOffset > g.sizeBytes ||
      length > g.sizeBytes - startOffset)
    return ERROR_INVALID_PARAMETER;
  bool ro = readOnly || drive->Attributes().readOnly || drive->Attributes().offline;
  out->reset(new DriveWindowBackend(std::move(drive), startOffset, length, ro));
  return ERROR_SUCCESS;
}

WinError DriveWindowBackend::ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) {
  if (byteOffset > length_ || length > length_ - byteOffset) return ERROR_SECTOR_NOT_FOUND;
  return drive_->ReadExact(start_ + byteOffset, buffer, length);
}

WinError DriveWindowBackend::WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) {
  if (readOnly_) return ERROR_WRITE_PROTECT;
  if (byteOffset > length_ || length > length_ - byteOffset) return ERROR_SECTOR_NOT_FOUND;
  return drive_->WriteExact(start_ + byteOffset, buffer, length);
}

WinError DriveWindowBackend::Flush() { return drive_->Flush(); }

// ---- the FUSE file system ----------------------------------------------------------------------

namespace {

constexpr const char* kFilePath = "/volume";

SectorBackend* Backend() { return static_cast<SectorBackend*>(fuse_get_context()->private_data); }

int ErrnoOf(WinError err) {
  switch (err) {
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_SECTOR_NOT_FOUND: case ERROR_HANDLE_EOF: return ENOSPC;
    case ERROR_NOT_READY: case ERROR_DEVICE_NOT_CONNECTED: case ERROR_FILE_NOT_FOUND: return ENXIO;
    default: return EIO;
  }
}

void* OpInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

int OpGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kFilePath) == 0) {
    SectorBackend* b = Backend();
    st->st_mode = S_IFREG | (b->ReadOnly() ? 0400 : 0600);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(b->SizeBytes());
    st->st_blksize = static_cast<blksize_t>(std::max<uint32_t>(b->SectorSize(), 4096));
    st->st_blocks = static_cast<blkcnt_t>(b->SizeBytes() / 512);
    return 0;
  }
  return -ENOENT;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kBlockFileName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int OpOpen(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY && Backend()->ReadOnly()) return -EROFS;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int OpRead(const char* path, char* out, size_t size, off_t offset, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  SectorBackend* b = Backend();
  uint64_t total = b->SizeBytes();
  if (offset < 0) return -EINVAL;
  uint64_t pos = static_cast<uint64_t>(offset);
  if (pos >= total) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, total - pos));
  if (size == 0) return 0;
  uint32_t ss = b->SectorSize();
  uint64_t first = pos / ss * ss;
  uint64_t end = (pos + size + ss - 1) / ss * ss;
  if (first == pos && end == pos + size) {
    if (WinError err = b->ReadSectors(pos, out, static_cast<uint32_t>(size))) return -ErrnoOf(err);
    return static_cast<int>(size);
  }
  std::vector<uint8_t> tmp(end - first);
  if (WinError err = b->ReadSectors(first, tmp.data(), static_cast<uint32_t>(tmp.size()))) return -ErrnoOf(err);
  std::memcpy(out, tmp.data() + (pos - first), size);
  return static_cast<int>(size);
}

int OpWrite(const char* path, const char* in, size_t size, off_t offset, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  SectorBackend* b = Backend();
  if (b->ReadOnly()) return -EROFS;
  uint64_t total = b->SizeBytes();
  if (offset < 0) return -EINVAL;
  uint64_t pos = static_cast<uint64_t>(offset);
  if (size == 0) return 0;
  if (pos >= total) return -ENOSPC;
  size = static_cast<size_t>(std::min<uint64_t>(size, total - pos));
  uint32_t ss = b->SectorSize();
  uint64_t first = pos / ss * ss;
  uint64_t end = (pos + size + ss - 1) / ss * ss;
  if (first == pos && end == pos + size) {
    if (WinError err = b->WriteSectors(pos, in, static_cast<uint32_t>(size))) return -ErrnoOf(err);
    return static_cast<int>(size);
  }
  // A partial first or last sector: read it, lay the new bytes over it, write the whole span.
  std::vector<uint8_t> tmp(end - first);
  if (first < pos)
    if (WinError err = b->ReadSectors(first, tmp.data(), ss)) return -ErrnoOf(err);
  if (end > pos + size && end - ss >= first + (first < pos ? ss : 0))
    if (WinError err = b->ReadSectors(end - ss, tmp.data() + tmp.size() - ss, ss)) return -ErrnoOf(err);
  std::memcpy(tmp.data() + (pos - first), in, size);
  if (WinError err = b->WriteSectors(first, tmp.data(), static_cast<uint32_t>(tmp.size()))) return -ErrnoOf(err);
  return static_cast<int>(size);
}

int OpTruncate(const char* path, off_t size, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  // The file is the volume: its size is fixed. Asking for that very size is harmless.
  return static_cast<uint64_t>(size) == Backend()->SizeBytes() ? 0 : -EPERM;
}

int OpFsync(const char* path, int, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  WinError err = Backend()->Flush();
  return err ? -ErrnoOf(err) : 0;
}

int OpFlush(const char* path, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  return 0;
}

int OpUtimens(const char* path, const struct timespec*, struct fuse_file_info*) {
  return std::strcmp(path, kFilePath) == 0 || std::strcmp(path, "/") == 0 ? 0 : -ENOENT;
}

const struct fuse_operations* Operations() {
  static const struct fuse_operations ops = [] {
    struct fuse_operations o {};
    o.init = OpInit;
    o.getattr = OpGetattr;
    o.readdir = OpReaddir;
    o.open = OpOpen;
    o.read = OpRead;
    o.write = OpWrite;
    o.truncate = OpTruncate;
    o.fsync = OpFsync;
    o.flush = OpFlush;
    o.utimens = OpUtimens;
    return o;
  }();
  return &ops;
}

}  // namespace

bool FuseAvailable(std::string* why) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0 && access("/bin/fusermount3", X_OK) != 0) {
    if (why) *why = "not root and no fusermount3";
    return false;
  }
  return true;
}

WinError FuseBlockFile::Mount(const std::filesystem::path& folder, std::unique_ptr<SectorBackend> backend,
                              std::unique_ptr<FuseBlockFile>* out) {
  if (!backend) return ERROR_INVALID_PARAMETER;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return WinErrorFromErrno(ec.value());
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) return WinErrorFromErrno(ec.value());
  if (IsMountPoint(canonical)) return ERROR_BUSY;

  std::unique_ptr<FuseBlockFile> file(new FuseBlockFile);
  file->folder_ = canonical;
  file->backend_ = std::move(backend);
  // The file is the raw volume: only the user who mounted it (the file system driver runs as that
  // user too) may open it, and the kernel checks its mode.
  std::string options = "fsname=kelvara-blockfile,subtype=kelvara,default_permissions";
  const char* argv[] = {"kelvara-blockfile", "-o", options.c_str()};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  file->fuse_ = fuse_new(&args, Operations(), sizeof(struct fuse_operations), file->backend_.get());
  fuse_opt_free_args(&args);
  if (!file->fuse_) return ERROR_GEN_FAILURE;
  if (fuse_mount(file->fuse_, canonical.c_str()) != 0) {
    fuse_destroy(file->fuse_);
    file->fuse_ = nullptr;
    return ERROR_ACCESS_DENIED;
  }
  file->mounted_ = true;
  *out = std::move(file);
  return ERROR_SUCCESS;
}

WinError FuseBlockFile::Serve() {
  if (!fuse_) return ERROR_INVALID_HANDLE;
  int rc = fuse_loop(fuse_);
  // Stopped on purpose counts as a normal end: libfuse answers the number of the termination
  // signal that stopped the loop.
  bool stopped = rc > 0 || rc == -EINTR;
  FinishSession();
  return rc == 0 || stopped ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

void FuseBlockFile::StopOnTerminationSignals() {
  if (fuse_ && !signalHandlers_) signalHandlers_ = fuse_set_signal_handlers(fuse_get_session(fuse_)) == 0;
}

void FuseBlockFile::ServeInBackground() {
  if (!fuse_ || thread_.joinable()) return;
  thread_ = std::thread([this] { fuse_loop(fuse_); });
}

void FuseBlockFile::FinishSession() {
  if (!fuse_) return;
  // The loop also ends when a signal stopped it; the mount is then still there. After our own
  // unmount libfuse finds its connection gone and only releases what it holds (the mount path).
  fuse_unmount(fuse_);
  if (signalHandlers_) fuse_remove_signal_handlers(fuse_get_session(fuse_));
  signalHandlers_ = false;
  mounted_ = false;
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  backend_->Flush();
}

WinError FuseBlockFile::Unmount() {
  if (!fuse_) return ERROR_SUCCESS;
  if (mounted_) {
    // Not libfuse's own unmount: that one detaches lazily, and a file still in use must keep the
    // mount (and report busy) instead.
    WinError err = UnmountFolder(folder_, false);
    if (err && err != ERROR_NOT_READY) return err;
    mounted_ = false;
  }
  if (thread_.joinable()) thread_.join();
  FinishSession();
  return ERROR_SUCCESS;
}

FuseBlockFile::~FuseBlockFile() {
  if (Unmount() == ERROR_BUSY) {
    // Going away while in use: detach, so that no dead mount is left behind.
    UnmountFolder(folder_, true);
    mounted_ = false;
    if (thread_.joinable()) thread_.join();
    FinishSession();
  }
}

}  // namespace kelvara
