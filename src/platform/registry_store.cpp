/*
 * Reads, writes and deletes registry keys and values, opening the machine hive anew for each
 * operation and reporting failure when there is none. The DWORD shorthands run through ReadValue
 * and WriteValue on the program's own key, and WriteValue first has EnsureKeyPath build missing
 * parents. ReadCachedSettings sits on top, turns three stored values into usable ones and may
 * delete one of them on the way.
 */
#include "platform/registry_store.h"

#include <cstring>
#include <memory>
#include <string>

namespace kelvara {

namespace {
std::shared_ptr<RegistryHive> Hive() {
  std::shared_ptr<RegistryHive> hive;
  RegistryHive::OpenMachine(&hive);
  return hive;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return std::string(a) + "\\" + std::string(b);
}

// Goes depth first, as the key itself is deleted last. A child that could not be deleted keeps its
// place, so the index has to step over it or the loop would meet it again and again.
bool DeleteTreeUnder(RegistryHive& hive, RegRoot root, const std::string& key) {
  if (!hive.KeyExists(root, key)) return false;
  uint32_t index = 0;
  std::string child;
  while (hive.EnumKey(root, key, index, &child) == ERROR_SUCCESS) {
    // After a successful deletion the following subkeys have moved up: keep the index.
    if (!DeleteTreeUnder(hive, root, Join(key, child))) ++index;
  }
  return hive.DeleteKey(root, key) == ERROR_SUCCESS;
}
}  // namespace

bool RegistryStore::ReadValue(RegRoot root, std::string_view subkey, std::string_view name, void* buffer,
                              uint32_t size) {
  if (buffer && size) std::memset(buffer, 0, size);
  auto hive = Hive();
  if (!hive) return false;
  std::vector<uint8_t> data;
  if (hive->QueryValue(root, subkey, name, nullptr, &data) != ERROR_SUCCESS) return false;
  if (data.size() > size) return false;
  // A shorter value leaves the rest of the buffer zero: 2 stored bytes read into a DWORD leave its
  // last 2 bytes 0.
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return true;
}

uint32_t RegistryStore::WriteValue(RegRoot root, std::string_view subkey, std::string_view name, uint32_t type,
                                   const void* data, uint32_t size) {
  auto hive = Hive();
  if (!hive) return 1;
  if (!subkey.empty()) EnsureKeyPath(root, subkey);
  if (!hive->KeyExists(root, subkey) && hive->CreateKey(root, subkey) != ERROR_SUCCESS) return 1;
  return hive->SetValue(root, subkey, name, type, data, size);
}

bool RegistryStore::DeleteValue(RegRoot root, std::string_view subkey, std::string_view name) {
  auto hive = Hive();
  if (!hive || !hive->KeyExists(root, subkey)) return false;
  hive->DeleteValue(root, subkey, name);
  return true;
}

bool RegistryStore::EnsureKeyPath(RegRoot root, std::string_view subkey) {
  auto hive = Hive();
  if (!hive) return false;
  if (hive->KeyExists(root, subkey)) return true;
  // Climbs until a parent exists, then creates the missing keys on the way back: for A\B\C with
  // just A present, A\B comes first, then A\B\C. A missing key without a backslash ends the climb
  // with false.
  size_t slash = subkey.rfind('\\');
  if (slash == std::string_view::npos) return false;
  if (!EnsureKeyPath(root, subkey.substr(0, slash))) return false;
  return hive->CreateKey(root, subkey) == ERROR_SUCCESS;
}

bool RegistryStore::DeleteKeyTree(RegRoot root, std::string_view subkey) {
  auto hive = Hive();
  if (!hive) return false;
  return DeleteTreeUnder(*hive, root, std::string(subkey));
}

bool RegistryStore::ReadDword(std::string_view name, uint32_t* value) {
  return ReadValue(RegRoot::LocalMachine, kKelvaraKey, name, value, sizeof(*value));
}

uint32_t RegistryStore::WriteDword(std::string_view name, uint32_t value) {
  return WriteValue(RegRoot::LocalMachine, kKelvaraKey, name, REG_DWORD, &value, sizeof(value));
}

CachedSettings ReadCachedSettings(RegistryStore& store) {
  CachedSettings s;
  uint32_t raw = 0;
  int32_t minutes = store.ReadDword(setting::kAutoLogout, &raw) ? static_cast<int32_t>(raw) : 0;
  // Stored 0xFFFFFFFF reads as -1 and becomes 0; 12000 is cut to 9999.
  s.autoLogoutMinutes = minutes < 0 ? 0 : (minutes > setting::kMaxAutoLogoutMinutes ? setting::kMaxAutoLogoutMinutes : minutes);

  raw = 0;
  bool top = store.ReadDword(setting::kAlwaysTop, &raw) && static_cast<int32_t>(raw) > 0;
  s.alwaysTop = top ? 1 : 0;
  if (!top) store.DeleteSetting(setting::kAlwaysTop);

  if (store.ReadDword(setting::kLiteMode, &raw)) s.adminMode = 0;
  return s;
}

}  // namespace kelvara
