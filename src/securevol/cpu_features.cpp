/*
 * Runs CPUID leaf 7, sub-leaf 0, on each call and tests one ECX bit; bit must be below 32.
 */
#include "securevol/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kelvara {

bool CpuLeaf7EcxBit([[maybe_unused]] unsigned bit) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx >> bit) & 1u;
#else
  return false;
#endif
}

}  // namespace kelvara
