// The millisecond tick: milliseconds since an arbitrary start, wrapping at 2^32 the way the
// multimedia timer does. Caches that age out by the tick use it; tests move it forward to reach
// an age or a wrap without waiting.
#pragma once
#include <cstdint>

namespace kelvara {

// Monotonic milliseconds modulo 2^32 (never affected by changes of the wall clock).
uint32_t TickCount();

// Moves every later TickCount() of this process by deltaMs (negative moves it back).
void AdvanceTickForTesting(int64_t deltaMs);

}  // namespace kelvara
