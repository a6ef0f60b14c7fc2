// ARIA: the tables, the key schedule, the byte-oriented rounds (any processor; the key
// schedule, the header key table's caller-given round keys and the old path) and the choice
// among the faster paths of aria_aesni.cpp and aria_vaes.cpp at run time.
#include "securevol/aria.h"

#include <atomic>
#include <cstring>

#include "securevol/aria_internal.h"
#include "securevol/cpu_features.h"
#include "securevol/secure_memory.h"

#if defined(__x86_64__) || defined(__i386__)
#define KELVARA_ARIA_X86 1
#endif

namespace kelvara {

using aria_detail::AriaTables;

namespace {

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

void Diffuse(const uint8_t x[16], uint8_t y[16]);

// The diffusion matrix read back from Diffuse as seven byte selections per output byte.
void FillDiffusionSelections(AriaTables* t) {
  int used[16] = {};
  for (int j = 0; j < 16; ++j) {
    uint8_t unit[16] = {}, column[16];
    unit[j] = 1;
    Diffuse(unit, column);
    for (int i = 0; i < 16; ++i)
      if (column[i] && used[i] < 7) t->diffusion[used[i]++][i] = static_cast<uint8_t>(j);
  }
}

// A linear map of bytes, given by its values on the unit vectors, as a GF2P8AFFINEQB matrix.
uint64_t GfMatrix(const uint8_t columns[8]) {
  uint64_t m = 0;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      if (columns[col] >> row & 1) m |= uint64_t{1} << (8 * (7 - row) + col);
  return m;
}

uint8_t GfApply(uint64_t m, uint8_t x, uint8_t constant) {
  uint8_t r = 0;
  for (int row = 0; row < 8; ++row)
    if (__builtin_parity(static_cast<uint8_t>(m >> (8 * (7 - row))) & x)) r |= uint8_t(1u << row);
  return r ^ constant;
}

// S1 and S2 are A * x^-1 + c, S3 and S4 are (B * x + d)^-1: read A and B off the unit vectors
// and check every byte.
void FillGfniMatrices(AriaTables* t) {
  auto inv = [](uint8_t v) { return v ? GfPow(v, 254) : uint8_t{0}; };
  uint8_t a1[8], a2[8], b3[8], b4[8];
  for (int k = 0; k < 8; ++k) {
    uint8_t e = static_cast<uint8_t>(1u << k);
    a1[k] = t->sb[0][inv(e)] ^ t->sb[0][0];
    a2[k] = t->sb[1][inv(e)] ^ t->sb[1][0];
    b3[k] = inv(t->sb[2][e]) ^ inv(t->sb[2][0]);
    b4[k] = inv(t->sb[3][e]) ^ inv(t->sb[3][0]);
  }
  t->gfSb1 = GfMatrix(a1), t->gfSb2 = GfMatrix(a2), t->gfSb3Pre = GfMatrix(b3), t->gfSb4Pre = GfMatrix(b4);
  bool fits = true;
  for (int x = 0; x < 256; ++x) {
    uint8_t v = static_cast<uint8_t>(x);
    fits &= t->sb[0][x] == GfApply(t->gfSb1, inv(v), aria_detail::kGfSb1Constant);
    fits &= t->sb[1][x] == GfApply(t->gfSb2, inv(v), aria_detail::kGfSb2Constant);
    fits &= t->sb[2][x] == inv(GfApply(t->gfSb3Pre, v, aria_detail::kGfSb3PreConstant));
    fits &= t->sb[3][x] == inv(GfApply(t->gfSb4Pre, v, aria_detail::kGfSb4PreConstant));
  }
  t->gfniForms = fits;
}

const AriaTables& Tables() { return aria_detail::Tables(); }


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

// Round i ends with x = A(S(x)) ^ rk[i + 1], which is A(S(x) ^ A(rk[i + 1])) since A is
// linear and its own inverse; the last round ends with S(x) ^ rk[n]. Where the S-box is S2 =
// F(S1), computed as F after S1, the key goes in before F: through the linear part of
// F^-1 = G.
void FillSboxOutputKeys(AriaRoundKeys* keys) {
  const AriaTables& t = Tables();
  const int n = keys->rounds;
  const uint8_t g0 = t.sb[0][t.sb[3][0]];
  memcpy(keys->sboxOutputKeys[0], keys->rk[0], 16);
  for (int i = 0; i < n; ++i) {
    uint8_t* k = keys->sboxOutputKeys[i + 1];
    if (i + 1 < n) Diffuse(keys->rk[i + 1], k);
    else memcpy(k, keys->rk[n], 16);
    // Odd rounds (even i) have S2 on bytes 1 mod 4, even rounds on bytes 3 mod 4.
    for (int j = i % 2 == 0 ? 1 : 3; j < 16; j += 4) k[j] = static_cast<uint8_t>(t.sb[0][t.sb[3][k[j]]] ^ g0);
  }
}

}  // namespace

const AriaTables& aria_detail::Tables() {
  static const AriaTables kTables = [] {
    AriaTables t = MakeTables();
    FillDiffusionSelections(&t);
    FillGfniMatrices(&t);
    return t;
  }();
  return kTables;
}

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
  FillSboxOutputKeys(out);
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
  FillSboxOutputKeys(out);
  SecureWipe(&enc, sizeof enc);
  return true;
}

