// Machine-scope data protection: the stand-in for the Windows data-protection API with the
// local-machine flag. A blob is sealed with AES-256-GCM under a random key that lives in the
// machine root's "machine.key" (mode 0600, created on first use), so only the machine's owner
// can open what any program on the machine protected. Used for secrets that settings must keep
// (the remote server's passwords), stored as REG_BINARY.
//
// Blob layout: "KPD1" (4 bytes) · nonce (12) · cipher text (as long as the plain text) · tag (16).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/machine_root.h"
#include "platform/win_error.h"

namespace kelvara {

inline constexpr size_t kProtectedOverhead = 4 + 12 + 16;
inline constexpr size_t kMachineKeyLength = 32;
// Protected secrets are small; a larger blob is refused before anything is allocated.
inline constexpr size_t kMaxProtectedPlainLength = 64 * 1024;

// Seals length bytes. ERROR_INVALID_PARAMETER for more than kMaxProtectedPlainLength bytes;
// the machine key's errors (ERROR_ACCESS_DENIED, ERROR_INVALID_DATA for a key file of the wrong
// size or one that others may read) otherwise.
WinError ProtectData(const MachineRoot& root, const void* data, size_t length, std::vector<uint8_t>* blob);

// Opens a blob into out (capacity bytes; the caller owns and wipes it); *length gets the plain
// length. ERROR_INVALID_DATA when the blob is malformed, was sealed under another key or was
// altered; ERROR_INSUFFICIENT_BUFFER when out is too small; ERROR_FILE_NOT_FOUND when the machine
// has no key yet (nothing can have been protected on it). Nothing is written to out on failure.
WinError UnprotectData(const MachineRoot& root, const uint8_t* blob, size_t blobLength, void* out,
                       size_t capacity, size_t* length);

}  // namespace kelvara
