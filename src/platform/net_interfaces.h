// The machine's own IPv4 interface addresses, as the socket interface query gives them to the
// remote protocol's address check: IPv4 only, without 127.0.0.1 and 0.0.0.0, at most 12.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvara {

inline constexpr size_t kMaxInterfaceAddresses = 12;

// Addresses in network byte order (the first dotted field in the lowest byte), in the order
// the system lists its interfaces; duplicates are kept as the system reports them.
std::vector<uint32_t> ListInterfaceAddresses();

}  // namespace kelvara