void AriaCryptBlock(const AriaRoundKeys& keys, const uint8_t in[16], uint8_t out[16]) {
  CryptPortable(keys.rk, keys.rounds, in, out);
}

namespace {

bool PathRuns(AriaPath path) {
#ifdef KELVARA_ARIA_X86
  __builtin_cpu_init();
  const bool aesAvx = __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx");
  switch (path) {
    case AriaPath::kBytewise: return true;
    case AriaPath::kAesNi: return aesAvx;
    case AriaPath::kVaes: return aesAvx && __builtin_cpu_supports("avx2") && CpuLeaf7EcxBit(kCpuLeaf7EcxVaes);
    case AriaPath::kGfni:
      return __builtin_cpu_supports("avx2") && CpuLeaf7EcxBit(kCpuLeaf7EcxGfni) && aria_detail::Tables().gfniForms;
  }
  return false;
#else
  return path == AriaPath::kBytewise;
#endif
}

std::atomic<AriaPath>& PathInUse() {
  static std::atomic<AriaPath> path{AriaBestPath()};
  return path;
}

#ifdef KELVARA_ARIA_X86
// The kernels of each processor path: a few blocks, 16, 32 (none: two of 16), and CBC chains
// 16 and 32 side by side.
struct Kernels {
  void (*few)(const AriaRoundKeys&, uint8_t*, size_t);
  void (*crypt16)(const AriaRoundKeys&, uint8_t*, size_t);
  void (*crypt32)(const AriaRoundKeys&, uint8_t*, size_t);
  void (*chains16)(const AriaRoundKeys&, const AriaChains&, size_t, size_t);
  void (*chains32)(const AriaRoundKeys&, const AriaChains&, size_t, size_t);
};

Kernels KernelsOf(AriaPath path) {
  using namespace aria_detail;
  switch (path) {
    case AriaPath::kGfni: return {CryptFewGfni, Crypt16Gfni, Crypt32Gfni, EncryptChains16Gfni, EncryptChains32Gfni};
    case AriaPath::kVaes: return {CryptFewAesNi, Crypt16AesNi, Crypt32Vaes, EncryptChains16AesNi, EncryptChains32Vaes};
    default: return {CryptFewAesNi, Crypt16AesNi, nullptr, EncryptChains16AesNi, nullptr};
  }
}

// A remainder run through a kernel of `width` blocks in a zero-padded copy.
void CryptPadded(void (*kernel)(const AriaRoundKeys&, uint8_t*, size_t), size_t width, const AriaRoundKeys& keys,
                 uint8_t* data, size_t blockCount) {
  alignas(32) uint8_t padded[32 * 16] = {};
  memcpy(padded, data, 16 * blockCount);
  kernel(keys, padded, 1);
  memcpy(data, padded, 16 * blockCount);
  SecureWipe(padded, 16 * width);
}
#endif

// Chains [first, first + count), count at most kGatheredChains, a block of each gathered into
// one buffer per step and put through crypt (independent blocks in place).
constexpr size_t kGatheredChains = aria_detail::kAriaRegisterMaxBlocks;

void EncryptChainsGathered(const AriaRoundKeys& keys, const AriaChains& ch, size_t first, size_t count,
                           void (*crypt)(const AriaRoundKeys&, uint8_t*, size_t)) {
  alignas(16) uint8_t block[kGatheredChains * 16];
  alignas(16) uint8_t prev[kGatheredChains * 16];
  for (size_t c = 0; c < count; ++c) ch.iv(ch.context, first + c, prev + 16 * c);
  uint8_t* base = ch.data + first * ch.stride;
  const bool every = ch.passed >= ch.period;
  uint32_t inPeriod = 0;
  for (size_t b = 0; b < ch.blocks; ++b) {
    for (size_t c = 0; c < count; ++c) {
      const uint8_t* in = base + c * ch.stride + 16 * b;
      for (int i = 0; i < 16; ++i) block[16 * c + i] = in[i] ^ prev[16 * c + i];
    }
    if (every || inPeriod < ch.passed) crypt(keys, block, count);
    if (++inPeriod == ch.period) inPeriod = 0;
    for (size_t c = 0; c < count; ++c) memcpy(base + c * ch.stride + 16 * b, block + 16 * c, 16);
    memcpy(prev, block, 16 * count);
  }
  SecureWipe(block, sizeof block);
  SecureWipe(prev, sizeof prev);
}

void CryptBytewise(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount) {
  for (size_t i = 0; i < blockCount; ++i) CryptPortable(keys.rk, keys.rounds, data + 16 * i, data + 16 * i);
}

}  // namespace

