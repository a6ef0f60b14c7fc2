// The FAT file system mounted through FUSE: random sequences of shell operations applied to the
// mount and to a model folder on tmpfs, compared after every step, then fsck.fat and mtools after
// the unmount; the figures of statfs; a server killed in the middle of writing.
#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// One random operation on both trees through the ordinary system calls; the results (success or
// errno) must agree too.
struct ShellOps {
  std::mt19937& rng;
  std::filesystem::path fat, model;
  uint32_t clusterBytes;

  std::vector<std::string> List(bool dirs) {
    std::vector<std::string> out;
    if (dirs) out.push_back("");
    for (auto it = std::filesystem::recursive_directory_iterator(model);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      if (it->is_directory() == dirs) out.push_back(std::filesystem::relative(it->path(), model).string());
    return out;
  }
  template <typename C>
  std::string Pick(const C& c) {
    return c[rng() % c.size()];
  }
  // A new path whose name no entry of its folder has in any case.
  bool Fresh(std::string* path) {
    std::string parent = Pick(List(true));
    std::string name = Pick(ModelNames());
    std::filesystem::path folder = model / parent;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      std::u16string a, b;
      fatfs::Utf8ToUtf16(e.path().filename().string(), &a);
      fatfs::Utf8ToUtf16(name, &b);
      if (fatfs::FoldCase(a) == fatfs::FoldCase(b)) return false;
    }
    *path = parent.empty() ? name : parent + "/" + name;
    return true;
  }
  // Runs op on both roots; "" when the outcomes agree.
  template <typename Op>
  std::string Both(const std::string& what, Op&& op) {
    errno = 0;
    int a = op(fat);
    int ea = a < 0 ? errno : 0;
    errno = 0;
    int b = op(model);
    int eb = b < 0 ? errno : 0;
    if ((a < 0) != (b < 0) || ea != eb)
      return what + ": mount " + std::to_string(a) + "/" + std::strerror(ea) + ", model " + std::to_string(b) + "/" +
             std::strerror(eb);
    return {};
  }
  std::string Step() {
    std::string path, to;
    std::vector<std::string> files = List(false);
    switch (rng() % 9) {
      case 0:
      case 1:
        if (!Fresh(&path)) return {};
        return Both("create " + path, [&](const std::filesystem::path& r) {
          int fd = ::open((r / path).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
          return fd < 0 ? -1 : ::close(fd);
        });
      case 2:
        if (!Fresh(&path)) return {};
        return Both("mkdir " + path, [&](const std::filesystem::path& r) { return ::mkdir((r / path).c_str(), 0755); });
      case 3:
      case 4: {
        if (files.empty()) return {};
        path = Pick(files);
        off_t offset = static_cast<off_t>(rng() % (std::filesystem::file_size(model / path) + 2 * clusterBytes));
        std::string bytes = RandomBytes(rng, 1 + rng() % (3 * clusterBytes));
        return Both("write " + path, [&](const std::filesystem::path& r) {
          int fd = ::open((r / path).c_str(), O_WRONLY);
          if (fd < 0) return -1;
          ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
          int closed = ::close(fd);
          return n == static_cast<ssize_t>(bytes.size()) && closed == 0 ? 0 : -1;
        });
      }
      case 5: {
        if (files.empty()) return {};
        path = Pick(files);
        off_t length = static_cast<off_t>(rng() % (std::filesystem::file_size(model / path) + 2 * clusterBytes));
        return Both("truncate " + path, [&](const std::filesystem::path& r) { return ::truncate((r / path).c_str(), length); });
      }
      case 6: {
        std::vector<std::string> all = List(false);
        for (auto& d : List(true))
          if (!d.empty()) all.push_back(d);
        if (all.empty()) return {};
        path = Pick(all);
        bool replace = !files.empty() && !std::filesystem::is_directory(model / path) && rng() % 3 == 0;
        if (replace) to = Pick(files);
        else if (!Fresh(&to)) return {};
        if (to == path || to.rfind(path + "/", 0) == 0) return {};
        return Both("rename " + path + " -> " + to, [&](const std::filesystem::path& r) {
          return ::rename((r / path).c_str(), (r / to).c_str());
        });
      }
      case 7:
        if (files.empty()) return {};
        path = Pick(files);
        return Both("unlink " + path, [&](const std::filesystem::path& r) { return ::unlink((r / path).c_str()); });
      default: {
        std::vector<std::string> dirs = List(true);
        path = Pick(dirs);
        if (path.empty()) return {};
        return Both("rmdir " + path, [&](const std::filesystem::path& r) { return ::rmdir((r / path).c_str()); });
      }
    }
  }
};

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
  std::istringstream lines(report);
  std::string line;
  for (int n = 0; std::getline(lines, line); ++n) {
    if (n < 2 || line.empty() || line.find("Leaving filesystem unchanged") != std::string::npos) continue;
    bool allowed = line.find("lost cluster") != std::string::npos || line.find("Reclaim") != std::string::npos ||
                   line.find("Dirty bit") != std::string::npos || line.find("dirty bit") != std::string::npos ||
                   line.find("properly unmounted") != std::string::npos ||
                   line.find("files,") != std::string::npos || line.find("Free cluster summary") != std::string::npos ||
                   line.find("Auto-correcting") != std::string::npos ||
                   line.find("Automatically removing") != std::string::npos ||
                   line.find("Remove dirty") != std::string::npos;
    EXPECT_TRUE(allowed) << "fsck.fat reported: " << line << "\n" << report;
  }
  PrepareMtools();
  for (const auto& [name, data] : complete) {
    ProcessResult r = RunProcess({"mtype", "-i", image_.string(), "::/" + name});
    EXPECT_TRUE(r.out == data) << name << ": " << r.out.size() << " of " << data.size() << " bytes";
  }
}

}  // namespace
}  // namespace kelvara::testing
