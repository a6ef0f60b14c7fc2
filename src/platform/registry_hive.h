// The machine's registry: keys with typed values in one SQLite database under the machine root,
// with the Windows semantics callers rely on. Safe for several processes and threads at once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

struct sqlite3;

namespace kelvara {

enum RegType : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

enum class RegRoot { LocalMachine, CurrentUser };

// "HKEY_LOCAL_MACHINE" / "HKEY_CURRENT_USER".
const char* RegRootName(RegRoot root);
// Splits "HKLM\A\B" or "HKEY_LOCAL_MACHINE\A\B" into root and subkey. False for an unknown root.
bool ParseRegPath(std::string_view path, RegRoot* root, std::string* subkey);

class RegistryHive {
 public:
  // Opens (creating when absent) the hive database at path. ERROR_REGISTRY_CORRUPT when the file
  // is not a hive, ERROR_CANTOPEN when it cannot be opened at all.
  static WinError Open(const std::filesystem::path& path, std::unique_ptr<RegistryHive>* out);
  // The hive of the current machine root, opened once per process and root.
  static WinError OpenMachine(std::shared_ptr<RegistryHive>* out);
  ~RegistryHive();
  RegistryHive(const RegistryHive&) = delete;
  RegistryHive& operator=(const RegistryHive&) = delete;

  // Key names are case-insensitive and keep the case they were created with. Subkeys are
  // backslash-separated; "" is the root itself.
  bool KeyExists(RegRoot root, std::string_view subkey);
  // Creates the key and every missing key above it; success when it already exists.
  WinError CreateKey(RegRoot root, std::string_view subkey);
  // Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some), with its values.
  WinError DeleteKey(RegRoot root, std::string_view subkey);
  // Subkey names by index in name order; ERROR_NO_MORE_ITEMS past the end.
  WinError EnumKey(RegRoot root, std::string_view subkey, uint32_t index, std::string* name);

  // The key must exist (ERROR_FILE_NOT_FOUND otherwise). The data is stored as given.
  WinError SetValue(RegRoot root, std::string_view subkey, std::string_view name, uint32_t type,
                    const void* data, size_t size);
  // ERROR_FILE_NOT_FOUND when the key or the value is absent.
  WinError QueryValue(RegRoot root, std::string_view subkey, std::string_view name, uint32_t* type,
                      std::vector<uint8_t>* data);
  WinError DeleteValue(RegRoot root, std::string_view subkey, std::string_view name);
  WinError EnumValue(RegRoot root, std::string_view subkey, uint32_t index, std::string* name,
                     uint32_t* type, std::vector<uint8_t>* data);

 private:
  explicit RegistryHive(sqlite3* db) : db_(db) {}
  WinError FindKey(RegRoot root, std::string_view subkey, int64_t* id);
  WinError CreateKeyLocked(RegRoot root, std::string_view subkey, int64_t* id);

  sqlite3* db_;
  std::mutex mutex_;
};

}  // namespace kelvara
