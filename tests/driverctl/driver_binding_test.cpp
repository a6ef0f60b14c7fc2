// DriverBinding: loading both builds from the working folder, the Start value, routing by
// cipher and what happens when a build is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "driver_test_support.h"
#include "platform/device_socket.h"
#include "platform/installation_settings.h"
#include "platform/registry_hive.h"

namespace kelvara {
namespace {

using namespace driver;

class DriverBindingTest : public testing::DriverFixture {
 protected:
  uint32_t StartValue(const char* service) {
    std::unique_ptr<RegistryHive> hive;
    EXPECT_EQ(RegistryHive::Open(Machine().RegistryFile(), &hive), ERROR_SUCCESS);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const std::string key = std::string(kServicesKey).append("\\").append(service);
    if (hive->QueryValue(RegRoot::LocalMachine, key, "Start", &type, &data) != ERROR_SUCCESS || data.size() != 4 ||
        type != REG_DWORD)
      return 0xFFFFFFFF;
    uint32_t v;
    std::memcpy(&v, data.data(), 4);
    return v;
  }
};

TEST_F(DriverBindingTest, BindingSetsStartTo3AndStartsBothDrivers) {
  DriverBinding binding;
  EXPECT_FALSE(binding.IsBound());
  ASSERT_TRUE(binding.EnsureBound());
  EXPECT_EQ(StartValue("NorvaultNI"), 3u);
  EXPECT_EQ(StartValue("Norvault"), 3u);
  MountTable table;
  EXPECT_EQ(binding.QueryMounts(&table), kResultNoDevice);  // no driver runs yet
  EXPECT_EQ(binding.StartServices(), 0);
  EXPECT_EQ(binding.QueryMounts(&table), 0);
  EXPECT_EQ(table.mask, 0u);
  EXPECT_EQ(binding.VersionNI(), 261u);
  EXPECT_EQ(binding.VersionOld(), 260u);
  EXPECT_EQ(binding.DismountAll(0xFFFFFFFF), 1);
  binding.Unload();
  EXPECT_FALSE(binding.IsBound());
}

// The program shares one binding among its threads (the remote server's connections ask for the
// mount table while the main window refreshes): they may race to bind it and query at once.
TEST_F(DriverBindingTest, OneBindingServesSeveralThreadsAtOnce) {
  {
    DriverBinding starter;
    ASSERT_TRUE(starter.EnsureBound());
    starter.StartServices();
  }
  DriverBinding shared;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        MountTable table;
        if (shared.QueryMounts(&table) != kResultOk || table.mask != 0) ++wrong;
        if (shared.VersionNI() != 261u || shared.VersionOld() != 260u) ++wrong;
        if (shared.QueryDriveCounter('E') >= 0) ++wrong;  // nothing is mounted on E:
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(shared.IsBound());
}

TEST_F(DriverBindingTest, CiphersOutside1To4AreRefusedWithoutAnyLibrary) {
  // No library in the working folder at all: a call that reached one would give 180.
  std::filesystem::remove_all(DriverBinding::LibraryFolder());
  DriverBinding binding;
  uint8_t key[32] = {};
  for (uint8_t cipher : {0, 5, 255}) {
    auto block = testing::RawKeyBlock(cipher, key);
    EXPECT_EQ(binding.MountVolume(0, 'E', block.data(), 0x1FFE00, 0x100000, 1, 512), kResultBadCipher) << int(cipher);
  }
  EXPECT_FALSE(binding.IsBound());
  auto block = testing::RawKeyBlock(1, key);
  EXPECT_EQ(binding.MountVolume(0, 'E', block.data(), 0x1FFE00, 0x100000, 1, 512), kResultNotBound);
}

TEST_F(DriverBindingTest, WithoutTheOldBuildEverythingButTwoOperationsGives180) {
  std::filesystem::remove(DriverBinding::LibraryFolder() / "Norvault.dll");
  DriverBinding binding;
  {
    // NorvaultNI's driver runs, so a wrongly routed call would succeed.
    testing::LoadedLibrary ni("NorvaultNI.dll");
    DriverOps ops{};
    ASSERT_TRUE(ni.Bind(&ops, installation::DriverAccessString()));
    ASSERT_EQ(ops.InstallService(), 1);
  }
  uint8_t key[32] = {};
  auto block = testing::RawKeyBlock(1, key);
  MountTable table;
  EXPECT_EQ(binding.MountVolume(0, 'E', block.data(), 0x1FFE00, 0x100000, 1, 512), kResultNotBound);
  EXPECT_EQ(binding.QueryMounts(&table), kResultNotBound);
  EXPECT_EQ(binding.DismountDrive('E'), kResultNotBound);
  EXPECT_EQ(binding.DismountAll(0xFFFFFFFF), kResultNotBound);
  EXPECT_EQ(binding.FormatVolume("\\\\.\\PHYSICALDRIVE0", 0, 512, block.data(), 1, 512), kResultNotBound);
  EXPECT_EQ(binding.VersionOld(), 0u);
  EXPECT_FALSE(binding.IsBound());
  // The two that need only NorvaultNI: its version and the per-drive counter.
  EXPECT_EQ(binding.VersionNI(), 261u);
  EXPECT_EQ(binding.QueryDriveCounter('E'), kCounterNotBound);  // NorvaultNI: not mounted; no old build
  // The build is bound again once the file is back.
  std::filesystem::copy_file(testing::BuildPath("src/driverctl/library/Norvault.dll"),
                             DriverBinding::LibraryFolder() / "Norvault.dll");
  EXPECT_TRUE(binding.EnsureBound());
}

TEST_F(DriverBindingTest, TheAccessStringIsOneSettingAndAForeignFileStaysUnbound) {
  std::unique_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::Open(Machine().RegistryFile(), &hive), ERROR_SUCCESS);
  ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, installation::kKey), ERROR_SUCCESS);
  // The library and the program read the same setting, so both change together: binding works.
  std::string replaced = "abcdefghijklmnopqrstuvwxyz";
  ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, installation::kKey, "DriverAccessString", REG_SZ, replaced.c_str(),
                           replaced.size() + 1),
            ERROR_SUCCESS);
  DriverBinding binding;
  EXPECT_TRUE(binding.EnsureBound());
  // A file that is not a driver-control library at all leaves the binding unbound.
  binding.Unload();
  std::filesystem::remove(DriverBinding::LibraryFolder() / "Norvault.dll");
  { std::ofstream(DriverBinding::LibraryFolder() / "Norvault.dll") << "not a library"; }
  EXPECT_FALSE(binding.EnsureBound());
  EXPECT_EQ(binding.StartServices(), 0);
  EXPECT_FALSE(DeviceAnswers(Machine(), "NorvaultNI"));  // nothing was started
}


