/*
 * Exercises the registry at two levels: RegistryStore, which mostly answers with plain success or
 * failure, and RegistryHive, which reports Windows error codes. Both work on the one hive file of
 * the test's machine root, so a value written through either can be checked through the other. The
 * cached settings and the installation settings are read from that same file. The closing tests
 * let two processes write at once and put garbage in place of the hive.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "machine_root_fixture.h"
#include "platform/installation_settings.h"
#include "platform/registry_hive.h"
#include "platform/registry_store.h"

namespace kelvara {
namespace {

using testing::MachineRootTest;
constexpr auto HKLM = RegRoot::LocalMachine;

class RegistryTest : public MachineRootTest {
 protected:
  // Belongs to the fixture object, which gtest builds anew for each test, so no store carries over
  // from one test to the next.
  RegistryStore store;
  uint32_t Dword(uint32_t v) { return v; }
};

TEST_F(RegistryTest, ReadZeroFillsAndRefusesValuesLargerThanTheBuffer) {
  // The length 16 counts the characters without a NUL, so the stored string has no terminator.
  ASSERT_EQ(store.WriteValue(HKLM, kKelvaraKey, "AppPath", REG_SZ, "/opt/Kelvara.exe", 16), 0u);
  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_FALSE(store.ReadValue(HKLM, kKelvaraKey, "AppPath", small, sizeof small));
  // A refused read still clears the buffer: the x bytes put there beforehand are gone.
  EXPECT_EQ(std::string(small, sizeof small), std::string(8, '\0'));

  char exact[16];
  // A value that exactly fills the buffer is accepted, which leaves no room for a terminating
  // zero. Callers that want a C string need a larger buffer.
  EXPECT_TRUE(store.ReadValue(HKLM, kKelvaraKey, "AppPath", exact, sizeof exact));
  EXPECT_EQ(std::string(exact, 16), "/opt/Kelvara.exe");

  char big[32];
  std::memset(big, 'x', sizeof big);
  EXPECT_TRUE(store.ReadValue(HKLM, kKelvaraKey, "AppPath", big, sizeof big));
  EXPECT_EQ(big[16], '\0') << "the rest of the buffer is zero";

  EXPECT_FALSE(store.ReadValue(HKLM, kKelvaraKey, "Missing", big, sizeof big));
  EXPECT_FALSE(store.ReadValue(HKLM, "SOFTWARE\\Nowhere", "AppPath", big, sizeof big));
}

TEST_F(RegistryTest, DwordReadTakesFirstFourBytesOfAnyType) {
  ASSERT_EQ(store.WriteValue(HKLM, kKelvaraKey, "LiteMode", REG_SZ, "1234", 4), 0u);
  uint32_t v = 0;
  ASSERT_TRUE(store.ReadDword("LiteMode", &v));
  // The characters 1234 are the bytes 31 32 33 34, and read as a little-endian number they give
  // 0x34333231.
  EXPECT_EQ(v, 0x34333231u);
  // A string of 5 bytes does not fit a DWORD read.
  ASSERT_EQ(store.WriteValue(HKLM, kKelvaraKey, "LiteMode", REG_SZ, "12345", 5), 0u);
  EXPECT_FALSE(store.ReadDword("LiteMode", &v));
}

TEST_F(RegistryTest, WriteCreatesTheKeyPathAndNamesAreCaseInsensitive) {
  EXPECT_EQ(store.WriteValue(HKLM, "SOFTWARE\\A\\B\\C", "X", REG_DWORD, "\x05\0\0\0", 4), 0u);
  uint32_t v = 0;
  EXPECT_TRUE(store.ReadValue(HKLM, "software\\a\\b\\c", "x", &v, 4));
  EXPECT_EQ(v, 5u);
  EXPECT_TRUE(store.EnsureKeyPath(HKLM, "SOFTWARE\\A\\D\\E"));
  EXPECT_FALSE(store.EnsureKeyPath(HKLM, "TopLevelWithoutParent"))
      << "a key path without a backslash cannot be created by the recursion";
}

TEST_F(RegistryTest, DeleteValueReportsWhetherTheKeyOpened) {
  // This write also creates the key, so the second delete below meets a key without the value.
  store.WriteDword("AlwaysTop", 1);
  EXPECT_TRUE(store.DeleteSetting("AlwaysTop"));
  EXPECT_TRUE(store.DeleteSetting("AlwaysTop")) << "absent value, key present";
  EXPECT_FALSE(store.DeleteValue(HKLM, "SOFTWARE\\Nowhere", "AlwaysTop"));
}

TEST_F(RegistryTest, DeleteKeyTreeRemovesNestedSubkeysWhileIndexesShift) {
  // Subkeys that cannot be deleted do not exist in the hive, so build a wide and deep tree.
  for (const char* k : {"a\\x\\1", "a\\x\\2", "a\\y", "b", "c\\d\\e\\f", "C2", "c3"})
    store.WriteValue(HKLM, std::string(kKelvaraKey).append("\\").append(k), "v", REG_DWORD, "\1\0\0\0", 4);
  // Removing a subkey moves its later siblings down one index. A walk that deleted index 0 and
  // went on to index 1 would pass over the subkey that had just slid into place 0.
  EXPECT_TRUE(store.DeleteKeyTree(HKLM, kMakerKey));
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  EXPECT_FALSE(hive->KeyExists(HKLM, kMakerKey));
  // The delete must end at the named key and leave its parent alone.
  EXPECT_TRUE(hive->KeyExists(HKLM, "SOFTWARE"));
  EXPECT_FALSE(store.DeleteKeyTree(HKLM, kMakerKey)) << "nothing left to delete";
}

TEST_F(RegistryTest, HiveKeepsTypesAndRefusesDeletingAKeyWithSubkeys) {
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  ASSERT_EQ(hive->CreateKey(HKLM, "SOFTWARE\\T\\U"), ERROR_SUCCESS);
  EXPECT_EQ(hive->DeleteKey(HKLM, "SOFTWARE\\T"), ERROR_ACCESS_DENIED);
  // At hive level a value cannot be set under a missing key, whereas the store's WriteValue
  // creates the path first.
  EXPECT_EQ(hive->SetValue(HKLM, "SOFTWARE\\Missing", "v", REG_SZ, "a", 1), ERROR_FILE_NOT_FOUND);
  // Two strings and the empty one that ends the list. The zeros inside are data, so the length has
  // to be passed along.
  const uint8_t multi[] = {'a', 0, 'b', 0, 0};
  ASSERT_EQ(hive->SetValue(HKLM, "SOFTWARE\\T", "M", REG_MULTI_SZ, multi, sizeof multi), ERROR_SUCCESS);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(hive->QueryValue(HKLM, "SOFTWARE\\T", "m", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(data, std::vector<uint8_t>(multi, multi + sizeof multi));
  std::string name;
  EXPECT_EQ(hive->EnumKey(HKLM, "SOFTWARE\\T", 0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "U");
  EXPECT_EQ(hive->EnumKey(HKLM, "SOFTWARE\\T", 1, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(hive->DeleteValue(HKLM, "SOFTWARE\\T", "nope"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, CachedSettingsFollowTheStoredValues) {
  struct Case {
    // Held in 64 bits so that the marker for an absent value lies outside the range of a stored
    // DWORD.
    int64_t autoLogout;  // < 0x100000000: stored; -1000000 = absent
    int expectedMinutes;
  };
  // 20000 is capped at 9999. The cast turns -5 into 4294967291, which the settings read as
  // negative and report as 0.
  const Case cases[] = {{20000, 9999}, {static_cast<uint32_t>(-5), 0}, {15, 15}, {-1000000, 0}, {9999, 9999}};
  for (const auto& c : cases) {
    // Clears what the previous case stored; otherwise the absent case would see the 15 written
    // before it.
    store.DeleteSetting("AutoLogout");
    if (c.autoLogout != -1000000) store.WriteDword("AutoLogout", static_cast<uint32_t>(c.autoLogout));
    EXPECT_EQ(ReadCachedSettings(store).autoLogoutMinutes, c.expectedMinutes) << c.autoLogout;
  }

  store.WriteDword("AlwaysTop", 0);
  // Reading the settings also writes: it deletes an AlwaysTop of 0, as the next read shows.
  EXPECT_EQ(ReadCachedSettings(store).alwaysTop, 0);
  uint32_t v;
  EXPECT_FALSE(store.ReadDword("AlwaysTop", &v)) << "an AlwaysTop of 0 is removed";
  store.WriteDword("AlwaysTop", static_cast<uint32_t>(-1));
  EXPECT_EQ(ReadCachedSettings(store).alwaysTop, 0) << "negative counts as off";
  store.WriteDword("AlwaysTop", 1);
  EXPECT_EQ(ReadCachedSettings(store).alwaysTop, 1);
  EXPECT_TRUE(store.ReadDword("AlwaysTop", &v));

  // LiteMode has not been written yet, and its absence gives admin mode.
  EXPECT_EQ(ReadCachedSettings(store).adminMode, 1);
  store.WriteDword("LiteMode", 0);
  EXPECT_EQ(ReadCachedSettings(store).adminMode, 0) << "presence alone selects normal mode";
}

TEST_F(RegistryTest, InstallationSettingsOverrideDefaultsOnlyWithValidValues) {
  EXPECT_EQ(installation::HeaderKeyTable(), installation::defaults::kHeaderKeyTable);
  EXPECT_EQ(installation::DriverAccessString().size(), 26u);
  std::array<uint8_t, 16> iv{};
  iv.fill(0xAB);
  store.WriteValue(HKLM, installation::kKey, "SectorIvBase", REG_BINARY, iv.data(), 16);
  EXPECT_EQ(installation::SectorIvBase(), iv);
  store.WriteValue(HKLM, installation::kKey, "KeyCheckPattern", REG_BINARY, iv.data(), 7);
  EXPECT_EQ(installation::KeyCheckPattern(), installation::defaults::kKeyCheckPattern) << "wrong size ignored";
  // The 9 bytes include the terminating NUL, which the returned id no longer has.
  store.WriteValue(HKLM, installation::kKey, "ClientId", REG_SZ, "12345678", 9);
  EXPECT_EQ(installation::ClientId(), "12345678");
  // The letters make this id invalid. The getter falls back to the default, not to the valid id
  // stored before, and it sees the change within the same process.
  store.WriteValue(HKLM, installation::kKey, "ClientId", REG_SZ, "1234abcd", 8);
  EXPECT_EQ(installation::ClientId(), installation::defaults::kClientId);
  // 300 does not fit one part of an IPv4 address, which ends at 255.
  store.WriteValue(HKLM, installation::kKey, "WebProbeAddress", REG_SZ, "300.1.1.1", 9);
  EXPECT_EQ(installation::WebProbeAddress(), installation::defaults::kWebProbeAddress);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kValues = 150;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // A child opens its own connection to the same hive file.
      std::unique_ptr<RegistryHive> hive;
      // The exit codes 3, 4 and 5 tell the parent's check whether opening, creating a key or
      // setting a value failed.
      if (RegistryHive::Open(Machine().RegistryFile(), &hive) != ERROR_SUCCESS) _exit(3);
      for (int i = 0; i < kValues; ++i) {
        // Both children use the same seven keys, so they keep meeting each other, and CreateKey
        // must also succeed for a key that is already there.
        std::string key = "SOFTWARE\\Shared\\K" + std::to_string(i % 7);
        if (hive->CreateKey(HKLM, key) != ERROR_SUCCESS) _exit(4);
        // Names and numbers differ between the children: for i = 8, child 1 stores 1008 as p1_8
        // under K1, and child 0 stores 8 as p0_8 there.
        uint32_t v = c * 1000 + i;
        if (hive->SetValue(HKLM, key, "p" + std::to_string(c) + "_" + std::to_string(i), REG_DWORD, &v, 4))
          _exit(5);
      }
      _exit(0);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kValues; ++i) {
      uint32_t v = 0;
      ASSERT_TRUE(store.ReadValue(HKLM, "SOFTWARE\\Shared\\K" + std::to_string(i % 7),
                                  "p" + std::to_string(c) + "_" + std::to_string(i), &v, 4));
      EXPECT_EQ(v, static_cast<uint32_t>(c * 1000 + i));
    }
}

TEST_F(RegistryTest, CorruptHiveIsReportedNotOverwritten) {
  std::ofstream(Machine().RegistryFile(), std::ios::binary) << std::string(4096, 'Z');
  std::unique_ptr<RegistryHive> hive;
  EXPECT_EQ(RegistryHive::Open(Machine().RegistryFile(), &hive), ERROR_REGISTRY_CORRUPT);
  uint32_t v;
  EXPECT_FALSE(store.ReadDword("AutoLogout", &v));
  EXPECT_EQ(store.WriteDword("AutoLogout", 3), 1u);
  // The file must stay the same byte for byte. Starting a fresh hive over it would make the write
  // succeed but lose whatever could still be recovered.
  EXPECT_EQ(testing::ReadTextFile(Machine().RegistryFile()), std::string(4096, 'Z'));
}

}  // namespace
}  // namespace kelvara
