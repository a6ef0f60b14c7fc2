/*
 * Stateless checks around Unix sockets, where a path too long or a failed query yields false.
 */
#include "platform/local_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kelvara {

bool MakeLocalAddress(const std::filesystem::path& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Linux has 108 bytes here, so 107 fit and the memset's last zero stays as terminator.
  if (path.native().size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.native().size());
  return true;
}

bool PeerHasOurUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed or short answer counts as a foreign peer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

}  // namespace kelvara
