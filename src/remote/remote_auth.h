// The authentication of control connections: both ends derive a salt from the ARIA key
// expansion of the session key K = A‖B (the server's and the client's nonce halves) and prove a
// password field with PBKDF2-HMAC-SHA1 over that salt, encrypted under K with ARIA-256.
//
// The exchange is fixed by the peers it must talk to. Note its limit: an eavesdropper who sees
// one exchange learns A, B and the proof, and can test password guesses offline. Use a long
// random server password, and a trusted network or tunnel between the two PCs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "remote/remote_protocol.h"

namespace kelvara {

inline constexpr size_t kNonceHalfSize = 16;
inline constexpr size_t kSessionKeySize = 32;
inline constexpr size_t kProofSize = 32;
inline constexpr uint32_t kProofIterations = 1004;

// The 272-byte image of K's 17 encryption round keys as 68 words, each the big-endian reading
// of four round-key bytes stored least-significant byte first; the salt is bytes 3 to 34.
void SessionKeyImage(const uint8_t key[kSessionKeySize], uint8_t image[272]);
void SessionSalt(const uint8_t key[kSessionKeySize], uint8_t salt[32]);

// proof = ARIA-256-ECB_K(PBKDF2-HMAC-SHA1(field, salt, 1004, 32)). False when the
// cryptography fails (then proof is zeroed).
bool MakePasswordProof(const uint8_t nonceA[kNonceHalfSize], const uint8_t nonceB[kNonceHalfSize],
                       const uint8_t field[kPasswordFieldSize], uint8_t proof[kProofSize]);

}  // namespace kelvara
