// Where libcrypto keeps what it derives from a key. A keyed cipher context (the EVP context and
// the provider's context holding the key schedule) is made on the ordinary heap, which a core
// dump holds and the system may swap out. While a KeyContextScope lives on a thread, whatever
// libcrypto allocates on that thread comes from libcrypto's secure heap instead: pages that are
// locked, left out of core dumps and wiped when freed, as SecureBuffer's are. Outside a scope,
// libcrypto allocates as usual; when the secure heap is full or cannot be had, the ordinary heap
// is used.
#pragma once

namespace kelvara {

// Hold one only around the calls that create and key a context, after fetching the cipher
// (EVP_CIPHER_fetch), so that libcrypto's long-lived tables stay out of the secure heap.
class KeyContextScope {
 public:
  KeyContextScope();
  ~KeyContextScope();
  KeyContextScope(const KeyContextScope&) = delete;
  KeyContextScope& operator=(const KeyContextScope&) = delete;
};

}  // namespace kelvara
