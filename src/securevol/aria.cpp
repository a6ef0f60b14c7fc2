// ARIA. Two implementations of the same rounds:
//  - a byte-oriented one (any processor; the key schedule, the header codec and single blocks),
//  - a byte-sliced one for 16 blocks at once: register j holds byte j of all 16 blocks, so the
//    diffusion layer becomes plain XORs of registers and the S-boxes come from the processor's
//    AES instructions (S1 is the AES S-box, S3 its inverse; S2 and S4 are affine maps of them,
//    done with nibble table look-ups). The sector cipher feeds it 16 independent chains.
#include "securevol/aria.h"

#include <cstring>

#include "securevol/secure_memory.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVARA_ARIA_X86 1
#endif

namespace kelvara {

namespace {

struct AriaTables {
  uint8_t sb[4][256];  // SB1, SB2, SB3 = SB1^-1, SB4 = SB2^-1
  // Affine maps between the S-boxes as nibble tables: SB2(x) = F(SB1(x)), SB4(x) = SB3(G(x)).
  uint8_t fLo[16], fHi[16], gLo[16], gHi[16];
};

uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

uint8_t GfPow(uint8_t a, unsigned e) {
  uint8_t r = 1;
  while (e) {
    if (e & 1) r = GfMul(r, a);
    a = GfMul(a, a);
    e >>= 1;
  }
  return r;
}

uint8_t Rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// Multiplies the bit vector x by the 8x8 matrix given by its columns.
uint8_t MatMul(const uint8_t columns[8], uint8_t x) {
  uint8_t r = 0;
  for (int k = 0; k < 8; ++k)
    if (x >> k & 1) r ^= columns[k];
  return r;
}

AriaTables MakeTables() {
  AriaTables t;
  // SB1 (the AES S-box): inversion in GF(2^8) followed by the affine map with 0x63.
  // SB2: x^247 followed by the affine map of KS X 1213 with 0xE2.
  static const uint8_t kSb2Columns[8] = {0xAC, 0xC5, 0x12, 0xCF, 0x5B, 0x5F, 0x85, 0xEE};
  for (int x = 0; x < 256; ++x) {
    uint8_t v = static_cast<uint8_t>(x);
    uint8_t inv = v ? GfPow(v, 254) : 0;
    t.sb[0][x] = static_cast<uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ 0x63);
    uint8_t p = v ? GfPow(v, 247) : 0;
    t.sb[1][x] = static_cast<uint8_t>(MatMul(kSb2Columns, p) ^ 0xE2);
  }
  for (int x = 0; x < 256; ++x) {
    t.sb[2][t.sb[0][x]] = static_cast<uint8_t>(x);
    t.sb[3][t.sb[1][x]] = static_cast<uint8_t>(x);
  }
  // F = SB2 o SB3 and G = SB1 o SB4 are affine; split each into low and high nibble parts.
  auto f = [&](int y) { return t.sb[1][t.sb[2][y]]; };
  auto g = [&](int y) { return t.sb[0][t.sb[3][y]]; };
  for (int n = 0; n < 16; ++n) {
    t.fLo[n] = f(n);
    t.fHi[n] = static_cast<uint8_t>(f(n << 4) ^ f(0));
    t.gLo[n] = g(n);
    t.gHi[n] = static_cast<uint8_t>(g(n << 4) ^ g(0));
  }
  return t;
}

const AriaTables& Tables() {
  static const AriaTables kTables = MakeTables();
  return kTables;
}

// Substitution layer: type 1 (odd rounds) uses SB1, SB2, SB3, SB4 on byte positions 0, 1, 2, 3
// modulo 4; type 2 (even rounds) uses SB3, SB4, SB1, SB2.
void SubstLayer(uint8_t x[16], int type) {
  const AriaTables& t = Tables();
  int shift = type == 1 ? 0 : 2;
  for (int i = 0; i < 16; ++i) x[i] = t.sb[(i + shift) & 3][x[i]];
}

// The involutive 16x16 binary diffusion matrix.
void Diffuse(const uint8_t x[16], uint8_t y[16]) {
  y[0] = x[3] ^ x[4] ^ x[6] ^ x[8] ^ x[9] ^ x[13] ^ x[14];
  y[1] = x[2] ^ x[5] ^ x[7] ^ x[8] ^ x[9] ^ x[12] ^ x[15];
  y[2] = x[1] ^ x[4] ^ x[6] ^ x[10] ^ x[11] ^ x[12] ^ x[15];
  y[3] = x[0] ^ x[5] ^ x[7] ^ x[10] ^ x[11] ^ x[13] ^ x[14];
  y[4] = x[0] ^ x[2] ^ x[5] ^ x[8] ^ x[11] ^ x[14] ^ x[15];
  y[5] = x[1] ^ x[3] ^ x[4] ^ x[9] ^ x[10] ^ x[14] ^ x[15];
  y[6] = x[0] ^ x[2] ^ x[7] ^ x[9] ^ x[10] ^ x[12] ^ x[13];
  y[7] = x[1] ^ x[3] ^ x[6] ^ x[8] ^ x[11] ^ x[12] ^ x[13];
  y[8] = x[0] ^ x[1] ^ x[4] ^ x[7] ^ x[10] ^ x[13] ^ x[15];
  y[9] = x[0] ^ x[1] ^ x[5] ^ x[6] ^ x[11] ^ x[12] ^ x[14];
  y[10] = x[2] ^ x[3] ^ x[5] ^ x[6] ^ x[8] ^ x[13] ^ x[15];
  y[11] = x[2] ^ x[3] ^ x[4] ^ x[7] ^ x[9] ^ x[12] ^ x[14];
  y[12] = x[1] ^ x[2] ^ x[6] ^ x[7] ^ x[9] ^ x[11] ^ x[12];
  y[13] = x[0] ^ x[3] ^ x[6] ^ x[7] ^ x[8] ^ x[10] ^ x[13];
  y[14] = x[0] ^ x[3] ^ x[4] ^ x[5] ^ x[9] ^ x[11] ^ x[14];
  y[15] = x[1] ^ x[2] ^ x[4] ^ x[5] ^ x[8] ^ x[10] ^ x[15];
}

void Xor16(uint8_t* x, const uint8_t* k) {
  for (int i = 0; i < 16; ++i) x[i] ^= k[i];
}

// FO and FE of the key schedule: A(SL(d ^ rk)).
void RoundFunction(const uint8_t d[16], const uint8_t rk[16], int type, uint8_t out[16]) {
  uint8_t x[16];
  memcpy(x, d, 16);
  Xor16(x, rk);
  SubstLayer(x, type);
  Diffuse(x, out);
  SecureWipe(x, sizeof x);
}

// Rotation of a 128-bit big-endian value to the right by n bits (0 < n < 128).
void RotateRight128(const uint8_t in[16], int n, uint8_t out[16]) {
  int bytes = n / 8, bits = n % 8;
  for (int i = 0; i < 16; ++i) {
    uint8_t a = in[(i - bytes + 16) % 16];
    uint8_t b = in[(i - bytes - 1 + 32) % 16];
    out[i] = bits ? static_cast<uint8_t>((a >> bits) | (b << (8 - bits))) : a;
  }
}

void MakeRoundKey(const uint8_t x[16], const uint8_t y[16], int rotateRight, uint8_t out[16]) {
  uint8_t r[16];
  RotateRight128(y, rotateRight, r);
  for (int i = 0; i < 16; ++i) out[i] = x[i] ^ r[i];
}

void CryptPortable(const uint8_t (*rk)[16], int rounds, const uint8_t in[16], uint8_t out[16]) {
  uint8_t x[16], y[16];
  memcpy(x, in, 16);
  for (int i = 0; i < rounds - 1; ++i) {
    Xor16(x, rk[i]);
    SubstLayer(x, (i % 2 == 0) ? 1 : 2);
    Diffuse(x, y);
    memcpy(x, y, 16);
  }
  Xor16(x, rk[rounds - 1]);
  SubstLayer(x, 2);
  Xor16(x, rk[rounds]);
  memcpy(out, x, 16);
  SecureWipe(x, sizeof x);
  SecureWipe(y, sizeof y);
}

#ifdef KELVARA_ARIA_X86

#define KELVARA_AESNI __attribute__((target("aes,avx")))

KELVARA_AESNI inline void Transpose16(__m128i r[16]) {
  for (int stage = 0; stage < 4; ++stage) {
    __m128i t[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
      t[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
    }
    for (int i = 0; i < 16; ++i) r[i] = t[i];
  }
}

struct SlicedConstants {
  __m128i shiftRows, invShiftRows, lowNibble, fLo, fHi, gLo, gHi;
};

KELVARA_AESNI SlicedConstants MakeSlicedConstants() {
  const AriaTables& t = Tables();
  SlicedConstants c;
  // ShiftRows takes byte SR[i] to position i; InvShiftRows is its inverse permutation.
  c.shiftRows = _mm_setr_epi8(0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11);
  c.invShiftRows = _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
  c.lowNibble = _mm_set1_epi8(0x0F);
  c.fLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.fLo));
  c.fHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.fHi));
  c.gLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.gLo));
  c.gHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.gHi));
  return c;
}

