/*
 * Reads the monotonic clock, adds a process-wide offset that tests can move, and keeps the low 32
 * bits.
 */
#include "platform/tick.h"

#include <atomic>
#include <ctime>

namespace kelvara {

namespace {
std::atomic<int64_t> g_offsetMs{0};
}

uint32_t TickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  // The cast wraps the sum: 4294967301 ms reads as 5.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms + g_offsetMs.load(std::memory_order_relaxed)));
}

void AdvanceTickForTesting(int64_t deltaMs) { g_offsetMs.fetch_add(deltaMs, std::memory_order_relaxed); }

}  // namespace kelvara
