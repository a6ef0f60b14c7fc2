// Whether a key opens a secure volume: its key check sector (the last sector of the header area,
// stored under the volume's sector cipher with sector number 0xEFFFFFFF) carries the
// installation's pattern at byte 64 when decrypted with the right master key.
#pragma once
#include <cstdint>

namespace kelvara {

// driverKeyBlock: 128 bytes, completed as the login completes it (iterations, cipher, ratio).
// sector: the key check sector as stored; it is decrypted in place and wiped.
bool KeyCheckSectorOpens(const uint8_t* driverKeyBlock, uint8_t* sector, uint32_t sectorSize);

}  // namespace kelvara
