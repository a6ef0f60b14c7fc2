// Reading a small file whole: state records, sidecars, tool output, /proc and /sys entries.
#pragma once
#include <filesystem>
#include <string>

namespace kelvara {

// The whole content of path; false when it cannot be opened or a read fails. Files of /proc and
// /sys fail their reads when the process or device goes away meanwhile (ESRCH, ENODEV): that is a
// false here, never an exception.
bool ReadSmallFile(const std::filesystem::path& path, std::string* text);

}  // namespace kelvara
