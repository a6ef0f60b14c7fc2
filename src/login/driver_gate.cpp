/*
 * Creates the shared mutex on first use, which C++ makes thread-safe.
 */
#include "login/driver_gate.h"

namespace kelvara {

std::mutex& DriverWorkGate() {
  static std::mutex gate;
  return gate;
}

}  // namespace kelvara
