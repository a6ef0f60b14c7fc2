// The choice among the sector cipher's AES paths (aes_kernels.h) at run time.
#include "securevol/aes_kernels.h"

#include <atomic>

#include "securevol/cpu_features.h"

namespace kelvara {

namespace {

bool PathRuns(AesPath path) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  const bool aesNi = __builtin_cpu_supports("aes");
  switch (path) {
    case AesPath::kLibcrypto: return true;
    case AesPath::kAesNi: return aesNi;
    case AesPath::kVaes: return aesNi && __builtin_cpu_supports("avx2") && CpuLeaf7EcxBit(kCpuLeaf7EcxVaes);
  }
  return false;
#else
  return path == AesPath::kLibcrypto;
#endif
}

// Built on first use, so a call from another file's static initialiser still finds the best path
// set.
std::atomic<AesPath>& PathInUse() {
  static std::atomic<AesPath> path{AesBestPath()};
  return path;
}

}  // namespace

bool AesPathAvailable(AesPath path) {
  // Probed once, on the first call; the entries must keep the enum's order, since the path's value
  // is the index.
  static const bool kRuns[3] = {PathRuns(AesPath::kLibcrypto), PathRuns(AesPath::kAesNi), PathRuns(AesPath::kVaes)};
  return static_cast<size_t>(path) < 3 && kRuns[static_cast<size_t>(path)];
}

AesPath AesBestPath() {
  for (AesPath p : {AesPath::kVaes, AesPath::kAesNi})
    if (AesPathAvailable(p)) return p;
  return AesPath::kLibcrypto;
}

// An unavailable path falls back: kVaes on a processor with only AES-NI stores kAesNi. The
// exchange stores the new path and returns the old one in one atomic step.
AesPath AesUsePath(AesPath path) { return PathInUse().exchange(AesPathAvailable(path) ? path : AesBestPath()); }

AesPath AesCurrentPath() { return PathInUse().load(std::memory_order_relaxed); }

}  // namespace kelvara
