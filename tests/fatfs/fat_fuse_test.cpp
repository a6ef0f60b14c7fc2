// The FAT file system mounted through FUSE: random sequences of shell operations applied to the
// mount and to a model folder on tmpfs, compared after every step, then fsck.fat and mtools after
// the unmount; the figures of statfs; the FAT attributes through the kernel FAT's attribute calls;
// a server killed in the middle of writing.
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "fat_test_support.h"
#include "fatfs/fat_fuse.h"
#include "fatfs/fat_names.h"
#include "platform/fuse_block_file.h"
#include "platform/mount_backends.h"

namespace kelvara::testing {
namespace {

std::string WhyNoMount() {
  if (geteuid() != 0) return "needs root for FUSE mounts";
  std::string why;
  if (!FuseAvailable(&why)) return why;
  return {};
}

class FatFuseTest : public MachineRootTest {
 protected:
  void MakeVolume(const FatImageSpec& spec) {
    disk_ = AddVirtualDisk(spec.sizeBytes, spec.sectorSize);
    image_ = RootPath() / "disks" / ("disk" + std::to_string(disk_) + ".img");
    size_ = spec.sizeBytes;
    std::string out;
    ASSERT_TRUE(FormatImage(image_, spec, &out)) << out;
    mount_ = RootPath() / "mnt";
    std::filesystem::create_directories(mount_);
  }
  void Mount() {
    ASSERT_EQ(DriveWindowBackend::Open(disk_, 0, size_, false, &backend_), ERROR_SUCCESS);
    std::string why;
    ASSERT_EQ(fatfs::FatFuseServer::Mount(mount_, backend_.get(), false, RootPath() / "serving.lock", &server_, &why),
              ERROR_SUCCESS)
        << why;
    server_->ServeInBackground();
  }
  void Unmount() {
    if (server_) {
      EXPECT_EQ(server_->Unmount(), ERROR_SUCCESS);
    }
    server_.reset();
    backend_.reset();
  }
  void TearDown() override {
    if (server_) {
      UnmountFolder(mount_, true);
      server_.reset();
    }
    MachineRootTest::TearDown();
  }

