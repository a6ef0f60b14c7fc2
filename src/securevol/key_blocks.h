// How a password protects the master key. The password (ANSI bytes, at most 16) becomes a
// 16-byte password block; PBKDF2-HMAC-SHA-1 of that block with a random salt (1004 iterations)
// gives the key that wraps the master key (ARIA-256-ECB), and a check value (the header marker
// encrypted under the master key) tells a right password from a wrong one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "securevol/header_codec.h"
#include "securevol/header_layout.h"

namespace kelvara {

// The password's first 16 bytes, zero-padded, encrypted with the 16 ARIA rounds on the header
// key table as round keys.
void MakePasswordBlock(const HeaderCodec& codec, const char* password, uint8_t out[kPasswordBlockLength]);

// Fills the first 144 bytes of out: check value, magic, wrapped key, fresh salt, the lengths,
// 1004 iterations, wrap mode 0, chaining 1, cipher and ratio. The password block fields and the
// read-only flag stay zero; the caller completes or clears them. False when no salt could be
// drawn or the key derivation failed.
bool BuildKeyBlock(const uint8_t masterKey[kMasterKeyLength], const uint8_t passwordBlock[kPasswordBlockLength],
                   uint8_t cipherId, uint8_t ratio, uint8_t* out);

// Puts the password block and its length into the driver fields.
void FillPasswordFields(uint8_t* keyBlock, const uint8_t passwordBlock[kPasswordBlockLength]);
// What a key block carries on disk: no password block, iterations 255, cipher and ratio 255.
void ClearDriverFields(uint8_t* keyBlock);

// Derives the wrapping key from the password block and the salt at 57 (always 1004 iterations)
// and decrypts bytes 20 to 51. False when the derivation fails.
bool UnwrapMasterKey(const uint8_t* keyBlock, const uint8_t passwordBlock[kPasswordBlockLength],
                     uint8_t masterKey[kMasterKeyLength]);

// 1 when the password opens the key block (then its password block and length 16 are stored in
// the block), else 0. The password string is overwritten with '?'.
int VerifyVolumePassword(const HeaderCodec& codec, char* password, uint8_t* keyBlock);

// Result of unwrapping a driver key block (the driver-control library's view).
enum class DriverKeyResult { kOk, kBadMagic, kBadBlock };
// Iterations 0x8FFFFFFF: the wrapped-key field is the key itself. Otherwise PBKDF2 over the
// password block (its stated length, at most 16) and the salt (at most 32) with the stated
// count, then ARIA-256 decryption, ECB or CBC with the block's IV (as the mount operation does).
DriverKeyResult UnwrapDriverKeyBlock(const uint8_t driverKeyBlock[128], uint8_t masterKey[kMasterKeyLength]);

}  // namespace kelvara
