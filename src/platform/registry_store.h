// The settings store: the registry operations every part of the program uses, with their exact
// results, and the settings that the application object caches at construction.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/registry_hive.h"

namespace kelvara {

// The program's own settings key under HKEY_LOCAL_MACHINE.
inline constexpr const char* kKelvaraKey = "SOFTWARE\\NORVEX\\KELVARA";
inline constexpr const char* kMakerKey = "SOFTWARE\\NORVEX";

// Value names under the program's key, and the defaults their readers use when they are absent.
namespace setting {
inline constexpr const char* kAppPath = "AppPath";
inline constexpr const char* kAlwaysTop = "AlwaysTop";
inline constexpr const char* kAutoLogout = "AutoLogout";
inline constexpr const char* kLiteMode = "LiteMode";
inline constexpr const char* kListenPort = "ListenPort";
inline constexpr const char* kListenPass = "ListenPass";
inline constexpr const char* kListenPassRead = "ListenPassRead";
inline constexpr const char* kListenAutoStart = "ListenAutoStart";
inline constexpr const char* kServerIP = "ServerIP";
inline constexpr const char* kServerPort = "ServerPort";
inline constexpr const char* kFixedDisk = "FixedDisk";
inline constexpr const char* kReadOnly = "ReadOnly";
inline constexpr const char* kTray = "Tray";
inline constexpr const char* kDefaultLetter = "DefaultLetter";
inline constexpr uint32_t kDefaultListenPort = 20000;
inline constexpr int kMaxAutoLogoutMinutes = 9999;
}  // namespace setting

// No state of its own: every operation opens the machine's hive and the key it works on.
class RegistryStore {
 public:
  // True when the value was read. The buffer is zero-filled first; a stored value larger than the
  // buffer fails the read. The stored type is not checked (a DWORD read gets the first 4 bytes).
  bool ReadValue(RegRoot root, std::string_view subkey, std::string_view name, void* buffer, uint32_t size);
  // 0 on success; the error code when setting the value failed; 1 when the key could neither be
  // opened nor created.
  uint32_t WriteValue(RegRoot root, std::string_view subkey, std::string_view name, uint32_t type,
                      const void* data, uint32_t size);
  // True when the key could be opened, whether or not the value existed.
  bool DeleteValue(RegRoot root, std::string_view subkey, std::string_view name);
  // True when the key exists afterwards.
  bool EnsureKeyPath(RegRoot root, std::string_view subkey);
  // True when the key itself was deleted, with everything below it.
  bool DeleteKeyTree(RegRoot root, std::string_view subkey);

  // Shorthands on the program's key.
  bool ReadDword(std::string_view name, uint32_t* value);
  uint32_t WriteDword(std::string_view name, uint32_t value);
  bool DeleteSetting(std::string_view name) { return DeleteValue(RegRoot::LocalMachine, kKelvaraKey, name); }
};

// The three settings the application object caches at construction.
struct CachedSettings {
  int autoLogoutMinutes = 0;  // 0 = off, 0..9999
  uint8_t alwaysTop = 0;
  int adminMode = 1;  // 1 = admin mode, 0 = normal mode
};

// Reads AutoLogout (clamped), AlwaysTop (deleted when not greater than 0) and LiteMode (presence).
CachedSettings ReadCachedSettings(RegistryStore& store);

}  // namespace kelvara
