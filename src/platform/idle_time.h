// The time of the session's last keyboard or mouse input, the stand-in for GetLastInputInfo:
// the X server's screen saver extension tells how long the display has been idle when a display
// can be opened; otherwise the program's own record of its last input (which the GUI and the
// command line note on every input event) stands in. Times are milliseconds on the monotonic
// clock, 64 bits wide, so that they never wrap.
#pragma once
#include <cstdint>
#include <string>

namespace kelvara {

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC), never wrapping.
uint64_t MonotonicMs();

// Records an input event to the program now. Until the first one, the program's start counts
// as its last input.
void NoteProgramInput();
// The program's own last input time.
uint64_t ProgramLastInputMs();

enum class IdleTimeSource { kDisplay, kProgram };

// The last input time on MonotonicMs's clock, from the display named by DISPLAY when it can be
// opened and has the screen saver extension, else from the program. Always true; *source (may
// be null) says which one answered.
bool LastInputTime(uint64_t* lastInputMs, IdleTimeSource* source = nullptr);

// How long the display has been idle, from the screen saver extension. display: an X display
// name, or empty for DISPLAY. False when it cannot be opened, lacks the extension, or the
// program was built without X11.
bool DisplayIdleMs(const std::string& display, uint64_t* idleMs);
// Whether the program was built with the screen saver extension.
bool DisplayIdleSupported();

}  // namespace kelvara
