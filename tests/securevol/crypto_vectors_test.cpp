// Published vectors for every primitive of the format, and ARIA and Blowfish cross-checked
// against libcrypto / the openssl tool on random data.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "machine_root_fixture.h"
#include "securevol/aria.h"
#include "securevol/blowfish.h"
#include "securevol/crypto_primitives.h"

namespace kelvara {
namespace {

using testing::MachineRootTest;

// Checks the ARIA, Blowfish, AES-256, SHA-1, HMAC and PBKDF2 code against known answers, and the
// first two also against libcrypto on random data. Inputs and expected results are kept as hex
// text, which the helpers turn into bytes and back, so a mismatch prints readably. LibcryptoEcb
// gives the expected ciphertext for whole buffers. The ARIA path in use is state that lives
// outside the round keys, so the tests that switch it note the old path before their loops and set
// it again after them.
std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> out;
  // Testing i + 1 rather than size() - 1 keeps an empty string from wrapping around. An unpaired
  // last digit is dropped, so "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // High half first: 0x4e becomes "4e". The digits are lower case because the results are compared
  // as text with lower-case literals.
  for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes in each run, since the standard defines the output of
  // mt19937 exactly. A failure can therefore be repeated.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// ECB through libcrypto (the independent implementation).
std::vector<uint8_t> LibcryptoEcb(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key, bool encrypt,
                                  const std::vector<uint8_t>& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt);
  // The length has to be set between choosing the cipher and giving the key. Blowfish takes keys
  // of varying length and libcrypto assumes 16 bytes unless told otherwise, so a 32-byte key would
  // be cut short.
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt);
  // Without padding, the update call puts out every whole block at once and no final call is
  // needed. The input must be a multiple of the block size, or the tail of the output would stay
  // zero.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(in.size());
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Key and ciphertext as hex text. The plaintext is not a field because one block serves all key
// sizes.
struct AriaVector {
  size_t bits;
  const char* key;
  const char* cipher;
};

TEST(AriaTest, Rfc5794AppendixVectors) {
  const AriaVector kVectors[] = {
      {128, "000102030405060708090a0b0c0d0e0f", "d718fbd6ab644c739da95f3be6451778"},
      {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "26449c1805dbe7aa25a468ce263a9e79"},
      {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "f92bd7c79fb72e2f2b8f80c1972d24fc"},
  };
  auto plain = Hex("00112233445566778899aabbccddeeff");
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.bits);
    auto key = Hex(v.key);
    AriaRoundKeys enc, dec;
    ASSERT_TRUE(AriaSetEncryptKey(key.data(), v.bits, &enc));
    // The block functions take no direction argument: the round keys decide whether a block is
    // encrypted or decrypted, so each direction needs its own schedule.
    ASSERT_TRUE(AriaSetDecryptKey(key.data(), v.bits, &dec));
    uint8_t out[16], back[16];
    AriaCryptBlock(enc, plain.data(), out);
    EXPECT_EQ(ToHex(out, 16), v.cipher);
    AriaCryptBlock(dec, out, back);
    EXPECT_EQ(ToHex(back, 16), ToHex(plain.data(), 16));
  }
  AriaRoundKeys unused;
  // 160 bits is not an ARIA key size. The buffer has 16 bytes where such a key would need 20, so
  // the size must be refused before the key is read.
  EXPECT_FALSE(AriaSetEncryptKey(plain.data(), 160, &unused));
}

// Both the byte-sliced 16-block path and the single-block path against libcrypto, with a block
// count that leaves a remainder.
TEST(AriaTest, ManyBlocksMatchLibcrypto) {
  for (size_t bits : {128, 192, 256}) {
    SCOPED_TRACE(bits);
    auto key = RandomBytes(bits / 8, 7 + static_cast<unsigned>(bits));
    // 37 blocks are two groups of 16 and 5 left over, 592 bytes in all.
    auto data = RandomBytes(16 * 37, 11);
    const EVP_CIPHER* c = bits == 128 ? EVP_aria_128_ecb() : bits == 192 ? EVP_aria_192_ecb() : EVP_aria_256_ecb();
    auto expected = LibcryptoEcb(c, key, true, data);
    AriaRoundKeys enc, dec;
    AriaSetEncryptKey(key.data(), bits, &enc);
    AriaSetDecryptKey(key.data(), bits, &dec);
    // The blocks are processed in place, so the input is kept aside for the comparison after
    // decryption.
    auto ours = data;
    AriaCryptBlocks(enc, ours.data(), 37);
    EXPECT_EQ(ours, expected);
    AriaCryptBlocks(dec, ours.data(), 37);
    EXPECT_EQ(ours, data);
  }
}

