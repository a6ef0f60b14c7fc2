// Numbers read from a JSON file of the machine root (a virtual disk's sidecar, a mount record):
// taken in the full 64-bit range first and refused unless they fit the field, so that a value
// like 4294967808 is never read as 512 by a narrowing conversion.
#pragma once
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace kelvara {

// *out = the integer under key, or fallback when the key is absent. False when the value is not
// an integer (a string, a fraction, a boolean) or does not fit T.
template <typename T>
bool ReadJsonInteger(const nlohmann::json& object, const char* key, T fallback, T* out) {
  auto it = object.find(key);
  if (it == object.end()) {
    *out = fallback;
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t value = it->template get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(value);
    return true;
  }
  if (it->is_number_integer()) {
    int64_t value = it->template get<int64_t>();
    if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (value > 0 && static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return false;
    *out = static_cast<T>(value);
    return true;
  }
  return false;
}

}  // namespace kelvara
