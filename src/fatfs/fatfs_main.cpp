// kelvara-fatfs: serves the FAT file system of one region of a physical drive on a folder until
// someone unmounts it. The mount manager starts it for an ordinary FAT volume where the kernel's
// own FAT cannot be used; it holds the serving lock until the volume is closed cleanly.
//
//   kelvara-fatfs --disk N --offset BYTES --length BYTES --folder DIR --lock FILE [--read-only]
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "fatfs/fat_fuse.h"
#include "platform/fuse_block_file.h"

namespace {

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
  std::cerr << "usage: kelvara-fatfs --disk N --offset BYTES --length BYTES --folder DIR --lock FILE [--read-only]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t disk = 0, offset = 0, length = 0;
  bool haveDisk = false, haveOffset = false, haveLength = false, readOnly = false;
  std::string folder, lock;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--read-only") readOnly = true;
    else if (a == "--disk" && ParseU64(value, &disk) && disk <= 127) haveDisk = true, ++i;
    else if (a == "--offset" && ParseU64(value, &offset)) haveOffset = true, ++i;
    else if (a == "--length" && ParseU64(value, &length)) haveLength = true, ++i;
    else if (a == "--folder" && value) folder = value, ++i;
    else if (a == "--lock" && value) lock = value, ++i;
    else return Usage();
  }
  if (!haveDisk || !haveOffset || !haveLength || folder.empty() || lock.empty()) return Usage();

  std::unique_ptr<kelvara::SectorBackend> backend;
  if (kelvara::WinError err =
          kelvara::DriveWindowBackend::Open(static_cast<uint32_t>(disk), offset, length, readOnly, &backend)) {
    std::cerr << "kelvara-fatfs: disk " << disk << " cannot be opened (error " << err << ")\n";
    return 1;
  }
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
  return server->Serve() == kelvara::ERROR_SUCCESS ? 0 : 1;
}
