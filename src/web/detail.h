// Helpers shared by the web module's own files; not part of its interface.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace kelvara::web::detail {

// GET of a small resource (status 200, at most maxBytes bytes) into memory.
bool FetchSmall(const std::string& url, size_t maxBytes, std::vector<uint8_t>* data);

}  // namespace kelvara::web::detail
