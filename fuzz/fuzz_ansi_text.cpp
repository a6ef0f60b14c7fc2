// Any bytes through the CP949 ("ANSI") conversions both ways, as aliases and passwords take them.
// The first byte chooses the capacity of the caller buffer that secrets are converted into.
//   - Any bytes as CP949 give valid UTF-8 (bytes that are no CP949 become '?'), that text
//     always has a CP949 form again, and a text cut before a byte that is a character on its own
//     converts as its two parts do.
//   - Any bytes as UTF-8: invalid UTF-8 is refused; valid UTF-8 that has a CP949 form comes back
//     as the very same text; the caller-buffer form never writes past its capacity, always
//     terminates what it wrote, agrees with the string form, and leaves nothing behind when it
//     refuses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "securevol/ansi_text.h"

using namespace kelvara;

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, c = b & 0x07;
    } else {
      return false;
    }
    if (n >= s.size() - i) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<uint8_t>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    if ((n == 2 && c < 0x800) || (n == 3 && c < 0x10000) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t capacity = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  // CP949 → UTF-8.
  const std::string utf8 = AnsiToUtf8(bytes);
  if (!IsUtf8(utf8)) __builtin_trap();
  std::string again;
  if (!Utf8ToAnsi(utf8, &again)) __builtin_trap();
  // A byte below 0x41 is a character of its own (no lead byte, no trail byte): cut before it, the
  // text converts as its two parts do, so nothing after a byte that is no CP949 text is lost.
  for (size_t i = 0; i < bytes.size(); ++i)
    if (static_cast<uint8_t>(bytes[i]) < 0x41) {
      if (utf8 != AnsiToUtf8(bytes.substr(0, i)) + AnsiToUtf8(bytes.substr(i))) __builtin_trap();
      break;
    }

  // UTF-8 → CP949.
  std::string ansi;
  const bool converted = Utf8ToAnsi(bytes, &ansi);
  if (converted && !IsUtf8(bytes)) __builtin_trap();
  if (converted && AnsiToUtf8(ansi) != bytes) __builtin_trap();

  // The caller-buffer form, in a buffer exactly as large as its capacity.
  auto buffer = std::make_unique<char[]>(capacity ? capacity : 1);
  std::memset(buffer.get(), 0x5A, capacity ? capacity : 1);
  size_t written = 12345;
  const bool fits = Utf8ToAnsi(bytes, buffer.get(), capacity, &written);
  if (fits) {
    if (!converted || written >= capacity || buffer[written] != '\0') __builtin_trap();
    if (std::string_view(buffer.get(), written) != ansi) __builtin_trap();
  } else {
    if (written != 0) __builtin_trap();
    if (converted && capacity > ansi.size()) __builtin_trap();  // it would have fitted
    for (size_t i = 0; i < capacity; ++i)
      if (buffer[i] != 0 && buffer[i] != 0x5A) __builtin_trap();  // nothing of a secret stays behind
  }
  return 0;
}