// Every path this processor has, slowest first; AriaCryptBlocks is switched to each in turn.
std::vector<AriaPath> AvailableAriaPaths() {
  std::vector<AriaPath> paths;
  // A path the processor lacks is reported and left out instead of failing, so how much the
  // callers cover depends on the machine.
  for (AriaPath p : {AriaPath::kBytewise, AriaPath::kAesNi, AriaPath::kVaes, AriaPath::kGfni})
    if (AriaPathAvailable(p)) paths.push_back(p);
    else std::printf("note: this processor lacks ARIA path %d; it is not checked here\n", int(p));
  return paths;
}

// Every path, at every block count from 1 to 70 (the register path, the 16- and 32-block sliced
// paths and their padded remainders), on the published vectors: each block of a buffer of
// copies of the plaintext must become the published ciphertext and come back.
TEST(AriaTest, EveryPathGivesThePublishedVectorsAtEveryBlockCount) {
  const AriaVector kVectors[] = {
      {128, "000102030405060708090a0b0c0d0e0f", "d718fbd6ab644c739da95f3be6451778"},
      {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "f92bd7c79fb72e2f2b8f80c1972d24fc"},
  };
  auto plain = Hex("00112233445566778899aabbccddeeff");
  const AriaPath before = AriaCurrentPath();
  for (AriaPath path : AvailableAriaPaths()) {
    AriaUsePath(path);
    // If the switch did not take effect, the loops below would test the earlier path again and
    // pass without showing it.
    ASSERT_EQ(AriaCurrentPath(), path);
    for (const auto& v : kVectors) {
      auto key = Hex(v.key);
      AriaRoundKeys enc, dec;
      AriaSetEncryptKey(key.data(), v.bits, &enc);
      AriaSetDecryptKey(key.data(), v.bits, &dec);
      for (size_t count = 1; count <= 70; ++count) {
        SCOPED_TRACE(::testing::Message() << "path " << int(path) << " bits " << v.bits << " blocks " << count);
        std::vector<uint8_t> data;
        // Filled anew for each count. ECB turns equal blocks into equal ciphertext, so one
        // published value is the right answer at every position, and the block number in the
        // message shows where a path went wrong.
        for (size_t b = 0; b < count; ++b) data.insert(data.end(), plain.begin(), plain.end());
        AriaCryptBlocks(enc, data.data(), count);
        for (size_t b = 0; b < count; ++b) ASSERT_EQ(ToHex(&data[16 * b], 16), v.cipher) << "block " << b;
        AriaCryptBlocks(dec, data.data(), count);
        for (size_t b = 0; b < count; ++b) ASSERT_EQ(ToHex(&data[16 * b], 16), ToHex(plain.data(), 16));
      }
    }
  }
  AriaUsePath(before);
}

// Every path against libcrypto and against the byte-wise path on random blocks, 1 to 70 of them.
TEST(AriaTest, EveryPathMatchesLibcryptoAndTheBytewisePath) {
  const AriaPath before = AriaCurrentPath();
  for (size_t bits : {128, 192, 256}) {
    auto key = RandomBytes(bits / 8, 70 + static_cast<unsigned>(bits));
    const EVP_CIPHER* c = bits == 128 ? EVP_aria_128_ecb() : bits == 192 ? EVP_aria_192_ecb() : EVP_aria_256_ecb();
    AriaRoundKeys enc, dec;
    // The round keys are made once, before the loop selects a path, so this also requires that one
    // schedule works on every path.
    AriaSetEncryptKey(key.data(), bits, &enc);
    AriaSetDecryptKey(key.data(), bits, &dec);
    for (size_t count = 1; count <= 70; ++count) {
      // The count is the seed, so each length has its own data. Random blocks differ from one
      // another, which exposes output written to the wrong position; copies of one block would
      // hide that.
      auto data = RandomBytes(16 * count, static_cast<unsigned>(count));
      auto expected = LibcryptoEcb(c, key, true, data);
      // The byte-wise result is compared with libcrypto first. When a later comparison with it
      // fails, the fault lies in the path under test and not in the reference.
      AriaUsePath(AriaPath::kBytewise);
      auto bytewise = data;
      AriaCryptBlocks(enc, bytewise.data(), count);
      ASSERT_EQ(bytewise, expected) << "byte-wise path, " << bits << " bits, " << count << " blocks";
      for (AriaPath path : AvailableAriaPaths()) {
        SCOPED_TRACE(::testing::Message() << "path " << int(path) << " bits " << bits << " blocks " << count);
        AriaUsePath(path);
        auto ours = data;
        AriaCryptBlocks(enc, ours.data(), count);
        ASSERT_EQ(ours, bytewise);
        AriaCryptBlocks(dec, ours.data(), count);
        ASSERT_EQ(ours, data);
      }
    }
  }
  AriaUsePath(before);
}