// Byte-wise S-boxes of 16 lanes. AESENCLAST with a zero key is ShiftRows(SubBytes(x)); the
// lanes are pre-permuted so that the permutation cancels.
KELVARA_AESNI inline __m128i Sb1(__m128i x, const SlicedConstants& c) {
  return _mm_aesenclast_si128(_mm_shuffle_epi8(x, c.invShiftRows), _mm_setzero_si128());
}
KELVARA_AESNI inline __m128i Sb3(__m128i x, const SlicedConstants& c) {
  return _mm_aesdeclast_si128(_mm_shuffle_epi8(x, c.shiftRows), _mm_setzero_si128());
}
KELVARA_AESNI inline __m128i Affine(__m128i x, __m128i lo, __m128i hi, __m128i mask) {
  __m128i l = _mm_and_si128(x, mask);
  __m128i h = _mm_and_si128(_mm_srli_epi16(x, 4), mask);
  return _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
}
KELVARA_AESNI inline __m128i Sb2(__m128i x, const SlicedConstants& c) {
  return Affine(Sb1(x, c), c.fLo, c.fHi, c.lowNibble);
}
KELVARA_AESNI inline __m128i Sb4(__m128i x, const SlicedConstants& c) {
  return Sb3(Affine(x, c.gLo, c.gHi, c.lowNibble), c);
}

