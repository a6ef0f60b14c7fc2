// Session salt and password proofs (see remote_auth.h).
#include "remote/remote_auth.h"

#include <cstring>

#include "securevol/aria.h"
#include "securevol/crypto_primitives.h"
#include "securevol/secure_memory.h"

namespace kelvara {

void SessionKeyImage(const uint8_t key[kSessionKeySize], uint8_t image[272]) {
  SecureBuffer schedule(sizeof(AriaRoundKeys));
  if (schedule.Empty()) {
    std::memset(image, 0, 272);
    return;
  }
  auto* keys = schedule.As<AriaRoundKeys>();
  AriaSetEncryptKey(key, 256, keys);
  for (size_t word = 0; word < 68; ++word) {
    const uint8_t* b = &keys->rk[word / 4][(word % 4) * 4];
    image[word * 4 + 0] = b[3];
    image[word * 4 + 1] = b[2];
    image[word * 4 + 2] = b[1];
    image[word * 4 + 3] = b[0];
  }
}

void SessionSalt(const uint8_t key[kSessionKeySize], uint8_t salt[32]) {
  uint8_t image[272];
  SessionKeyImage(key, image);
  std::memcpy(salt, image + 3, 32);
  SecureWipe(image, sizeof image);
}

bool MakePasswordProof(const uint8_t nonceA[kNonceHalfSize], const uint8_t nonceB[kNonceHalfSize],
                       const uint8_t field[kPasswordFieldSize], uint8_t proof[kProofSize]) {
  SecureBuffer work(kSessionKeySize + 32 + kProofSize);
  if (work.Empty()) {
    std::memset(proof, 0, kProofSize);
    return false;
  }
  uint8_t* key = work.Data();
  uint8_t* salt = key + kSessionKeySize;
  uint8_t* derived = salt + 32;
  std::memcpy(key, nonceA, kNonceHalfSize);
  std::memcpy(key + kNonceHalfSize, nonceB, kNonceHalfSize);
  SessionSalt(key, salt);
  if (Pbkdf2HmacSha1(field, kPasswordFieldSize, salt, 32, kProofIterations, derived, kProofSize) != 0) {
    std::memset(proof, 0, kProofSize);
    return false;
  }
  AriaEcb256(key, true, derived, kProofSize);
  std::memcpy(proof, derived, kProofSize);
  return true;
}

}  // namespace kelvara
