#include "securevol/random_source.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/trusted_time.h"
#include "securevol/aria.h"
#include "securevol/crypto_primitives.h"
#include "securevol/secure_memory.h"

namespace kelvara {

#ifdef KELVARA_FUZZ_FIXED_RANDOM
// The fuzz build only (CMake sets this with KELVARA_FUZZ): a counter run through SplitMix64, so
// that a fuzz input costs no kernel call or key stretching and replays the same way. Nothing of
// it is random; a normal build never compiles it (the random source's tests check that two
// processes draw different bytes).
#if !defined(__clang__)
#error "the fixed random source is only for the fuzz build (clang with the sanitizers)"
#elif !__has_feature(address_sanitizer)
#error "the fixed random source is only for the fuzz build (clang with the sanitizers)"
#endif
namespace {
uint64_t NextFixedRandom() {
  static std::atomic<uint64_t> counter{0x4B656C76617261ull};
  uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace

size_t GatherRandomBytes(uint8_t* out, size_t n, bool hex) {
  if (!out || n > kRandomOutputSize || n == 0) return 0;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = NextFixedRandom();
    for (size_t b = 0; b < 8 && i + b < n; ++b, v >>= 8)
      out[i + b] = hex ? static_cast<uint8_t>(kHex[v & 0x0F]) : static_cast<uint8_t>(v);
  }
  return n;
}
#else
namespace {

class Pool {
 public:
  explicit Pool(uint8_t* bytes) : bytes_(bytes) {}
  void MixBytes(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
      bytes_[pos_] = static_cast<uint8_t>(bytes_[pos_] + p[i]);
      pos_ = (pos_ + 1) % kRandomPoolSize;
    }
  }
  void Mix32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    MixBytes(b, 4);
  }
  void MixPointer(const void* p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    Mix32(static_cast<uint32_t>(v));
    Mix32(static_cast<uint32_t>(v >> 32));
  }

 private:
  uint8_t* bytes_;
  size_t pos_ = 0;
};

// The kernel's generator; /dev/urandom where getrandom is not available.
bool KernelRandom(uint8_t* out, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = getrandom(out + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == length) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < length) {
    ssize_t n = read(fd, out + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == length;
}

uint32_t MillisecondsSinceBoot() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void MixVolatileValues(Pool& pool, const SystemTime& now) {
  // Calendar fields of the one time taken for this call.
  pool.Mix32(now.year), pool.Mix32(now.month), pool.Mix32(now.day);
  pool.Mix32(now.hour), pool.Mix32(now.minute), pool.Mix32(now.second);
  pool.Mix32(MillisecondsSinceBoot());
  timespec fine;
  clock_gettime(CLOCK_MONOTONIC_RAW, &fine);
  pool.MixBytes(&fine, sizeof fine);
  // Process and thread identity.
  pool.Mix32(static_cast<uint32_t>(getpid()));
  pool.Mix32(static_cast<uint32_t>(getppid()));
  pool.Mix32(static_cast<uint32_t>(syscall(SYS_gettid)));
  pool.MixPointer(reinterpret_cast<const void*>(pthread_self()));
  int onStack = 0;
  pool.MixPointer(&onStack);
  // Memory status and the thread and process times.
  struct sysinfo info;
  if (sysinfo(&info) == 0) pool.MixBytes(&info, 32);
  timespec cpu;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  pool.MixBytes(&cpu, sizeof cpu);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  pool.MixBytes(&cpu, sizeof cpu);
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) pool.MixBytes(&usage, sizeof usage);
  tms t;
  pool.Mix32(static_cast<uint32_t>(times(&t)));
  pool.MixBytes(&t, sizeof t);
  rlimit limit;
  if (getrlimit(RLIMIT_RSS, &limit) == 0) pool.MixBytes(&limit, sizeof limit);
}

}  // namespace

size_t GatherRandomBytes(uint8_t* out, size_t n, bool hex) {
  if (!out || n > kRandomOutputSize) return 0;
  if (n == 0) return 0;
  SecureBuffer work(kRandomPoolSize + kRandomOutputSize + 64);
  if (work.Empty()) return 0;
  uint8_t* pool = work.Data();
  uint8_t* output = pool + kRandomPoolSize;
  uint8_t* kernel = output + kRandomOutputSize;

  SystemTime now = LocalSystemTime();
  Pool mixer(pool);
  if (KernelRandom(kernel, 64)) mixer.MixBytes(kernel, 64);
  for (int round = 0; round < 10; ++round) MixVolatileValues(mixer, now);

  if (Pbkdf2HmacSha1(pool, 16, pool + 16, kRandomPoolSize - 16, 1000, output, kRandomOutputSize) != 0) return 0;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) out[i] = hex ? static_cast<uint8_t>(kHex[output[i] & 0x0F]) : output[i];
  return n;
}
#endif

void FillRandomBytes(uint8_t* out, size_t n) {
  if (!out || n == 0) return;
  if (n <= kRandomOutputSize) {
    GatherRandomBytes(out, n, false);
    return;
  }
  SecureBuffer state(sizeof(AriaRoundKeys) + 48 + 16 * 16);
  if (state.Empty()) return;
  auto* keys = state.As<AriaRoundKeys>();
  uint8_t* seed = state.Data() + sizeof(AriaRoundKeys);
  uint8_t* blocks = seed + 48;
  GatherRandomBytes(seed, 48, false);
  AriaSetEncryptKey(seed, 256, keys);
  uint64_t counter = 0;
  for (size_t done = 0; done < n;) {
    for (int i = 0; i < 16; ++i, ++counter) {
      memcpy(blocks + 16 * i, seed + 32, 16);
      for (int b = 0; b < 8; ++b) blocks[16 * i + 8 + b] ^= static_cast<uint8_t>(counter >> (8 * b));
    }
    AriaCryptBlocks(*keys, blocks, 16);
    size_t chunk = n - done < 256 ? n - done : 256;
    memcpy(out + done, blocks, chunk);
    done += chunk;
  }
}

uint32_t MakeRandomU32() {
  uint8_t b[4] = {0};
  GatherRandomBytes(b, 4, false);
  uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  SecureWipe(b, sizeof b);
  return v;
}

Guid MakeRandomGuid() {
  static const size_t kParts[5] = {8, 4, 4, 4, 12};
  char part[5][13] = {};
  for (int i = 0; i < 5; ++i) GatherRandomBytes(reinterpret_cast<uint8_t*>(part[i]), kParts[i], true);
  char text[80];
  snprintf(text, sizeof text, "{%s-%s-%s-%s-%s}", part[0], part[1], part[2], part[3], part[4]);
  Guid g;
  ParseGuid(text, &g);
  return g;
}

void MakeVolumeId(char* out, size_t n) {
  if (!out) return;
  memset(out, 0, n + 1);
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  // The gatherer gives at most 512 bytes per call.
  for (size_t done = 0; done < n;) {
    size_t chunk = n - done < kRandomOutputSize ? n - done : kRandomOutputSize;
    GatherRandomBytes(bytes + done, chunk, false);
    done += chunk;
  }
  for (size_t i = 0; i < n; ++i) {
    unsigned r = bytes[i] % 62;
    out[i] = static_cast<char>(r < 26 ? 'A' + r : r < 52 ? 'a' + (r - 26) : '0' + (r - 52));
  }
  SystemTime t = LocalSystemTime();
  if (t.year && t.month && t.day) {
    char stamp[32];
    int len = snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute,
                       t.second);
    if (len >= 12) memcpy(out, stamp, n < 12 ? n : 12);
  }
}

}  // namespace kelvara
