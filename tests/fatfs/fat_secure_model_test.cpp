// Our FAT on a logged-in secure volume, end to end: the real driver serves the letter from its
// decrypting backend, a random sequence of ordinary file calls on the letter's folder is compared
// with a model folder on tmpfs after every step, and after the logout the exported (decrypted)
// data area is read by fsck.fat and mtools. FAT16 is what a small volume is made with; FAT32 is
// put on by FORMAT.COM and served by the driver at the next login. The crash variant kills the
// driver in the middle of a write sequence.
#include <signal.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "fat_test_support.h"
#include "platform/mount_backends.h"
#include "platform/registry_hive.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"

namespace kelvara::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "pass word\n";

class FatSecureVolumeTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (auto why = DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!HaveTool("mdir") || ::access(SbinTool("fsck.fat").c_str(), X_OK) != 0)
      GTEST_SKIP() << "mtools and fsck.fat are needed";
    package_ = RootPath() / "package";
    ASSERT_TRUE(CopyDriverPackage(package_)) << "the drivers are not built";
    // Our FAT even where the kernel's vfat could take the letter.
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
    ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
    std::string fuse = "fuse";
    fuse.push_back('\0');
    ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, kMountPathSetting, REG_SZ, fuse.data(),
                             fuse.size()),
              ERROR_SUCCESS);
    hive.reset();
    ASSERT_EQ(RunKelvaractl({"driver", "start", "--from", package_.string()}).exitCode, 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      RunKelvaractl({"dismount", "--all"});
      RunKelvaractl({"driver", "stop"});
    }
    if (!model_.empty()) std::filesystem::remove_all(model_);
    MachineRootTest::TearDown();
  }

  // A secure volume of 39 MiB of data on a new disk, logged in as F: (FAT16 as made; FAT32 when
  // asked, formatted through FORMAT.COM and logged in again so that the driver serves it).
  void MakeAndLogIn(fatfs::FatType type) {
    disk_ = AddVirtualDisk(64ull << 20);
    ref_ = std::to_string(disk_) + ":1M";
    auto made = RunKelvaractl({"volume", "create-raw", "--disk", std::to_string(disk_), "--start", "1M", "--length",
                               "40M", "--password-stdin"},
                              kPassword);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    LogIn();
    if (type == fatfs::FatType::kFat32) {
      auto format = RunKelvaractl({"format", "F:", "--fs", "FAT32", "--label", "KELVARA-VOL", "--yes"});
      ASSERT_EQ(format.exitCode, 0) << format.out << format.err;
      LogOut();
      LogIn();
    }
    MountRecord record;
    ASSERT_TRUE(ReadMountRecord(Machine(), 'F', &record));
    EXPECT_EQ(record.driver, "kelvara-fat");
    EXPECT_EQ(record.driverPid, 0) << "served by the driver itself, not by a helper on its block file";
  }
  void LogIn() {
    auto mount = RunKelvaractl({"mount", ref_, "--letter", "F", "--password-stdin"}, kPassword);
    ASSERT_EQ(mount.exitCode, 0) << mount.err;
    ASSERT_TRUE(IsMountPoint(Folder()));
  }
  void LogOut() {
    auto dismount = RunKelvaractl({"dismount", "F:"});
    ASSERT_EQ(dismount.exitCode, 0) << dismount.err;
  }
  std::filesystem::path Folder() { return Machine().DriveMountPoint('F'); }
  // The decrypted data area of the logged-out volume, and the FAT type its boot sector says.
  std::filesystem::path Export(fatfs::FatType* type) {
    auto image = RootPath() / "export.img";
    auto exp = RunKelvaractl({"volume", "export", ref_, "--to", image.string(), "--password-stdin", "--yes"}, kPassword);
    EXPECT_EQ(exp.exitCode, 0) << exp.err;
    std::ifstream in(image, std::ios::binary);
    uint8_t boot[512] = {};
    in.read(reinterpret_cast<char*>(boot), sizeof boot);
    fatfs::FatGeometry g;
    std::string why;
    EXPECT_EQ(fatfs::DecodeBootSector(boot, sizeof boot, 512, std::filesystem::file_size(image), &g, &why),
              ERROR_SUCCESS)
        << why;
    *type = g.type;
    return image;
  }
  std::filesystem::path MakeModelFolder(const std::string& name) {
    model_ = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : RootPath();
    model_ /= "kelvara-secure-fat-model-" + std::to_string(getpid()) + "-" + name;
    std::filesystem::remove_all(model_);
    std::filesystem::create_directories(model_);
    return model_;
  }

  std::filesystem::path package_, model_;
  bool started_ = false;
  uint32_t disk_ = 0;
  std::string ref_;
};

struct SecureLayout {
  fatfs::FatType type;
  const char* name;
};
void PrintTo(const SecureLayout& layout, std::ostream* os) { *os << layout.name; }