bool AriaPathAvailable(AriaPath path) {
  static const bool kRuns[4] = {PathRuns(AriaPath::kBytewise), PathRuns(AriaPath::kAesNi), PathRuns(AriaPath::kVaes),
                                PathRuns(AriaPath::kGfni)};
  return static_cast<size_t>(path) < 4 && kRuns[static_cast<size_t>(path)];
}

AriaPath AriaBestPath() {
  for (AriaPath p : {AriaPath::kGfni, AriaPath::kVaes, AriaPath::kAesNi})
    if (AriaPathAvailable(p)) return p;
  return AriaPath::kBytewise;
}

AriaPath AriaUsePath(AriaPath path) {
  return PathInUse().exchange(AriaPathAvailable(path) ? path : AriaBestPath());
}

AriaPath AriaCurrentPath() { return PathInUse().load(std::memory_order_relaxed); }

size_t AriaParallelBlocks() {
  switch (AriaCurrentPath()) {
    case AriaPath::kBytewise: return 1;
    case AriaPath::kAesNi: return 16;
    default: return 32;
  }
}

bool AriaHasAcceleratedPath() { return AriaBestPath() != AriaPath::kBytewise; }

void AriaCryptBlocks(const AriaRoundKeys& keys, uint8_t* data, size_t blockCount) {
  const AriaPath path = AriaCurrentPath();
  if (path == AriaPath::kBytewise) return CryptBytewise(keys, data, blockCount);
#ifdef KELVARA_ARIA_X86
  const Kernels k = KernelsOf(path);
  if (k.crypt32) {
    if (blockCount >= 32) k.crypt32(keys, data, blockCount / 32);
    data += 16 * (blockCount - blockCount % 32), blockCount %= 32;
    // A remainder too long for one 16-block pass and the register path is cheaper padded.
    if (blockCount > 16 + aria_detail::kAriaRegisterMaxBlocks) return CryptPadded(k.crypt32, 32, keys, data, blockCount);
  }
  if (blockCount >= 16) k.crypt16(keys, data, blockCount / 16);
  data += 16 * (blockCount - blockCount % 16), blockCount %= 16;
  if (blockCount > aria_detail::kAriaRegisterMaxBlocks) CryptPadded(k.crypt16, 16, keys, data, blockCount);
  else if (blockCount) k.few(keys, data, blockCount);
#endif
}

void AriaEncryptChains(const AriaRoundKeys& keys, const AriaChains& ch) {
  if (ch.count == 0 || ch.blocks == 0) return;
  [[maybe_unused]] const AriaPath path = AriaCurrentPath();
  size_t first = 0, left = ch.count;
#ifdef KELVARA_ARIA_X86
  if (path != AriaPath::kBytewise) {
    const Kernels k = KernelsOf(path);
    // Whole groups of the widest kernel keep its lanes full; a remainder takes the narrowest
    // shape it fills best.
    if (k.chains32 && left >= 32) {
      const size_t whole = left - left % 32;
      k.chains32(keys, ch, first, whole);
      first += whole, left -= whole;
    }
    if (k.chains32 && left > 16) return k.chains32(keys, ch, first, left);
    if (left > kGatheredChains) return k.chains16(keys, ch, first, left);
    if (left) EncryptChainsGathered(keys, ch, first, left, k.few);
    return;
  }
#endif
  for (; left; first += kGatheredChains, left -= left < kGatheredChains ? left : kGatheredChains)
    EncryptChainsGathered(keys, ch, first, left < kGatheredChains ? left : kGatheredChains, CryptBytewise);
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

}  // namespace kelvara