KELVARA_AESNI inline void SlicedSubst(__m128i r[16], int type, const SlicedConstants& c) {
  if (type == 1) {
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
      r[i] = Sb1(r[i], c);
      r[i + 1] = Sb2(r[i + 1], c);
      r[i + 2] = Sb3(r[i + 2], c);
      r[i + 3] = Sb4(r[i + 3], c);
    }
  } else {
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
      r[i] = Sb3(r[i], c);
      r[i + 1] = Sb4(r[i + 1], c);
      r[i + 2] = Sb1(r[i + 2], c);
      r[i + 3] = Sb2(r[i + 3], c);
    }
  }
}

KELVARA_AESNI inline void SlicedDiffuse(__m128i x[16]) {
#define X(a, b) _mm_xor_si128(a, b)
  // Pairs that several output rows share.
  __m128i p01 = X(x[0], x[1]), p23 = X(x[2], x[3]), p45 = X(x[4], x[5]), p67 = X(x[6], x[7]);
  __m128i p89 = X(x[8], x[9]), pab = X(x[10], x[11]), pcd = X(x[12], x[13]), pef = X(x[14], x[15]);
  __m128i y[16];
  y[0] = X(X(X(x[3], x[4]), X(x[6], x[13])), X(x[14], p89));
  y[1] = X(X(X(x[2], x[5]), X(x[7], x[12])), X(x[15], p89));
  y[2] = X(X(X(x[1], x[4]), X(x[6], x[12])), X(x[15], pab));
  y[3] = X(X(X(x[0], x[5]), X(x[7], x[13])), X(x[14], pab));
  y[4] = X(X(X(x[0], x[2]), X(x[5], x[8])), X(x[11], pef));
  y[5] = X(X(X(x[1], x[3]), X(x[4], x[9])), X(x[10], pef));
  y[6] = X(X(X(x[0], x[2]), X(x[7], x[9])), X(x[10], pcd));
  y[7] = X(X(X(x[1], x[3]), X(x[6], x[8])), X(x[11], pcd));
  y[8] = X(X(X(x[4], x[7]), X(x[10], x[13])), X(x[15], p01));
  y[9] = X(X(X(x[5], x[6]), X(x[11], x[12])), X(x[14], p01));
  y[10] = X(X(X(x[5], x[6]), X(x[8], x[13])), X(x[15], p23));
  y[11] = X(X(X(x[4], x[7]), X(x[9], x[12])), X(x[14], p23));
  y[12] = X(X(X(x[1], x[2]), X(x[9], x[11])), X(x[12], p67));
  y[13] = X(X(X(x[0], x[3]), X(x[8], x[10])), X(x[13], p67));
  y[14] = X(X(X(x[0], x[3]), X(x[9], x[11])), X(x[14], p45));
  y[15] = X(X(X(x[1], x[2]), X(x[8], x[10])), X(x[15], p45));
#undef X
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) x[i] = y[i];
}