class FatSecureModelTest : public FatSecureVolumeTest, public ::testing::WithParamInterface<SecureLayout> {};

TEST_P(FatSecureModelTest, FileCallsOnTheLetterMatchATmpfsModelAndTheOutsideReaders) {
  const SecureLayout layout = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeAndLogIn(layout.type));
  std::filesystem::path model = MakeModelFolder(layout.name);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(Folder().c_str(), &vfs), 0);
  EXPECT_GT(vfs.f_blocks * vfs.f_frsize, 30ull << 20) << "df shows the volume's real size";
  const uint32_t seed = 5150u + static_cast<uint32_t>(layout.type);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  ShellOps ops{rng, Folder(), model, static_cast<uint32_t>(vfs.f_bsize)};
  for (int step = 0; step < 120; ++step) {
    std::string mismatch = ops.Step();
    ASSERT_TRUE(mismatch.empty()) << "step " << step << ": " << mismatch;
    std::string diff = CompareTrees(ReadTree(model), ReadTree(Folder()), true);
    ASSERT_TRUE(diff.empty()) << "step " << step << ":\n" << diff;
  }
  Model expected = ReadTree(model);
  LogOut();

  fatfs::FatType type;
  std::filesystem::path image = Export(&type);
  EXPECT_EQ(fatfs::FatTypeName(type), std::string(fatfs::FatTypeName(layout.type)));
  std::string report;
  EXPECT_EQ(FsckImage(image, &report), 0) << report;
  std::string error;
  Model outside = ReadWithMtools(image, RootPath() / "mcopy", &error);
  EXPECT_TRUE(error.empty()) << error;
  std::string diff = CompareTrees(expected, outside, true);
  EXPECT_TRUE(diff.empty()) << diff;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatSecureModelTest,
                         ::testing::Values(SecureLayout{fatfs::FatType::kFat16, "Fat16"},
                                           SecureLayout{fatfs::FatType::kFat32, "Fat32"}),
                         [](const auto& param) { return std::string(param.param.name); });

// kill -9 of the driver while files are being written on its letter: after the cleanup the next
// request does, fsck.fat finds at most what a crash leaves (clusters nobody owns, the dirty bit,
// the free count) on the exported data area, and every file fsynced before the kill reads back.
TEST_F(FatSecureVolumeTest, KillingTheDriverWhileWritingLosesAtMostClusters) {
  ASSERT_NO_FATAL_FAILURE(MakeAndLogIn(fatfs::FatType::kFat32));
  ServiceStatus status;
  ASSERT_EQ(ServiceManager(Machine()).QueryStatus("NorvaultNI", &status), ERROR_SUCCESS);
  ASSERT_GT(status.pid, 0);
  const uint32_t seed = 77;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::string pieces = RandomBytes(rng, 1 << 20);
  std::map<std::string, std::string> synced;
  std::atomic<bool> stop{false};
  std::thread writer([&, folder = Folder(), lengthRng = std::mt19937(seed + 1)]() mutable {
    for (int i = 0; i < 2000 && !stop; ++i) {
      std::string name = "file" + std::to_string(i) + (i % 3 == 0 ? " 긴 이름의 파일.bin" : ".bin");
      size_t length = 1 + lengthRng() % 60000, from = lengthRng() % (pieces.size() - length);
      std::string data = pieces.substr(from, length);
      int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) return;
      bool ok = true;
      // In pieces, so that the kill also lands between the writes of one file.
      for (size_t at = 0; ok && at < data.size(); at += 16384)
        ok = ::pwrite(fd, data.data() + at, std::min<size_t>(16384, data.size() - at), static_cast<off_t>(at)) > 0;
      ok = ok && ::fsync(fd) == 0;
      ok = ::close(fd) == 0 && ok;
      if (!ok) return;
      synced[name] = data;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 200));
  ASSERT_EQ(::kill(status.pid, SIGKILL), 0);
  for (int i = 0; i < 200 && ::kill(status.pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  writer.join();
  ASSERT_FALSE(synced.empty()) << "the writer never finished a file";
  // The next request finds the driver dead and takes down what it served.
  RunKelvaractl({"letters"});
  for (int i = 0; i < 100 && IsMountPoint(Folder()); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(IsMountPoint(Folder()));

  fatfs::FatType type;
  std::filesystem::path image = Export(&type);
  std::string report;
  FsckImage(image, &report);
  EXPECT_EQ(FindingsBeyondACrash(report), "") << report;
  PrepareMtools();
  for (const auto& [name, data] : synced) {
    ProcessResult r = RunProcess({"mtype", "-i", image.string(), "::/" + name});
    EXPECT_TRUE(r.out == data) << name << ": " << r.out.size() << " of " << data.size() << " bytes";
  }
  std::cout << synced.size() << " files were fsynced before the kill\n";
}

}  // namespace
}  // namespace kelvara::testing