// A NorvaultNI device that is there but not usable: the library answers the query with a result
// code (166 for another driver version, 151 when the version request fails), which is a number
// and no letter mask. The merged table must not show letters for it (0xA6 would read as B, C, F
// and H mounted), and the query fails with that code.
TEST_F(DriverBindingTest, AQueryAnsweredWithAResultCodeIsAFailureNotAMask) {
  {
    // The old build's driver runs and has nothing mounted.
    testing::LoadedLibrary old("Norvault.dll");
    DriverOps ops{};
    ASSERT_TRUE(old.Bind(&ops, installation::DriverAccessString()));
    ASSERT_EQ(ops.InstallService(), 1);
  }
  struct Case {
    const char* what;
    bool answerVersion;
    int32_t expected;
  } cases[] = {{"driver of another version", true, kResultWrongVersion},
               {"version request fails", false, kResultRequestFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<DeviceServer> server;
    ASSERT_EQ(DeviceServer::Listen(Machine(), "NorvaultNI", &server), ERROR_SUCCESS);
    std::thread serving([&] {
      server->Serve([&](uint32_t code, const std::vector<uint8_t>&, std::vector<uint8_t>* out, uint32_t* returned) {
        if (code != kRequestVersion || !c.answerVersion) return ERROR_INVALID_FUNCTION;
        uint32_t v = 260;
        std::memcpy(out->data(), &v, 4);
        *returned = 4;
        return ERROR_SUCCESS;
      });
    });
    DriverBinding binding;
    MountTable table;
    std::memset(&table, 0x5A, sizeof table);
    EXPECT_EQ(binding.QueryMounts(&table), c.expected);
    EXPECT_EQ(table.mask, 0u) << "a result code was taken for a letter mask";
    server->Stop();
    serving.join();
  }
}

}  // namespace
}  // namespace kelvara
