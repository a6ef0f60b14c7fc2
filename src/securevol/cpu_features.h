// Processor features that the compiler's own checks do not name: VAES and GFNI are read
// straight from CPUID leaf 7 (sub-leaf 0, register ECX), since not every compiler's
// __builtin_cpu_supports knows them. The ARIA and AES paths both ask here.
#pragma once

namespace kelvara {

// Bits of CPUID leaf 7, sub-leaf 0, ECX.
inline constexpr unsigned kCpuLeaf7EcxGfni = 8;
inline constexpr unsigned kCpuLeaf7EcxVaes = 9;

// Whether the processor reports that bit; false on a processor without the leaf and off x86.
bool CpuLeaf7EcxBit(unsigned bit);

}  // namespace kelvara
