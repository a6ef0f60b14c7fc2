// Crashes that clean up. A worker killed half-way: kelvaractl create --secure is killed with
// SIGKILL while its new volume is mounted for formatting, and the driver must take that volume
// down itself, because nobody else will. The driver killed with volumes mounted: the next request
// of any program finds it dead and takes down what it served (mounts, helpers, letters, socket),
// and the data it had written is still there when it runs again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "machine_root_fixture.h"
#include "platform/device_socket.h"
#include "platform/fuse_block_file.h"
#include "platform/mount_backends.h"
#include "platform/service_manager.h"
#include "platform/virtual_disk.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::CopyDriverPackage;
using testing::DriverMountUnavailable;
using testing::RunKelvaractl;

class WorkerCrashTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (auto why = DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    files_ = RootPath() / "package";
    ASSERT_TRUE(CopyDriverPackage(files_)) << "the drivers are not built";
    ASSERT_EQ(RunKelvaractl({"driver", "start", "--from", files_.string()}).exitCode, 0);
  }
  void TearDown() override {
    if (!files_.empty()) {
      RunKelvaractl({"dismount", "--all"});
      RunKelvaractl({"driver", "stop"});
    }
    MachineRootTest::TearDown();
  }
  // kelvaractl with the password on standard input, not waited for.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{testing::BuildPath("src/cli/kelvaractl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::SpawnProcess(argv, input);
  }
  std::string Mounts() { return RunKelvaractl({"mounts", "--json"}).out; }
  std::filesystem::path files_;
};

TEST_F(WorkerCrashTest, TheDriverDismountsTheFormattingMountOfAKilledWorker) {
  VirtualDiskSpec spec;
  spec.sizeBytes = 96ull << 20;
  spec.busType = kBusUsb;
  spec.removable = false;  // a USB hard disk, which the disk map lists
  uint32_t disk = 0;
  ASSERT_EQ(VirtualDisks(Machine()).Create(spec, -1, &disk), ERROR_SUCCESS);
  const std::string n = std::to_string(disk);
  auto init = RunKelvaractl({"init", n, "--mbr", "--yes"});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  ASSERT_EQ(Mounts(), "[]\n");

  pid_t worker = Spawn({"create", n, "--size", "40", "--secure", "--password-stdin", "--yes"}, "pass123\n");
  ASSERT_GT(worker, 0);
  // The formatting mount appears in the driver's table; the worker dies while it holds it.
  bool mounted = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !mounted && std::chrono::steady_clock::now() < until;) {
    mounted = Mounts() != "[]\n";
    if (!mounted) std::this_thread::sleep_for(20ms);
  }
  ::kill(worker, SIGKILL);
  int status = 0;
  ::waitpid(worker, &status, 0);
  ASSERT_TRUE(mounted) << "the worker never mounted its new volume";

  std::string left = Mounts();
  for (auto until = std::chrono::steady_clock::now() + 15s; left != "[]\n" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    left = Mounts();
  }
  EXPECT_EQ(left, "[]\n") << "the killed worker's volume is still mounted and decrypted";
  for (char letter = 'D'; letter <= 'Z'; ++letter)
    EXPECT_FALSE(IsMountPoint(Machine().DriveMountPoint(letter))) << letter << ": still mounted";
  EXPECT_EQ(RunKelvaractl({"driver", "status"}).exitCode, 0) << "the driver itself goes on";
}

// Lines of /proc/self/mountinfo that still name this machine root.
std::vector<std::string> MountsUnder(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);)
    if (line.find(root.string()) != std::string::npos) found.push_back(line);
  return found;
}

// Processes whose command line names this machine root (fusefat, ntfs-3g, block windows).
std::vector<std::string> HelpersUnder(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::ReadTextFile(entry.path() / "cmdline");
    for (auto& c : cmdline) if (c == '\0') c = ' ';
    if (cmdline.find(root.string() + "/drives/") != std::string::npos) found.push_back(name + ": " + cmdline);
  }
  return found;
}

