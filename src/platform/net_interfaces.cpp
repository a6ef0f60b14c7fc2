// Interface addresses from getifaddrs (see net_interfaces.h).
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace kelvara {

std::vector<uint32_t> ListInterfaceAddresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // The limit counts accepted addresses, so skipped entries use none of it up.
  for (ifaddrs* it = list; it && out.size() < kMaxInterfaceAddresses; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    if (address == 0 || address == htonl(INADDR_LOOPBACK)) continue;
    out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kelvara
