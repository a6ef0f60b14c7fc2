// The allocator hooks behind KeyContextScope (see key_context_heap.h). libcrypto accepts its
// allocator only before its first allocation, so the hooks are installed when the program is
// loaded; they pass everything to malloc, except on a thread inside a scope, and send each free
// to the heap its memory came from.
#include "securevol/key_context_heap.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kelvara {
namespace {

// Room for the contexts of a few dozen mounted volumes (each cipher context with its key
// schedule takes a little over a kilobyte); past that, contexts go to the ordinary heap.
constexpr size_t kSecureHeapBytes = 128 * 1024;
constexpr int kSecureHeapMinimumBlock = 16;

thread_local int tScopeDepth = 0;

void* Allocate(size_t size, const char* file, int line) {
  if (size == 0) return nullptr;
  if (tScopeDepth > 0 && CRYPTO_secure_malloc_initialized())
    if (void* p = CRYPTO_secure_malloc(size, file, line)) return p;
  return std::malloc(size);
}

void Free(void* p, const char* file, int line) {
  if (p && CRYPTO_secure_allocated(p)) CRYPTO_secure_free(p, file, line);  // wiped before reuse
  else std::free(p);
}

void* Reallocate(void* p, size_t size, const char* file, int line) {
  if (!p) return Allocate(size, file, line);
  if (size == 0) {
    Free(p, file, line);
    return nullptr;
  }
  if (!CRYPTO_secure_allocated(p)) return std::realloc(p, size);
  // What was in the secure heap stays there (or at least stays wiped when it moves out).
  ++tScopeDepth;
  void* moved = Allocate(size, file, line);
  --tScopeDepth;
  if (moved) {
    std::memcpy(moved, p, std::min(size, CRYPTO_secure_actual_size(p)));
    CRYPTO_secure_free(p, file, line);
  }
  return moved;
}

// The first copy of this code in the process installs its hooks (the program's own, before any
// library it loads later); a copy in a shared library that comes later leaves them, so its
// contexts are made on the ordinary heap. The object whose hooks libcrypto calls must never be
// unmapped, so a shared library that installs them stays loaded.
[[gnu::constructor]] void InstallAllocator() {
  CRYPTO_malloc_fn current = nullptr;
  CRYPTO_get_mem_functions(&current, nullptr, nullptr);
  if (current != CRYPTO_malloc || !CRYPTO_set_mem_functions(Allocate, Reallocate, Free)) return;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&InstallAllocator), &self) && self.dli_fname)
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

KeyContextScope::KeyContextScope() {
  static std::once_flag once;
  // Locks its pages where the memory-lock limit allows; left out of dumps in any case.
  std::call_once(once, [] { CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimumBlock); });
  ++tScopeDepth;
}

KeyContextScope::~KeyContextScope() { --tScopeDepth; }

}  // namespace kelvara
