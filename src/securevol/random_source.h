// The system's only random source. Each call gathers volatile process and time values and at
// least 64 bytes of the kernel's random generator into a 320-byte pool, then stretches the pool
// with PBKDF2-HMAC-SHA-1 (first 16 bytes as password, the other 304 as salt, 1000 iterations,
// 512 bytes out). Nothing is kept between calls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/drive_layout.h"

namespace kelvara {

inline constexpr size_t kRandomPoolSize = 320;
inline constexpr size_t kRandomOutputSize = 512;
inline constexpr size_t kVolumeIdLength = 32;

// Fills n (0..512) bytes and returns n; a null buffer or n above 512 returns 0 and writes
// nothing. With hex set, each byte becomes the lower-case hex digit of its low four bits.
size_t GatherRandomBytes(uint8_t* out, size_t n, bool hex);
// Any number of random bytes for filler (not key material): up to 512 straight from the
// gatherer, more from ARIA-256 in counter mode keyed by one gatherer call.
void FillRandomBytes(uint8_t* out, size_t n);
// Four bytes read little-endian.
uint32_t MakeRandomU32();
// Five hex strings of 8, 4, 4, 4 and 12 characters, each from its own call, as "{…-…-…-…-…}".
Guid MakeRandomGuid();
// n characters (no terminator written at n): the twelve digits "yymmddhhmmss" of the local time
// followed by letters and digits. The buffer holds n + 1 bytes and is cleared first.
void MakeVolumeId(char* out, size_t n);

}  // namespace kelvara
