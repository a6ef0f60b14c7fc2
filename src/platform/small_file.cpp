#include "platform/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace kelvara {

bool ReadSmallFile(const std::filesystem::path& path, std::string* text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // Read to the end rather than to st_size: /proc and /sys files report a size of 0 or 4096.
  std::string all;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  *text = std::move(all);
  return true;
}

}  // namespace kelvara
