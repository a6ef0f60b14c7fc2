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
  // The same schedule for the kernels that add each key after the S-boxes of the round before:
  // entry 0 is rk[0], entry i + 1 is added to the S-box output of round i (filled by
  // AriaSet*Key).
  uint8_t sboxOutputKeys[kAriaMaxRounds + 1][kAriaBlockSize];
};

// keyBits 128, 192 or 256; false for any other length.
bool AriaSetEncryptKey(const uint8_t* key, size_t keyBits, AriaRoundKeys* out);
bool AriaSetDecryptKey(const uint8_t* key, size_t keyBits, AriaRoundKeys* out);

// One block, in and out may be the same buffer.
void AriaCryptBlock(const AriaRoundKeys& keys, const uint8_t in[16], uint8_t out[16]);
// Many independent blocks in place (ECB), on the fastest path the processor has (below).
void AriaCryptBlocks(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount);
// CBC encryption of many independent chains side by side (the sectors of a transfer): chain c
// is `blocks` blocks at data + c * stride, started from the IV that iv(context, c, out) writes.
// Of every `period` blocks of a chain the first `passed` go through the cipher; the others are
// only XOR-chained (passed >= period: every block). Block b becomes
// E(block b ^ result b - 1), or that XOR alone, with the IV before block 0.
struct AriaChains {
  uint8_t* data;
  size_t stride;
  size_t blocks;
  size_t count;
  uint32_t passed;
  uint32_t period;
  void (*iv)(const void* context, size_t chain, uint8_t out[16]);
  const void* context;
};
// All chains in place, on the current path, the chains side by side as wide as it works.
void AriaEncryptChains(const AriaRoundKeys& keys, const AriaChains& chains);

// The 16 encryption rounds on 17 caller-given round keys (272 bytes), no key schedule.
void AriaEncryptWithRoundKeys(const uint8_t roundKeys[272], const uint8_t in[16], uint8_t out[16]);

// ECB over a buffer with a 256-bit key (standard schedule); a trailing partial block is left
// unchanged. The schedule is wiped before returning.
void AriaEcb256(const uint8_t key[32], bool encrypt, uint8_t* data, size_t length);

// The implementations behind AriaCryptBlocks, each needing more of the processor:
//  kBytewise  any processor: table look-ups byte by byte;
//  kAesNi     AES-NI + AVX: the S-boxes from the AES instructions; up to 6 blocks each whole in
//             a register, 16 byte-sliced;
//  kVaes      the same plus VAES + AVX2: 32 blocks byte-sliced in 256-bit registers;
//  kGfni      GFNI + AVX2: the same shapes with the S-boxes from the GF(2^8) affine-inverse
//             instruction.
enum class AriaPath : uint8_t { kBytewise, kAesNi, kVaes, kGfni };

// Whether this processor runs path, found at run time.
bool AriaPathAvailable(AriaPath path);
// The fastest path this processor has.
AriaPath AriaBestPath();
// Makes AriaCryptBlocks use path (the best one if this processor lacks it) in the whole process
// and returns the one in use before: tests and benchmarks compare the paths with it.
AriaPath AriaUsePath(AriaPath path);
// The path AriaCryptBlocks uses now.
AriaPath AriaCurrentPath();
// How many blocks the current path works on side by side at most (1, 16 or 32): callers with
// independent chains group this many.
size_t AriaParallelBlocks();

// True when AriaCryptBlocks runs on one of the AES-instruction paths.
bool AriaHasAcceleratedPath();

}  // namespace kelvara
