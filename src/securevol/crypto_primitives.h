// SHA-1, HMAC-SHA-1, PBKDF2-HMAC-SHA-1 and AES-256 through libcrypto (which uses AES-NI where
// the processor has it). Results are plain integers, never exceptions.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kelvara {

inline constexpr size_t kSha1Length = 20;

void Sha1(const void* data, size_t length, uint8_t digest[kSha1Length]);
void HmacSha1(const void* key, size_t keyLength, const void* data, size_t length, uint8_t mac[kSha1Length]);

// PBKDF2 with HMAC-SHA-1. 0 on success; 6 for an iteration count of 0, 7 for an output length
// of 0; 1 when libcrypto fails.
int Pbkdf2HmacSha1(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                   uint32_t iterations, uint8_t* out, size_t outLength);

// AES-256 in ECB or CBC mode over whole 16-byte blocks, one direction per context. The key
// schedule lives inside libcrypto's context, in locked memory left out of core dumps
// (key_context_heap.h), which libcrypto wipes when the context is freed.
class Aes256 {
 public:
  enum Mode { kEcb, kCbc };
  Aes256() = default;
  ~Aes256();
  Aes256(const Aes256&) = delete;
  Aes256& operator=(const Aes256&) = delete;

  // False when libcrypto cannot make the context.
  bool Init(const uint8_t key[32], bool encrypt, Mode mode);
  // In place (or out of place) over length bytes, a multiple of 16. For CBC, iv (16 bytes)
  // starts a new chain; the chain does not carry over between calls.
  bool Process(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* iv = nullptr);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
  Mode mode_ = kEcb;
};

}  // namespace kelvara
