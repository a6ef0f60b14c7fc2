// MulDiv with the rounding the window layouts were computed with.
#include "app/gdi_compat.h"

#include <cstdlib>

namespace kelvara {

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const long long product = static_cast<long long>(a) * b;
  const bool negative = (product < 0) != (c < 0);
  const long long n = std::llabs(product), d = std::llabs(static_cast<long long>(c));
  const long long q = (n + d / 2) / d;
  return static_cast<int>(negative ? -q : q);
}

}  // namespace kelvara
