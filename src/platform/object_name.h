// Names of kernel objects (mutexes, windows found by caption) as file names in the machine root's
// run folder: one escaping so that every name maps to exactly one file name and back.
#pragma once
#include <string>
#include <string_view>

namespace kelvara {

// Letters, digits, '-', '_' and '.' (not as the first character) stay; every other byte, the
// namespace's backslash and spaces included, becomes %XX.
std::string EscapeObjectName(std::string_view name);

}  // namespace kelvara
