// AES-256 for the sector cipher on the processor's own AES instructions, beside libcrypto.
// The sector cipher chooses among three paths at run time:
//  kLibcrypto  any processor: libcrypto's ECB and CBC modes for every block;
//  kAesNi      AES-NI: encryption runs 8 sector chains side by side in 128-bit registers
//              (sector_cipher.cpp); decryption is libcrypto's CBC (which uses AES-NI itself);
//  kVaes       VAES + AVX2 (aes_vaes.cpp): 256-bit AES instructions, two blocks per register:
//              encryption runs 16 sector chains side by side (two per register), decryption
//              16 blocks of one sector at a time, and ECB 16 blocks at a time.
// The round keys are the FIPS 197 encryption schedule (15 x 16 bytes, as AESENC takes them) and
// its equivalent-inverse form for AESDEC; both live in the caller's locked memory.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kelvara {

enum class AesPath : uint8_t { kLibcrypto, kAesNi, kVaes };

// Whether this processor runs path, found at run time.
bool AesPathAvailable(AesPath path);
// The fastest path this processor has.
AesPath AesBestPath();
// Makes the sector cipher use path (the best one if this processor lacks it) in the whole process
// and returns the one in use before: tests and benchmarks compare the paths with it.
AesPath AesUsePath(AesPath path);
// The path the sector cipher uses now.
AesPath AesCurrentPath();

namespace aes_detail {

// How many sector chains the VAES encryption kernel takes at most.
inline constexpr size_t kVaesChains = 16;

// The VAES kernels (VAES + AVX2 only, after AesPathAvailable(AesPath::kVaes)):
// The equivalent-inverse decryption schedule from the encryption schedule.
void AesDecryptScheduleVaes(const uint8_t enc[15][16], uint8_t dec[15][16]);
// blockCount independent blocks in place: encryption with the encryption schedule, decryption
// with the decryption schedule.
void AesEcbEncryptVaes(const uint8_t enc[15][16], uint8_t* data, size_t blockCount);
void AesEcbDecryptVaes(const uint8_t dec[15][16], uint8_t* data, size_t blockCount);
// One CBC chain of blockCount blocks in place from iv (16 bytes).
void AesCbcDecryptVaes(const uint8_t dec[15][16], uint8_t* data, size_t blockCount, const uint8_t iv[16]);
// chains (1 to kVaesChains) sectors of sectorSize bytes from base, each its own CBC chain from
// its IV in ivs (16 bytes each); of every period blocks the first passed go through the cipher,
// the others are only XOR-chained.
void AesEncryptChainsVaes(const uint8_t enc[15][16], uint8_t* base, size_t sectorSize, const uint8_t* ivs,
                          size_t chains, uint32_t passed, uint32_t period);

}  // namespace aes_detail
}  // namespace kelvara
