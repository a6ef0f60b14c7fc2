/*
 * Gives key material pages of its own, locked against swapping where the system allows it and
 * zeroed before they are returned. SecureBuffer and heap instances of LockedObject share one pair
 * of helpers: MapLocked maps and locks, UnmapLocked wipes, unlocks and unmaps. A buffer keeps the
 * mapping size and lock state in its members; an object has them in a header ahead of its own
 * bytes, because operator delete runs after the destructor. A refused lock is tolerated, while a
 * failed mapping leaves the buffer empty or makes new fail.
 */
#include "securevol/secure_memory.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

namespace kelvara {

void SecureWipe(void* data, size_t length) {
  if (data && length) explicit_bzero(data, length);
}

bool ConstantTimeEqual(const void* a, const void* b, size_t length) {
  const volatile uint8_t* pa = static_cast<const uint8_t*>(a);
  const volatile uint8_t* pb = static_cast<const uint8_t*>(b);
  uint8_t diff = 0;
  // Differences are gathered over the full length with no early exit, and volatile makes the
  // compiler perform each read.
  for (size_t i = 0; i < length; ++i) diff |= pa[i] ^ pb[i];
  return diff == 0;
}

void DisableCoreDumps() {
  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0) return;  // off already
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

void OverwritePassword(char* password) {
  if (!password) return;
  for (volatile char* p = password; *p; ++p) *p = '?';
}

namespace {
size_t PageSize() {
  static const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return kPage;
}

// Anonymous mappings are zero-filled and page-aligned, so locking never spills onto neighbours.
void* MapLocked(size_t size, size_t* mapped, bool* locked) {
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes map 8192.
  size_t page = PageSize();
  *mapped = (size + page - 1) / page * page;
  void* p = mmap(nullptr, *mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  *locked = mlock(p, *mapped) == 0;
  madvise(p, *mapped, MADV_DONTDUMP);
  return p;
}

void UnmapLocked(void* p, size_t mapped, bool locked) {
  // The wipe covers the whole mapping and comes first, while the pages are still locked and
  // accessible.
  explicit_bzero(p, mapped);
  if (locked) munlock(p, mapped);
  munmap(p, mapped);
}
}  // namespace

SecureBuffer::SecureBuffer(size_t size) {
  if (size == 0) return;
  DisableCoreDumps();
  data_ = static_cast<uint8_t*>(MapLocked(size, &mapped_, &locked_));
  if (data_) size_ = size;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first; emptying other then keeps two buffers from unmapping the same
    // pages.
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

void SecureBuffer::Release() {
  if (data_) UnmapLocked(data_, mapped_, locked_);
  data_ = nullptr;
  size_ = mapped_ = 0;
  locked_ = false;
}

// Each locked object keeps its mapping size in a header page-aligned in front of it.
namespace {
struct LockedHeader {
  size_t mapped;
  bool locked;
};
constexpr size_t kHeaderSize = 64;
}  // namespace

void* LockedObject::operator new(size_t size, const std::nothrow_t&) noexcept {
  size_t mapped;
  bool locked = false;
  // The object starts 64 bytes past a page start, so alignments up to 64 hold.
  auto* base = static_cast<uint8_t*>(MapLocked(size + kHeaderSize, &mapped, &locked));
  if (!base) return nullptr;
  auto* header = reinterpret_cast<LockedHeader*>(base);
  header->mapped = mapped;
  header->locked = locked;
  return base + kHeaderSize;
}

void* LockedObject::operator new(size_t size) {
  void* p = operator new(size, std::nothrow);
  if (!p) throw std::bad_alloc();
  return p;
}

void LockedObject::operator delete(void* p, size_t) {
  if (!p) return;
  auto* base = static_cast<uint8_t*>(p) - kHeaderSize;
  auto* header = reinterpret_cast<LockedHeader*>(base);
  UnmapLocked(base, header->mapped, header->locked);
}

}  // namespace kelvara
