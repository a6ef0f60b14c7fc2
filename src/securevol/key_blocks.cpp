/*
 * Builds, opens and completes the key blocks that carry a wrapped master key. A password is first
 * turned into a 16-byte password block, from which PBKDF2 and the salt give the wrapping key.
 * BuildKeyBlock wraps the master key with it, and VerifyVolumePassword goes the other way and
 * tests the result against the check value in the first 16 bytes. The driver block starts at byte
 * 16 of a key block; its password fields must be filled before UnwrapDriverKeyBlock can derive the
 * key from that block alone, unless it carries the raw key.
 */
#include "securevol/key_blocks.h"

#include <cstring>

#include "securevol/aria.h"
#include "securevol/crypto_primitives.h"
#include "securevol/random_source.h"
#include "securevol/secure_memory.h"

namespace kelvara {

namespace {
// Scratch for derived keys and copies, in locked memory.
struct Scratch {
  uint8_t derived[32];
  uint8_t key[32];
  uint8_t salt[32];
  uint8_t block[16];
  uint8_t password[32];
};

// Copies bytes because the fields lie at unaligned offsets such as 53 and 111. The value is stored
// in the machine's byte order.
void StoreU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
}  // namespace

void MakePasswordBlock(const HeaderCodec& codec, const char* password, uint8_t out[kPasswordBlockLength]) {
  uint8_t plain[kPasswordBlockLength] = {0};
  // Shorter passwords are padded with zeros, a password of 16 bytes fills the block without a
  // terminator, and null is treated like an empty one.
  if (password) memcpy(plain, password, strnlen(password, kPasswordBlockLength));
  AriaEncryptWithRoundKeys(codec.Table(), plain, out);
  SecureWipe(plain, sizeof plain);
}

bool BuildKeyBlock(const uint8_t masterKey[kMasterKeyLength], const uint8_t passwordBlock[kPasswordBlockLength],
                   uint8_t cipherId, uint8_t ratio, uint8_t* out) {
  SecureBuffer scratchMemory(sizeof(Scratch));
  if (scratchMemory.Empty()) return false;
  Scratch& s = *scratchMemory.As<Scratch>();
  if (GatherRandomBytes(s.salt, kSaltLength, false) != kSaltLength) return false;
  if (Pbkdf2HmacSha1(passwordBlock, kPasswordBlockLength, s.salt, kSaltLength, kPbkdf2Iterations, s.derived, 32) != 0)
    return false;
  memcpy(s.key, masterKey, kMasterKeyLength);
  AriaEcb256(s.derived, true, s.key, kMasterKeyLength);
  // The marker encrypted under the master key lets VerifyVolumePassword recognise the right key
  // later without knowing it.
  memcpy(s.block, kHeaderMarker, kHeaderMarkerLength);
  AriaEcb256(masterKey, true, s.block, 16);

  // Output starts only after the salt, the derivation and the memory have succeeded, so a false
  // return leaves out untouched. The clearing also sets the gap bytes 52, 89 and 110 that
  // KeyBlockWellFormed expects to be 0.
  memset(out, 0, sizeof(KeyBlockDisk));
  memcpy(out + 0, s.block, 16);
  StoreU32(out + 16, kKeyBlockMagic);
  memcpy(out + 20, s.key, kMasterKeyLength);
  StoreU32(out + 53, kMasterKeyLength);
  memcpy(out + 57, s.salt, kSaltLength);
  StoreU32(out + 90, kSaltLength);
  StoreU32(out + 115, kPbkdf2Iterations);
  // Wrap mode 0 matches the ECB wrapping above; UnwrapDriverKeyBlock would take 1 for CBC.
  out[119] = 0;
  out[137] = 1;
  out[138] = cipherId;
  out[139] = ratio;
  return true;
}

void FillPasswordFields(uint8_t* keyBlock, const uint8_t passwordBlock[kPasswordBlockLength]) {
  memcpy(keyBlock + 94, passwordBlock, kPasswordBlockLength);
  StoreU32(keyBlock + 111, kPasswordBlockLength);
}

void ClearDriverFields(uint8_t* keyBlock) {
  memset(keyBlock + 94, 0, kPasswordBlockLength);
  StoreU32(keyBlock + 111, 0);
  // Replaces the real count, so a stored block must get kPbkdf2Iterations back before it is used
  // as a driver block, as JudgeKeyBlock does.
  StoreU32(keyBlock + 115, kStoredIterations);
  keyBlock[138] = 0xFF;
  keyBlock[139] = 0xFF;
}

bool UnwrapMasterKey(const uint8_t* keyBlock, const uint8_t passwordBlock[kPasswordBlockLength],
                     uint8_t masterKey[kMasterKeyLength]) {
  SecureBuffer derived(32);
  if (derived.Empty()) return false;
  // Uses the constant, not the count in the block, because a stored block holds a placeholder
  // there. True means only that the derivation ran: a wrong password also yields 32 bytes, and the
  // caller must check them.
  if (Pbkdf2HmacSha1(passwordBlock, kPasswordBlockLength, keyBlock + 57, kSaltLength, kPbkdf2Iterations,
                     derived.Data(), 32) != 0)
    return false;
  memcpy(masterKey, keyBlock + 20, kMasterKeyLength);
  AriaEcb256(derived.Data(), false, masterKey, kMasterKeyLength);
  return true;
}

int VerifyVolumePassword(const HeaderCodec& codec, char* password, uint8_t* keyBlock) {
  SecureBuffer scratchMemory(sizeof(Scratch));
  if (scratchMemory.Empty()) {
    // The caller's password is overwritten on this path too, so callers can count on it whatever
    // the result.
    OverwritePassword(password);
    return 0;
  }
  Scratch& s = *scratchMemory.As<Scratch>();
  // A zeroed 32-byte copy; the password block takes its first 16 bytes.
  if (password) memcpy(s.password, password, strnlen(password, sizeof s.password - 1));
  OverwritePassword(password);
  MakePasswordBlock(codec, reinterpret_cast<const char*>(s.password), s.block);
  if (!UnwrapMasterKey(keyBlock, s.block, s.key)) return 0;
  uint8_t check[16];
  // Decrypted in a copy, so the check value in the block stays intact. On a wrong password the
  // block is left unchanged.
  memcpy(check, keyBlock, 16);
  AriaEcb256(s.key, false, check, 16);
  bool right = ConstantTimeEqual(check, kHeaderMarker, kHeaderMarkerLength);
  SecureWipe(check, sizeof check);
  if (right) FillPasswordFields(keyBlock, s.block);
  return right ? 1 : 0;
}

DriverKeyResult UnwrapDriverKeyBlock(const uint8_t driverKeyBlock[128], uint8_t masterKey[kMasterKeyLength]) {
  // Works on a copy that every branch leaves through the one wipe at the end. masterKey is written
  // only when the result is kOk.
  DriverKeyBlock dkb;
  memcpy(&dkb, driverKeyBlock, sizeof dkb);
  DriverKeyResult result = DriverKeyResult::kOk;
  if (dkb.magic != kKeyBlockMagic) {
    result = DriverKeyResult::kBadMagic;
  } else if (dkb.iterations == kRawKeyIterations) {
    // The bounds keep the derivation from reading past the 16-byte password block and the 32-byte
    // salt field.
    memcpy(masterKey, dkb.wrappedKey, kMasterKeyLength);
  } else if (dkb.iterations == 0 || dkb.passwordBlockLength > kPasswordBlockLength || dkb.saltLength > kSaltLength) {
    result = DriverKeyResult::kBadBlock;
  } else {
    SecureBuffer derived(32);
    if (derived.Empty() || Pbkdf2HmacSha1(dkb.passwordBlock, dkb.passwordBlockLength, dkb.salt, dkb.saltLength,
                                          dkb.iterations, derived.Data(), 32) != 0) {
      result = DriverKeyResult::kBadBlock;
    } else {
      memcpy(masterKey, dkb.wrappedKey, kMasterKeyLength);
      AriaRoundKeys keys;
      AriaSetDecryptKey(derived.Data(), 256, &keys);
      if (dkb.wrapMode == 1) {
        // CBC: each plaintext block is the decrypted block XOR the previous ciphertext (or IV).
        uint8_t prev[16], cur[16];
        memcpy(prev, dkb.iv, 16);
        for (size_t b = 0; b < kMasterKeyLength; b += 16) {
          // Decryption overwrites the block in place, so its ciphertext is saved first as the
          // chaining value for the next one. Block 0 is combined with the IV, block 16 with the
          // ciphertext of bytes 0 to 15.
          memcpy(cur, masterKey + b, 16);
          AriaCryptBlock(keys, masterKey + b, masterKey + b);
          for (int i = 0; i < 16; ++i) masterKey[b + i] ^= prev[i];
          memcpy(prev, cur, 16);
        }
        SecureWipe(prev, sizeof prev);
        SecureWipe(cur, sizeof cur);
      } else {
        AriaCryptBlocks(keys, masterKey, kMasterKeyLength / 16);
      }
      SecureWipe(&keys, sizeof keys);
    }
  }
  SecureWipe(&dkb, sizeof dkb);
  return result;
}

}  // namespace kelvara
