// The Chronar library ("NorvaultTs.dll"): the three exports the program's start-at-logon binding
// looks up by name. Each takes the program path as zero-terminated UTF-16 and returns 1 on
// success, 0 on any failure; nothing is shown or logged, and no state is kept between calls.
#include <cstdint>
#include <string>

#include "scheduler/launcher_unit.h"

namespace {

constexpr size_t kMaxPathUnits = 32768;

// UTF-16 to UTF-8; false for a null pointer, an unpaired surrogate or an overlong string.
bool PathFromUtf16(const char16_t* path, std::string* out) {
  if (!path) return false;
  out->clear();
  for (size_t i = 0; path[i] != 0; ++i) {
    if (i >= kMaxPathUnits) return false;
    uint32_t c = path[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t low = path[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return !out->empty();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int DoSetSchedule(const char16_t* path) {
  std::string program;
  if (!PathFromUtf16(path, &program)) return 0;
  return kelvara::scheduler::SetLauncherUnit(program) ? 1 : 0;
}

// The path is not used: there is one launcher unit.
__attribute__((visibility("default"))) int DoDeleteSchedule(const char16_t*) {
  return kelvara::scheduler::DeleteLauncherUnit() ? 1 : 0;
}

__attribute__((visibility("default"))) int DoCheckSchedule(const char16_t* path) {
  std::string program;
  if (!PathFromUtf16(path, &program)) return 0;
  return kelvara::scheduler::CheckLauncherUnit(program) ? 1 : 0;
}

}  // extern "C"
