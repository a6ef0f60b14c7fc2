// The two things every local (Unix) socket of the machine root needs: its address from a path,
// and whether the process at the other end runs as this user (SO_PEERCRED).
#pragma once
#include <sys/un.h>

#include <filesystem>

namespace kelvara {

// False when the path does not fit a socket address.
bool MakeLocalAddress(const std::filesystem::path& path, sockaddr_un* addr);
// True when the connected peer's uid is this process's effective uid.
bool PeerHasOurUid(int fd);

}  // namespace kelvara
