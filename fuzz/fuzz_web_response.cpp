// Any bytes as a web-service answer: the text cutting, every field, the version and time
// readers, and the cache arithmetic must neither crash nor read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara::web;
  std::string text = CutResponseText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (text.size() > size) __builtin_trap();
  for (size_t k = 0; k < 4; ++k) {
    std::string field = ResponseField(text, k);
    if (field.size() > text.size()) __builtin_trap();
    uint64_t value = 0;
    if (ParseDecimalField(field, UINT64_MAX, &value) && field.empty()) __builtin_trap();
    kelvara::SystemTime t;
    if (ParseServerTimeField(field, &t)) {
      if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
        __builtin_trap();
      // Up to a cache's lifetime later the time is still a valid calendar time.
      kelvara::SystemTime later = AddSeconds(t, static_cast<int64_t>(value % 43201));
      if (later.month < 1 || later.month > 12 || later.day < 1 || later.day > 31 || later.hour > 23) __builtin_trap();
    }
  }
  return 0;
}
