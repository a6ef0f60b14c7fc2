// The one gate of the process around work that goes through the driver-control libraries: login
// and logout workers hold it from their first driver call to their last, so their mount or
// dismount never interleaves with another. The idle check only tries it: while a worker runs,
// that check skips its turn instead of waiting behind the busy popup.
#pragma once
#include <mutex>

namespace kelvara {

// The process-wide gate.
std::mutex& DriverWorkGate();

// Holds the gate for a scope (blocking).
class DriverWorkLock {
 public:
  DriverWorkLock() : lock_(DriverWorkGate()) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

// Holds the gate for a scope when it was free at construction.
class DriverWorkTryLock {
 public:
  DriverWorkTryLock() : lock_(DriverWorkGate(), std::try_to_lock) {}
  bool Acquired() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kelvara
