// kelvara-fatfs: serves the FAT file system of one region of a physical drive, or of a file that
// holds exactly the volume, on a folder until someone unmounts it. The mount manager starts it for
// an ordinary FAT volume where the kernel's own FAT cannot be used, and for a secure volume's block
// file when the letter is mounted by a process other than the driver (FORMAT.COM's remount,
// kelvaractl): only the driver can serve the volume from its decrypting backend itself. It holds
// the serving lock until the volume is closed cleanly.
//
//   kelvara-fatfs --disk N --offset BYTES --length BYTES --folder DIR --lock FILE [--read-only]
//   kelvara-fatfs --file PATH --folder DIR --lock FILE [--read-only]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "fatfs/fat_fuse.h"
#include "platform/fuse_block_file.h"
#include "platform/process.h"

namespace {

using kelvara::WinError;

// The sectors of a file that holds exactly the volume (the block file the driver serves for a
// letter; it keeps no pages in the kernel's cache, so what the driver itself wrote before is what
// is read here). Positioned transfers only, so concurrent calls are safe.
class VolumeFileBackend final : public kelvara::SectorBackend {
 public:
  static constexpr uint32_t kSectorBytes = 512;
  static WinError Open(const std::string& path, bool readOnly, std::unique_ptr<kelvara::SectorBackend>* out) {
    int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) return kelvara::LastWinError();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kSectorBytes)) {
      ::close(fd);
      return kelvara::ERROR_INVALID_PARAMETER;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size) / kSectorBytes * kSectorBytes;
    out->reset(new VolumeFileBackend(fd, size, readOnly));
    return kelvara::ERROR_SUCCESS;
  }
  ~VolumeFileBackend() override { ::close(fd_); }
  uint64_t SizeBytes() const override { return size_; }
  uint32_t SectorSize() const override { return kSectorBytes; }
  bool ReadOnly() const override { return readOnly_; }
  WinError ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) override {
    if (byteOffset > size_ || length > size_ - byteOffset) return kelvara::ERROR_INVALID_PARAMETER;
    auto* at = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      ssize_t n = ::pread(fd_, at, length, static_cast<off_t>(byteOffset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kelvara::LastWinError();
      if (n == 0) return kelvara::ERROR_READ_FAULT;
      at += n, byteOffset += static_cast<uint64_t>(n), length -= static_cast<uint32_t>(n);
    }
    return kelvara::ERROR_SUCCESS;
  }
  WinError WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) override {
    if (readOnly_) return kelvara::ERROR_WRITE_PROTECT;
    if (byteOffset > size_ || length > size_ - byteOffset) return kelvara::ERROR_INVALID_PARAMETER;
    auto* at = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
      ssize_t n = ::pwrite(fd_, at, length, static_cast<off_t>(byteOffset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kelvara::LastWinError();
      if (n == 0) return kelvara::ERROR_WRITE_FAULT;
      at += n, byteOffset += static_cast<uint64_t>(n), length -= static_cast<uint32_t>(n);
    }
    return kelvara::ERROR_SUCCESS;
  }
  WinError Flush() override { return ::fsync(fd_) == 0 ? kelvara::ERROR_SUCCESS : kelvara::LastWinError(); }

 private:
  VolumeFileBackend(int fd, uint64_t size, bool readOnly) : fd_(fd), size_(size), readOnly_(readOnly) {}
  int fd_;
  uint64_t size_;
  bool readOnly_;
};

bool ParseU64(const char* text, uint64_t* out) {
  if (!text || !*text || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

int Usage() {
  std::cerr << "usage: kelvara-fatfs --disk N --offset BYTES --length BYTES --folder DIR --lock FILE [--read-only]\n"
               "       kelvara-fatfs --file PATH --folder DIR --lock FILE [--read-only]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t disk = 0, offset = 0, length = 0;
  bool haveDisk = false, haveOffset = false, haveLength = false, readOnly = false;
  std::string file, folder, lock;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--read-only") readOnly = true;
    else if (a == "--disk" && ParseU64(value, &disk) && disk <= 127) haveDisk = true, ++i;
    else if (a == "--offset" && ParseU64(value, &offset)) haveOffset = true, ++i;
    else if (a == "--length" && ParseU64(value, &length)) haveLength = true, ++i;
    else if (a == "--file" && value && *value) file = value, ++i;
    else if (a == "--folder" && value) folder = value, ++i;
    else if (a == "--lock" && value) lock = value, ++i;
    else return Usage();
  }
  const bool fromDisk = haveDisk || haveOffset || haveLength;
  if (fromDisk == !file.empty() || (fromDisk && !(haveDisk && haveOffset && haveLength)) || folder.empty() ||
      lock.empty())
    return Usage();

  std::unique_ptr<kelvara::SectorBackend> backend;
  if (!file.empty()) {
    if (WinError err = VolumeFileBackend::Open(file, readOnly, &backend)) {
      std::cerr << "kelvara-fatfs: " << file << " cannot be opened (error " << err << ")\n";
      return 1;
    }
  } else if (WinError err =
                 kelvara::DriveWindowBackend::Open(static_cast<uint32_t>(disk), offset, length, readOnly, &backend)) {
    std::cerr << "kelvara-fatfs: disk " << disk << " cannot be opened (error " << err << ")\n";
    return 1;
  }
  // Terminating signals end the loop and take the mount down; they wait until that is set up (the
  // mount is visible, and may be stopped, as soon as it is made).
  kelvara::TerminationSignalsHeld held;
  std::unique_ptr<kelvara::fatfs::FatFuseServer> server;
  std::string why;
  if (kelvara::WinError err =
          kelvara::fatfs::FatFuseServer::Mount(folder, backend.get(), readOnly, lock, &server, &why)) {
    std::cerr << "kelvara-fatfs: " << folder << " cannot be mounted (error " << err << ")"
              << (why.empty() ? "" : ": " + why) << "\n";
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  server->StopOnTerminationSignals();
  held.Release();
  return server->Serve() == kelvara::ERROR_SUCCESS ? 0 : 1;
}
