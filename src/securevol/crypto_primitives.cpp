#include "securevol/crypto_primitives.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>

#include "securevol/key_context_heap.h"

namespace kelvara {

void Sha1(const void* data, size_t length, uint8_t digest[kSha1Length]) {
  unsigned int n = 0;
  EVP_Digest(data, length, digest, &n, EVP_sha1(), nullptr);
}

void HmacSha1(const void* key, size_t keyLength, const void* data, size_t length, uint8_t mac[kSha1Length]) {
  unsigned int n = 0;
  HMAC(EVP_sha1(), key, static_cast<int>(keyLength), static_cast<const unsigned char*>(data), length, mac, &n);
}

int Pbkdf2HmacSha1(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                   uint32_t iterations, uint8_t* out, size_t outLength) {
  if (iterations == 0) return 6;
  if (outLength == 0) return 7;
  if (passwordLength > INT_MAX || saltLength > INT_MAX || outLength > INT_MAX || iterations > INT_MAX) return 1;
  // A zero-length password is legal for PBKDF2; libcrypto wants a non-null pointer for it.
  static const char kEmpty[1] = {0};
  const char* pw = passwordLength ? static_cast<const char*>(password) : kEmpty;
  const unsigned char* s = saltLength ? static_cast<const unsigned char*>(salt) : reinterpret_cast<const unsigned char*>(kEmpty);
  int ok = PKCS5_PBKDF2_HMAC(pw, static_cast<int>(passwordLength), s, static_cast<int>(saltLength),
                             static_cast<int>(iterations), EVP_sha1(), static_cast<int>(outLength), out);
  return ok == 1 ? 0 : 1;
}

Aes256::~Aes256() {
  if (ctx_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

namespace {
// A cipher fetched once and given back when this code goes: at exit (before libcrypto's own clean
// up) or when the library that holds this copy is unloaded, whose static would otherwise be the
// only pointer to it.
struct FetchedCipher {
  explicit FetchedCipher(const char* name) : cipher(EVP_CIPHER_fetch(nullptr, name, nullptr)) {}
  ~FetchedCipher() { EVP_CIPHER_free(cipher); }
  FetchedCipher(const FetchedCipher&) = delete;
  FetchedCipher& operator=(const FetchedCipher&) = delete;
  EVP_CIPHER* cipher;
};
}  // namespace

bool Aes256::Init(const uint8_t key[32], bool encrypt, Mode mode) {
  // Fetched once, outside the key scope: the cipher's tables are libcrypto's, not secrets.
  static const FetchedCipher ecb("AES-256-ECB");
  static const FetchedCipher cbc("AES-256-CBC");
  const EVP_CIPHER* cipher = mode == kEcb ? ecb.cipher : cbc.cipher;
  if (!cipher) return false;
  // The context and its key schedule go to locked memory that no core dump holds.
  KeyContextScope scope;
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  mode_ = mode;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return true;
}

bool Aes256::Process(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* iv) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!ctx || length % 16) return false;
  if (mode_ == kCbc && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
  while (length) {
    int chunk = static_cast<int>(length > (1u << 30) ? (1u << 30) : length);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, chunk) != 1 || outl != chunk) return false;
    in += chunk, out += chunk, length -= static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace kelvara
