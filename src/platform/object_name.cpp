/*
 * Builds the file name byte by byte, without a length limit of its own.
 */
#include "platform/object_name.h"

#include <cstdio>

namespace kelvara {

std::string EscapeObjectName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // '%' is not kept: it becomes %25, so an escape cannot be confused with literal text.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        (c == '.' && !out.empty())) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace kelvara