TEST_F(WorkerCrashTest, AKilledDriverIsCleanedUpAtTheNextRequestAndItsDataStays) {
  VirtualDiskSpec spec;
  spec.sizeBytes = 96ull << 20;
  uint32_t disk = 0;
  ASSERT_EQ(VirtualDisks(Machine()).Create(spec, -1, &disk), ERROR_SUCCESS);
  const std::string n = std::to_string(disk);
  const char letters[] = {'E', 'F', 'G'};
  for (int i = 0; i < 3; ++i) {
    const std::string start = std::to_string(1 + 30 * i) + "M";
    auto made = RunKelvaractl({"volume", "create-raw", "--disk", n, "--start", start, "--length", "28M",
                               "--password-stdin"},
                              "pass word\n");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto mount = RunKelvaractl({"mount", n + ":" + start, "--letter", std::string(1, letters[i]), "--password-stdin"},
                               "pass word\n");
    ASSERT_EQ(mount.exitCode, 0) << mount.err;
  }
  {
    std::ofstream(Machine().DriveMountPoint('F') / "SYNCED.TXT") << "written before the crash";
  }
  ::sync();
  ASSERT_FALSE(MountsUnder(RootPath()).empty());

  ServiceStatus status;
  ASSERT_EQ(ServiceManager(Machine()).QueryStatus("NorvaultNI", &status), ERROR_SUCCESS);
  ASSERT_EQ(status.state, kServiceRunning);
  ASSERT_GT(status.pid, 0);
  ASSERT_EQ(::kill(status.pid, SIGKILL), 0);
  for (int i = 0; i < 200 && ::kill(status.pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);

  // The next request of any program: the drive-letter table.
  auto table = RunKelvaractl({"letters"});
  for (char letter : letters)
    EXPECT_EQ(table.out.find(std::string(1, letter) + ":"), std::string::npos) << table.out;
  EXPECT_EQ(MountsUnder(RootPath()), std::vector<std::string>{}) << "FUSE mounts of the dead driver stay";
  for (int i = 0; i < 100 && !HelpersUnder(RootPath()).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(HelpersUnder(RootPath()), std::vector<std::string>{}) << "the file systems' helpers stay";
  EXPECT_FALSE(std::filesystem::exists(DeviceSocketPath(Machine(), "NorvaultNI")));
  for (char letter : letters) {
    int fd = ::open((Machine().DriveMountPoint(letter) / "x").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_LT(fd, 0) << letter << ": its folder takes files";
    if (fd >= 0) ::close(fd);
  }
  auto mounts = RunKelvaractl({"mounts"});
  EXPECT_NE(mounts.exitCode, 0);
  EXPECT_NE((mounts.out + mounts.err).find("156"), std::string::npos) << mounts.out << mounts.err;

  // Started again, the driver serves what was synced before the crash.
  ASSERT_EQ(RunKelvaractl({"driver", "start", "--from", files_.string()}).exitCode, 0);
  auto again = RunKelvaractl({"mount", n + ":31M", "--letter", "F", "--password-stdin"}, "pass word\n");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(testing::ReadTextFile(Machine().DriveMountPoint('F') / "SYNCED.TXT"), "written before the crash");
}

// dismount --all answers for every build: letters of a driver that nobody took down fail it.
TEST_F(WorkerCrashTest, DismountAllFailsWhileADeadDriversLettersRemain) {
  VirtualDiskSpec spec;
  spec.sizeBytes = 48ull << 20;
  uint32_t disk = 0;
  ASSERT_EQ(VirtualDisks(Machine()).Create(spec, -1, &disk), ERROR_SUCCESS);
  const std::string n = std::to_string(disk);
  ASSERT_EQ(RunKelvaractl({"volume", "create-raw", "--disk", n, "--start", "1M", "--length", "28M", "--password-stdin"},
                          "pass word\n")
                .exitCode,
            0);
  ASSERT_EQ(RunKelvaractl({"mount", n + ":1M", "--letter", "E", "--password-stdin"}, "pass word\n").exitCode, 0);
  ServiceStatus status;
  ASSERT_EQ(ServiceManager(Machine()).QueryStatus("NorvaultNI", &status), ERROR_SUCCESS);
  // Stopped without its clean-up: the daemon is frozen, then its device socket refuses.
  ASSERT_EQ(::kill(status.pid, SIGSTOP), 0);
  std::filesystem::path socket = DeviceSocketPath(Machine(), "NorvaultNI");
  std::filesystem::rename(socket, socket.string() + ".away");
  auto all = RunKelvaractl({"dismount", "--all"});
  EXPECT_NE(all.exitCode, 0) << "E: is still in the table: " << all.out << all.err;
  std::filesystem::rename(socket.string() + ".away", socket);
  ::kill(status.pid, SIGCONT);
  EXPECT_EQ(RunKelvaractl({"dismount", "--all"}).exitCode, 0);
}

}  // namespace
}  // namespace kelvara