  uint32_t disk_ = 0;
  std::filesystem::path image_, mount_;
  uint64_t size_ = 0;
  std::unique_ptr<SectorBackend> backend_;
  std::unique_ptr<fatfs::FatFuseServer> server_;
};

class FatFuseModelTest : public FatFuseTest, public ::testing::WithParamInterface<FatImageSpec> {};

TEST_P(FatFuseModelTest, ShellOperationsMatchATmpfsModel) {
  if (std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
  const FatImageSpec spec = GetParam();
  MakeVolume(spec);
  Mount();
  std::filesystem::path model = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : RootPath();
  model /= "kelvara-fat-model-" + std::to_string(getpid()) + "-" + spec.name;
  std::filesystem::remove_all(model);
  std::filesystem::create_directories(model);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &vfs), 0);
  const uint32_t seed = 4242u + spec.sectorSize + static_cast<uint32_t>(spec.type);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  ShellOps ops{rng, mount_, model, static_cast<uint32_t>(vfs.f_bsize)};
  for (int step = 0; step < 120; ++step) {
    std::string mismatch = ops.Step();
    ASSERT_TRUE(mismatch.empty()) << "step " << step << ": " << mismatch;
    std::string diff = CompareTrees(ReadTree(model), ReadTree(mount_), true);
    ASSERT_TRUE(diff.empty()) << "step " << step << ":\n" << diff;
  }
  // Names Windows refuses are refused; names that differ only in case are one name.
  EXPECT_EQ(::mkdir((mount_ / "a:b").c_str(), 0755), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::mkdir((mount_ / "trailing.").c_str(), 0755), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(::mkdir((mount_ / "CaseName").c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((mount_ / "casename").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(::rmdir((mount_ / "CASENAME").c_str()), 0);
  Model expected = ReadTree(model);
  Unmount();
  std::filesystem::remove_all(model);

  std::string report;
  EXPECT_EQ(FsckImage(image_, &report), 0) << report;
  std::string error;
  Model outside = ReadWithMtools(image_, RootPath() / "mcopy", &error);
  EXPECT_TRUE(error.empty()) << error;
  std::string diff = CompareTrees(expected, outside, true);
  EXPECT_TRUE(diff.empty()) << diff;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatFuseModelTest, ::testing::ValuesIn(FatImageSpecs()),
                         [](const auto& param) { return std::string(param.param.name); });

// df shows the volume's real size and free space.
TEST_F(FatFuseTest, StatfsHasRealFigures) {
  if (std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
  MakeVolume(FatImageSpecs()[4]);
  Mount();
  struct statvfs before {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &before), 0);
  EXPECT_GT(before.f_blocks * before.f_frsize, 40ull << 20);
  EXPECT_LE(before.f_blocks * before.f_frsize, 48ull << 20);
  {
    std::ofstream out(mount_ / "one-mebibyte");
    out << std::string(1 << 20, 'm');
  }
  struct statvfs after {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &after), 0);
  EXPECT_EQ((before.f_bfree - after.f_bfree) * after.f_frsize, 1ull << 20);
  Unmount();
}

// A reader of a large file gets requests of the largest size, read ahead by the volume: the
// mount's read-ahead is raised from the kernel's default once the server answered INIT (which
// lowers it again) and before the first file's open is answered (a file takes it at its open).
TEST_F(FatFuseTest, TheKernelReadsFarAheadOnceTheFirstFileOpens) {
  if (std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
  MakeVolume(FatImageSpecs()[4]);
  Mount();
  struct stat root {};
  ASSERT_EQ(::stat(mount_.c_str(), &root), 0);  // INIT has been answered
  auto readAhead = [&] {
    std::string text;
    std::ifstream(std::filesystem::path("/sys/class/bdi") /
                  (std::to_string(major(root.st_dev)) + ":" + std::to_string(minor(root.st_dev))) / "read_ahead_kb") >>
        text;
    return text;
  };
  EXPECT_NE(readAhead(), "4096");
  { std::ofstream(mount_ / "file") << "x"; }
  EXPECT_EQ(readAhead(), "4096");
  Unmount();
}

// The attributes of one entry as mattrib (mtools) lists them: the letters of A, S, H, R set.
std::string MattribFlags(const std::filesystem::path& image, const std::string& path) {
  PrepareMtools();
  ProcessResult r = RunProcess({"mattrib", "-i", image.string(), "::/" + path});
  std::string flags = r.out.substr(0, r.out.find("::/"));
  flags.erase(std::remove(flags.begin(), flags.end(), ' '), flags.end());
  return flags;
}

uint32_t GetAttributes(int fd) {
  uint32_t attrs = 0xFFFFFFFF;
  EXPECT_EQ(::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attrs), 0) << std::strerror(errno);
  return attrs;
}

// Hidden, system and archive have no POSIX mode: they are read and set with the attribute calls
// of the kernel's FAT (what fatattr uses), read-only also as the mode's write bits. Another
// reader sees what was set, and what it set is seen after the next mount.
TEST_F(FatFuseTest, AttributesThroughTheKernelFatAttributeCalls) {
  if (std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
  if (!HaveTool("mattrib")) GTEST_SKIP() << "mtools is needed";
  MakeVolume(FatImageSpecs()[2]);
  Mount();
  for (const char* name : {"secret.txt", "plain.txt"}) {
    std::ofstream out(mount_ / name);
    out << name;
    ASSERT_TRUE(out.good()) << name;
  }
  ASSERT_EQ(::mkdir((mount_ / "Folder").c_str(), 0755), 0);
  {
    int fd = ::open((mount_ / "secret.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(GetAttributes(fd), uint32_t{ATTR_ARCH});
    uint32_t wanted = ATTR_HIDDEN | ATTR_SYS | ATTR_ARCH | ATTR_DIR | ATTR_VOLUME;  // the last two cannot change
    ASSERT_EQ(::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &wanted), 0) << std::strerror(errno);
    EXPECT_EQ(GetAttributes(fd), uint32_t{ATTR_HIDDEN | ATTR_SYS | ATTR_ARCH});
    wanted = ATTR_HIDDEN | ATTR_SYS | ATTR_RO;
    ASSERT_EQ(::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &wanted), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only is the mode at once";
    ::close(fd);
  }
  ASSERT_EQ(::chmod((mount_ / "plain.txt").c_str(), 0444), 0);
  {
    int fd = ::open((mount_ / "plain.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(GetAttributes(fd), uint32_t{ATTR_RO | ATTR_ARCH}) << "chmod a-w is the read-only attribute";
    ::close(fd);
    ASSERT_EQ(::chmod((mount_ / "plain.txt").c_str(), 0644), 0);
  }
  {
    int dir = ::open((mount_ / "Folder").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(GetAttributes(dir), uint32_t{ATTR_DIR});
    uint32_t hidden = ATTR_HIDDEN;  // the folder bit stays, though not given
    ASSERT_EQ(::ioctl(dir, FAT_IOCTL_SET_ATTRIBUTES, &hidden), 0) << std::strerror(errno);
    EXPECT_EQ(GetAttributes(dir), uint32_t{ATTR_DIR | ATTR_HIDDEN});
    ::close(dir);
    int root = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    EXPECT_EQ(GetAttributes(root), uint32_t{ATTR_DIR});
    EXPECT_EQ(::ioctl(root, FAT_IOCTL_SET_ATTRIBUTES, &hidden), -1) << "the root has no attributes";
    EXPECT_EQ(errno, EINVAL);
    ::close(root);
  }
  Unmount();
  EXPECT_EQ(MattribFlags(image_, "secret.txt"), "SHR");
  EXPECT_EQ(MattribFlags(image_, "plain.txt"), "A");
  EXPECT_EQ(MattribFlags(image_, "Folder"), "H");
  std::string report;
  EXPECT_EQ(FsckImage(image_, &report), 0) << report;

  // Set by another reader, seen here.
  ASSERT_EQ(RunProcess({"mattrib", "-i", image_.string(), "+s", "-a", "::/plain.txt"}).exitCode, 0);
  Mount();
  int fd = ::open((mount_ / "plain.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(GetAttributes(fd), uint32_t{ATTR_SYS});
  ::close(fd);
  Unmount();
}

// kill -9 of the server in the middle of a write sequence: fsck.fat finds at most clusters that
// nobody owns, and every file written completely before is intact.
TEST_F(FatFuseTest, KilledInTheMiddleOfWritingLosesAtMostClusters) {
  if (std::string why = WhyNoMount(); !why.empty()) GTEST_SKIP() << why;
  MakeVolume(FatImageSpecs()[4]);
  std::filesystem::path tool = BuildPath("src/platform/tools/kelvara-fatfs");
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  const uint32_t seed = 99;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> args{tool.string(), "--disk", std::to_string(disk_), "--offset", "0", "--length",
                                  std::to_string(size_), "--folder", mount_.string(), "--lock",
                                  (RootPath() / "lock").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  for (int i = 0; i < 200 && !IsMountPoint(mount_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(IsMountPoint(mount_));
  std::map<std::string, std::string> complete;
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      std::string name = "file" + std::to_string(i);
      std::string data = RandomBytes(rng, 1 + rng() % 20000);
      int fd = ::open((mount_ / name).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) return;
      bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
      ok = ::close(fd) == 0 && ok;
      if (!ok) return;
      complete[name] = data;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 100));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  writer.join();
  UnmountFolder(mount_, true);
  ASSERT_FALSE(complete.empty()) << "the writer never finished a file";

  std::string report;
  FsckImage(image_, &report);  // its exit code is 1 for lost clusters too: the lines decide
  // Only lost clusters, the dirty bit and the FSInfo free count a crash leaves may be reported.
  EXPECT_EQ(FindingsBeyondACrash(report), "") << report;
  PrepareMtools();
  for (const auto& [name, data] : complete) {
    ProcessResult r = RunProcess({"mtype", "-i", image_.string(), "::/" + name});
    EXPECT_TRUE(r.out == data) << name << ": " << r.out.size() << " of " << data.size() << " bytes";
  }
}

}  // namespace
}  // namespace kelvara::testing
