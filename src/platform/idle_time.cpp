#include "platform/idle_time.h"

#include <time.h>

#include <atomic>

#ifdef KELVARA_HAVE_XSS
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#endif

namespace kelvara {
namespace {

std::atomic<uint64_t>& LastProgramInput() {
  static std::atomic<uint64_t> last{MonotonicMs()};
  return last;
}

// Taken at start-up, so the program's start is its first "input".
[[maybe_unused]] const uint64_t kStartMs = LastProgramInput().load();

}  // namespace

uint64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void NoteProgramInput() { LastProgramInput().store(MonotonicMs()); }

uint64_t ProgramLastInputMs() { return LastProgramInput().load(); }

bool DisplayIdleMs([[maybe_unused]] const std::string& display, [[maybe_unused]] uint64_t* idleMs) {
#ifdef KELVARA_HAVE_XSS
  // One short connection per query: the check runs every 30 seconds, and a connection kept
  // open would take the program down with it if the X server went away.
  Display* dpy = ::XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) return false;
  bool ok = false;
  int eventBase = 0, errorBase = 0;
  if (::XScreenSaverQueryExtension(dpy, &eventBase, &errorBase)) {
    XScreenSaverInfo* info = ::XScreenSaverAllocInfo();
    if (info) {
      if (::XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) {
        *idleMs = info->idle;
        ok = true;
      }
      ::XFree(info);
    }
  }
  ::XCloseDisplay(dpy);
  return ok;
#else
  return false;
#endif
}

bool DisplayIdleSupported() {
#ifdef KELVARA_HAVE_XSS
  return true;
#else
  return false;
#endif
}

bool LastInputTime(uint64_t* lastInputMs, IdleTimeSource* source) {
  uint64_t idle = 0;
  const uint64_t now = MonotonicMs();
  if (DisplayIdleMs("", &idle)) {
    *lastInputMs = idle > now ? 0 : now - idle;
    if (source) *source = IdleTimeSource::kDisplay;
    return true;
  }
  *lastInputMs = ProgramLastInputMs();
  if (source) *source = IdleTimeSource::kProgram;
  return true;
}

}  // namespace kelvara
