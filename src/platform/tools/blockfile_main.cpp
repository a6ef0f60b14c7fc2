// kelvara-blockfile: serves one region of a physical drive as the file <folder>/volume until
// someone unmounts the folder. The mount manager starts it for every volume whose file system
// runs in user space, and FORMAT.COM for the volume it formats.
//
//   kelvara-blockfile --disk N --offset BYTES --length BYTES --folder DIR [--read-only]
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "platform/fuse_block_file.h"
#include "platform/process.h"

namespace {

bool ParseU64(const char* text, uint64_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || text[0] == '-') return false;
  *out = v;
  return true;
}

int Usage() {
  std::cerr << "usage: kelvara-blockfile --disk N --offset BYTES --length BYTES --folder DIR [--read-only]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t disk = 0, offset = 0, length = 0;
  bool haveDisk = false, haveOffset = false, haveLength = false, readOnly = false;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--read-only") readOnly = true;
    else if (a == "--disk" && ParseU64(value, &disk) && disk <= 127) haveDisk = true, ++i;
    else if (a == "--offset" && ParseU64(value, &offset)) haveOffset = true, ++i;
    else if (a == "--length" && ParseU64(value, &length)) haveLength = true, ++i;
    else if (a == "--folder" && value) folder = value, ++i;
    else return Usage();
  }
  if (!haveDisk || !haveOffset || !haveLength || folder.empty()) return Usage();

  std::unique_ptr<kelvara::SectorBackend> backend;
  if (kelvara::WinError err =
          kelvara::DriveWindowBackend::Open(static_cast<uint32_t>(disk), offset, length, readOnly, &backend)) {
    std::cerr << "kelvara-blockfile: disk " << disk << " cannot be opened (error " << err << ")\n";
    return 1;
  }
  // Terminating signals end the loop at the next request; the mount is then taken down. They wait
  // until that is set up: the mount is visible as soon as it is made, and whoever started this
  // helper may stop it from then on (the default action would leave the mount behind, dead).
  kelvara::TerminationSignalsHeld held;
  std::unique_ptr<kelvara::FuseBlockFile> file;
  if (kelvara::WinError err = kelvara::FuseBlockFile::Mount(folder, std::move(backend), &file)) {
    std::cerr << "kelvara-blockfile: " << folder << " cannot be mounted (error " << err << ")\n";
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  file->StopOnTerminationSignals();
  held.Release();
  return file->Serve() == kelvara::ERROR_SUCCESS ? 0 : 1;
}
