// Text "in the ANSI code page": the Korean code page 949 (CP949), converted with iconv, so that
// Korean aliases and passwords give the same bytes as on the original platform.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara {

// Into a caller buffer (for secrets): false when the text cannot be represented or does not fit;
// *written excludes the terminator that is always stored when capacity allows.
bool Utf8ToAnsi(std::string_view utf8, char* out, size_t capacity, size_t* written);
bool Utf8ToAnsi(std::string_view utf8, std::string* out);
// Bytes that are not valid CP949 are replaced by '?'.
std::string AnsiToUtf8(std::string_view ansi);
// The strict form: false (and *out left alone) when the bytes are no CP949 text.
bool AnsiToUtf8(std::string_view ansi, std::string* out);

}  // namespace kelvara
