// Bytes as lower-case hexadecimal text ("0a1b…"), as digests, identifiers and table entries are
// shown and recorded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvara {

inline std::string HexBytes(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace kelvara
