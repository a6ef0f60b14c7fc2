/*
 * Answers questions about the emulated Windows: its version, parsed from a string in the machine
 * hive, its bitness, taken from this build's pointer size, and its fixed system folder.
 */
#include "platform/system_info.h"

#include <cstdlib>
#include <memory>

#include "platform/registry_hive.h"

namespace kelvara {

bool ParseWindowsVersion(const std::string& text, WindowsVersion* out) {
  size_t dot = text.find('.');
  // Needs one to three digits on each side of the dot, so the numbers cannot overflow: "6.1" gives
  // 6 and 1, while "10." fails. "6.1.7" passes here but fails below on its second dot.
  if (dot == std::string::npos || dot == 0 || dot + 1 >= text.size() || dot > 3 || text.size() - dot - 1 > 3)
    return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
  out->major = static_cast<uint32_t>(std::strtoul(text.substr(0, dot).c_str(), nullptr, 10));
  out->minor = static_cast<uint32_t>(std::strtoul(text.substr(dot + 1).c_str(), nullptr, 10));
  return true;
}

WindowsVersion GetWindowsVersion() {
  // The default version is the answer whenever the hive, the value, its type or its text is
  // unusable.
  WindowsVersion version;
  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive) != ERROR_SUCCESS) return version;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive->QueryValue(RegRoot::LocalMachine, kPlatformSettingsKey, "WindowsVersion", &type, &data) != ERROR_SUCCESS)
    return version;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return version;
  std::string text(data.begin(), data.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  WindowsVersion parsed;
  if (ParseWindowsVersion(text, &parsed)) version = parsed;
  return version;
}

bool Is64BitWindows() { return sizeof(void*) == 8; }

std::string SystemDirectoryPath() { return "C:\\Windows\\System32"; }

}  // namespace kelvara
