// ARIA block cipher (KS X 1213, RFC 5794): 128-bit blocks, 128/192/256-bit keys, 12/14/16
// rounds. Besides the standard key schedule, the rounds can run on a caller-given set of round
// keys (the header key table is used that way, unexpanded, as 17 round keys of 16 rounds).
// Decryption is the same round function run on the decryption schedule.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kelvara {

inline constexpr size_t kAriaBlockSize = 16;
inline constexpr int kAriaMaxRounds = 16;

struct AriaRoundKeys {
  uint8_t rk[kAriaMaxRounds + 1][kAriaBlockSize];
  int rounds = 0;  // 12, 14 or 16
};

// keyBits 128, 192 or 256; false for any other length.
bool AriaSetEncryptKey(const uint8_t* key, size_t keyBits, AriaRoundKeys* out);
bool AriaSetDecryptKey(const uint8_t* key, size_t keyBits, AriaRoundKeys* out);

// One block, in and out may be the same buffer.
void AriaCryptBlock(const AriaRoundKeys& keys, const uint8_t in[16], uint8_t out[16]);
// Many independent blocks in place (ECB). Uses the processor's AES instructions for the
// S-boxes when it has them, running 16 blocks side by side.
void AriaCryptBlocks(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount);
// The 16 encryption rounds on 17 caller-given round keys (272 bytes), no key schedule.
void AriaEncryptWithRoundKeys(const uint8_t roundKeys[272], const uint8_t in[16], uint8_t out[16]);

// ECB over a buffer with a 256-bit key (standard schedule); a trailing partial block is left
// unchanged. The schedule is wiped before returning.
void AriaEcb256(const uint8_t key[32], bool encrypt, uint8_t* data, size_t length);

// True when AriaCryptBlocks runs on the AES-instruction path on this machine.
bool AriaHasAcceleratedPath();

}  // namespace kelvara
