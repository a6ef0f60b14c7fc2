// ReadFileVersion on arbitrary bytes: the ELF header, the section table and the notes of a file
// given to CopyIfNewer are outside input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("fuzz_file_version", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    kelvara::FileVersion version;
    kelvara::ReadFileVersion("/proc/self/fd/" + std::to_string(fd), &version);
  }
  ::close(fd);
  return 0;
}