KELVARA_AESNI inline void SlicedAddKey(__m128i r[16], const uint8_t rk[16]) {
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) r[j] = _mm_xor_si128(r[j], _mm_set1_epi8(static_cast<char>(rk[j])));
}

KELVARA_AESNI void Crypt16Sliced(const AriaRoundKeys& keys, uint8_t* data) {
  static const SlicedConstants c = MakeSlicedConstants();
  __m128i r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
  Transpose16(r);
  int rounds = keys.rounds;
  for (int i = 0; i + 1 < rounds - 1; i += 2) {
    SlicedAddKey(r, keys.rk[i]);
    SlicedSubst(r, 1, c);
    SlicedDiffuse(r);
    SlicedAddKey(r, keys.rk[i + 1]);
    SlicedSubst(r, 2, c);
    SlicedDiffuse(r);
  }
  // rounds is even: rounds - 1 is odd, so one odd round is left.
  SlicedAddKey(r, keys.rk[rounds - 2]);
  SlicedSubst(r, 1, c);
  SlicedDiffuse(r);
  SlicedAddKey(r, keys.rk[rounds - 1]);
  SlicedSubst(r, 2, c);
  SlicedAddKey(r, keys.rk[rounds]);
  Transpose16(r);
  for (int i = 0; i < 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 16 * i), r[i]);
  for (auto& v : r) v = _mm_setzero_si128();
}

bool CpuHasAesPath() {
  static const bool kHas = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx");
  }();
  return kHas;
}
#endif

}  // namespace