// The openssl tool as a second process: one buffer through `openssl enc -aria-256-ecb`.
TEST_F(MachineRootTest, AriaMatchesOpensslEnc) {
  if (!testing::HaveTool("openssl")) GTEST_SKIP() << "the openssl tool is not installed";
  auto key = RandomBytes(32, 5);
  auto data = RandomBytes(16 * 64, 6);
  auto in = RootPath() / "plain.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the other process opens it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // -K gives the raw key in hex, so no password derivation or salt header is involved, and -nopad
  // keeps the output as long as the input. With no -out, the ciphertext arrives on standard
  // output.
  auto r = testing::RunProcess({"openssl", "enc", "-aria-256-ecb", "-nopad", "-K", ToHex(key.data(), 32), "-in", in.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const AriaPath before = AriaCurrentPath();
  for (AriaPath path : AvailableAriaPaths()) {
    AriaUsePath(path);
    auto ours = data;
    // This call takes the key itself and a length in bytes (1024 here), unlike AriaCryptBlocks,
    // which takes round keys and a block count.
    AriaEcb256(key.data(), true, ours.data(), ours.size());
    EXPECT_EQ(std::string(ours.begin(), ours.end()), r.out) << "path " << int(path);
  }
  AriaUsePath(before);
}

TEST(AriaTest, CallerGivenRoundKeysRunTheSixteenRounds) {
  // With the 17 round keys of a standard 256-bit schedule, the raw-round-key entry point must
  // give the standard ciphertext.
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  AriaRoundKeys enc;
  AriaSetEncryptKey(key.data(), 256, &enc);
  // 17 round keys of 16 bytes make 272: one for each of the 16 rounds and one more for the final
  // whitening.
  uint8_t table[272];
  memcpy(table, enc.rk, sizeof table);
  auto plain = Hex("00112233445566778899aabbccddeeff");
  uint8_t out[16];
  AriaEncryptWithRoundKeys(table, plain.data(), out);
  EXPECT_EQ(ToHex(out, 16), "f92bd7c79fb72e2f2b8f80c1972d24fc");
}

// Key, plaintext and ciphertext are 8 bytes each, written as 16 hex digits.
struct BlowfishVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Eric Young's standard Blowfish vectors (big-endian halves, as published).
TEST(BlowfishTest, StandardVectors) {
  const BlowfishVector kVectors[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.key);
    auto key = Hex(v.key), p = Hex(v.plain);
    BlowfishKey k;
    ASSERT_TRUE(BlowfishSetKey(key.data(), key.size(), &k));
    // Loads the halves big-endian: bytes 01 23 45 67 become 0x01234567. The first byte is widened
    // to unsigned before the shift because a value such as 0xfe shifted by 24 does not fit a
    // signed int.
    uint32_t l = uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    uint32_t r = uint32_t(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
    BlowfishEncryptHalves(k, &l, &r);
    char text[17];
    // The zero-filled width matters: the half 0x0aceab0f would otherwise print as seven digits.
    // Two halves of eight digits and the terminator fill the 17 characters.
    snprintf(text, sizeof text, "%08x%08x", l, r);
    EXPECT_EQ(std::string(text), v.cipher);
    BlowfishDecryptHalves(k, &l, &r);
    snprintf(text, sizeof text, "%08x%08x", l, r);
    EXPECT_EQ(std::string(text), v.plain);
  }
}

// The volume format's little-endian halves and 32-byte key against libcrypto's Blowfish
// (big-endian halves): swapping the bytes of each 32-bit word converts one into the other.
TEST(BlowfishTest, LittleEndianBlocksMatchLibcrypto) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider explicitly stops libcrypto from loading the default one by itself, so it
  // is loaded here too; other algorithms would otherwise not be found.
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  if (!legacy) GTEST_SKIP() << "libcrypto's legacy provider (Blowfish) is not available";
  auto key = RandomBytes(32, 21);
  auto data = RandomBytes(8 * 41, 22);
  auto swapped = data;
  // Bytes 01 02 03 04 become 04 03 02 01, so libcrypto's big-endian load sees the same word as a
  // little-endian load of the original. The result is swapped back in the same way.
  for (size_t i = 0; i < swapped.size(); i += 4) std::reverse(swapped.begin() + i, swapped.begin() + i + 4);
  auto expected = LibcryptoEcb(EVP_bf_ecb(), key, true, swapped);
  for (size_t i = 0; i < expected.size(); i += 4) std::reverse(expected.begin() + i, expected.begin() + i + 4);
  BlowfishKey k;
  BlowfishSetKey(key.data(), key.size(), &k);
  auto ours = data;
  BlowfishEncryptBlocksLe(k, ours.data(), 41);
  EXPECT_EQ(ours, expected);
  BlowfishDecryptBlocksLe(k, ours.data(), 41);
  EXPECT_EQ(ours, data);
  OSSL_PROVIDER_unload(legacy);
  if (deflt) OSSL_PROVIDER_unload(deflt);
}

TEST(Aes256Test, Fips197AppendixC3) {
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto block = Hex("00112233445566778899aabbccddeeff");
  Aes256 enc, dec;
  ASSERT_TRUE(enc.Init(key.data(), true, Aes256::kEcb));
  ASSERT_TRUE(dec.Init(key.data(), false, Aes256::kEcb));
  ASSERT_TRUE(enc.Process(block.data(), block.data(), 16));
  EXPECT_EQ(ToHex(block.data(), 16), "8ea2b7ca516745bfeafc49904b496089");
  ASSERT_TRUE(dec.Process(block.data(), block.data(), 16));
  EXPECT_EQ(ToHex(block.data(), 16), "00112233445566778899aabbccddeeff");
  // 15 bytes are not a whole block, and ECB here refuses them instead of padding.
  EXPECT_FALSE(enc.Process(block.data(), block.data(), 15));
}

TEST(HashTest, Sha1AndHmacPublishedVectors) {
  uint8_t d[20];
  Sha1("abc", 3, d);
  EXPECT_EQ(ToHex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::vector<uint8_t> key(20, 0x0b);
  HmacSha1(key.data(), key.size(), "Hi There", 8, d);  // RFC 2202 case 1
  EXPECT_EQ(ToHex(d, 20), "b617318655057264e28bc0b6fb378c8ef146be00");
}

// Password and salt are std::string because one vector has a zero byte inside each; a plain C
// string would end "pass\0word" after four characters.
struct Pbkdf2Vector {
  std::string password, salt;
  uint32_t iterations;
  size_t length;
  const char* derived;
};

TEST(Pbkdf2Test, Rfc6070Vectors) {
  const Pbkdf2Vector kVectors[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.iterations);
    // SHA-1 yields 20 bytes per derived block, so the 25-byte vector needs a second block cut to 5
    // bytes, and the 16-byte one cuts the first.
    std::vector<uint8_t> out(v.length);
    ASSERT_EQ(Pbkdf2HmacSha1(v.password.data(), v.password.size(), v.salt.data(), v.salt.size(), v.iterations,
                             out.data(), out.size()),
              0);
    EXPECT_EQ(ToHex(out.data(), out.size()), v.derived);
  }
  uint8_t out[4];
  // Each call has just one bad argument, so the two return codes are told apart: 6 for zero
  // iterations, 7 for an empty output.
  EXPECT_EQ(Pbkdf2HmacSha1("p", 1, "s", 1, 0, out, 4), 6);
  EXPECT_EQ(Pbkdf2HmacSha1("p", 1, "s", 1, 1, out, 0), 7);
}

}  // namespace
}  // namespace kelvara
