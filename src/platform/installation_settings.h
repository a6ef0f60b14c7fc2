// The built-in constants of the system, as settings with built-in defaults. They live under
// HKLM\SYSTEM\Kelvara\Installation, outside the program's own key, so that uninstalling never
// loses what existing volumes need. A value present there (of the right type and size)
// overrides the default in every component; this module is the only place that reads them.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace kelvara::installation {

inline constexpr const char* kKey = "SYSTEM\\Kelvara\\Installation";

// 272 bytes: the first 32 are the header codec's ARIA-256 key, all 272 the 17 round keys of the
// master-key scrambling.
std::array<uint8_t, 272> HeaderKeyTable();
// 16 bytes: the base of every sector's initialisation vector.
std::array<uint8_t, 16> SectorIvBase();
// 8 bytes: the pattern the key check sector carries.
std::array<uint8_t, 8> KeyCheckPattern();
// 26 characters: the string the driver-control library's export demands.
std::string DriverAccessString();
// Host name of the maker's web service.
std::string WebHost();
// TCP port of the web service, for its requests and the reachability probe (REG_DWORD
// 1..65535; 80 by default).
uint16_t WebPort();
// Dotted IPv4 address the reachability probe connects to.
std::string WebProbeAddress();
// Eight decimal digits sent as the client identifier of every web request.
std::string ClientId();
// Ed25519 public key that every downloaded update must be signed with.
std::array<uint8_t, 32> PublisherKey();

// The built-in defaults themselves (what the hive overrides).
namespace defaults {
extern const std::array<uint8_t, 272> kHeaderKeyTable;
extern const std::array<uint8_t, 16> kSectorIvBase;
extern const std::array<uint8_t, 8> kKeyCheckPattern;
extern const char* const kDriverAccessString;
extern const char* const kWebHost;
inline constexpr uint16_t kWebPort = 80;
extern const char* const kWebProbeAddress;
extern const char* const kClientId;
extern const std::array<uint8_t, 32> kPublisherKey;
}  // namespace defaults

}  // namespace kelvara::installation