bool AriaSetEncryptKey(const uint8_t* key, size_t keyBits, AriaRoundKeys* out) {
  static const uint8_t kC[3][16] = {
      {0x51, 0x7c, 0xc1, 0xb7, 0x27, 0x22, 0x0a, 0x94, 0xfe, 0x13, 0xab, 0xe8, 0xfa, 0x9a, 0x6e, 0xe0},
      {0x6d, 0xb1, 0x4a, 0xcc, 0x9e, 0x21, 0xc8, 0x20, 0xff, 0x28, 0xb1, 0xd5, 0xef, 0x5d, 0xe2, 0xb0},
      {0xdb, 0x92, 0x37, 0x1d, 0x21, 0x26, 0xe9, 0x70, 0x03, 0x24, 0x97, 0x75, 0x04, 0xe8, 0xc9, 0x0e},
  };
  int first;
  switch (keyBits) {
    case 128: out->rounds = 12, first = 0; break;
    case 192: out->rounds = 14, first = 1; break;
    case 256: out->rounds = 16, first = 2; break;
    default: return false;
  }
  const uint8_t* ck1 = kC[first];
  const uint8_t* ck2 = kC[(first + 1) % 3];
  const uint8_t* ck3 = kC[(first + 2) % 3];
  uint8_t w[4][16], kr[16] = {0}, t[16];
  memcpy(w[0], key, 16);
  memcpy(kr, key + 16, keyBits / 8 - 16);
  RoundFunction(w[0], ck1, 1, t);
  for (int i = 0; i < 16; ++i) w[1][i] = t[i] ^ kr[i];
  RoundFunction(w[1], ck2, 2, t);
  for (int i = 0; i < 16; ++i) w[2][i] = t[i] ^ w[0][i];
  RoundFunction(w[2], ck3, 1, t);
  for (int i = 0; i < 16; ++i) w[3][i] = t[i] ^ w[1][i];
  // ek1..ek16 rotate W(i+1) by 19, 31 to the right and 61, 31 to the left; ek17 by 19 left.
  static const int kRotateRight[4] = {19, 31, 128 - 61, 128 - 31};
  int n = 0;
  for (int group = 0; group < 4 && n <= out->rounds; ++group)
    for (int i = 0; i < 4 && n <= out->rounds; ++i, ++n) MakeRoundKey(w[i], w[(i + 1) % 4], kRotateRight[group], out->rk[n]);
  if (n <= out->rounds) MakeRoundKey(w[0], w[1], 128 - 19, out->rk[n]);
  SecureWipe(w, sizeof w);
  SecureWipe(kr, sizeof kr);
  SecureWipe(t, sizeof t);
  return true;
}

bool AriaSetDecryptKey(const uint8_t* key, size_t keyBits, AriaRoundKeys* out) {
  AriaRoundKeys enc;
  if (!AriaSetEncryptKey(key, keyBits, &enc)) return false;
  int n = enc.rounds;
  out->rounds = n;
  memcpy(out->rk[0], enc.rk[n], 16);
  for (int i = 1; i < n; ++i) Diffuse(enc.rk[n - i], out->rk[i]);
  memcpy(out->rk[n], enc.rk[0], 16);
  SecureWipe(&enc, sizeof enc);
  return true;
}

void AriaCryptBlock(const AriaRoundKeys& keys, const uint8_t in[16], uint8_t out[16]) {
  CryptPortable(keys.rk, keys.rounds, in, out);
}

void AriaCryptBlocks(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount) {
  size_t i = 0;
#ifdef KELVARA_ARIA_X86
  if (CpuHasAesPath()) {
    for (; i + 16 <= blockCount; i += 16) Crypt16Sliced(keys, data + 16 * i);
    // A remainder of four blocks or more is still cheaper padded to sixteen.
    if (blockCount - i >= 4) {
      uint8_t padded[256] = {};
      size_t rest = blockCount - i;
      memcpy(padded, data + 16 * i, 16 * rest);
      Crypt16Sliced(keys, padded);
      memcpy(data + 16 * i, padded, 16 * rest);
      SecureWipe(padded, sizeof padded);
      return;
    }
  }
#endif
  for (; i < blockCount; ++i) CryptPortable(keys.rk, keys.rounds, data + 16 * i, data + 16 * i);
}

void AriaEncryptWithRoundKeys(const uint8_t roundKeys[272], const uint8_t in[16], uint8_t out[16]) {
  CryptPortable(reinterpret_cast<const uint8_t(*)[16]>(roundKeys), 16, in, out);
}

void AriaEcb256(const uint8_t key[32], bool encrypt, uint8_t* data, size_t length) {
  AriaRoundKeys keys;
  if (encrypt) AriaSetEncryptKey(key, 256, &keys);
  else AriaSetDecryptKey(key, 256, &keys);
  AriaCryptBlocks(keys, data, length / 16);
  SecureWipe(&keys, sizeof keys);
}

bool AriaHasAcceleratedPath() {
#ifdef KELVARA_ARIA_X86
  return CpuHasAesPath();
#else
  return false;
#endif
}

}  // namespace kelvara
