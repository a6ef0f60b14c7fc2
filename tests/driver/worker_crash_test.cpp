// A worker killed half-way: kelvaractl create --secure is killed with SIGKILL while its new volume
// is mounted for formatting, and the driver must take that volume down itself, because nobody
// else will; the volume it leaves behind must not be open to its password from unallocated space.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "machine_root_fixture.h"
#include "platform/fuse_block_file.h"
#include "platform/mount_backends.h"
#include "platform/virtual_disk.h"

extern char** environ;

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
    int in[2];
    if (::pipe(in) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{testing::BuildPath("src/cli/kelvaractl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    [[maybe_unused]] ssize_t n = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return pid;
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

}  // namespace
}  // namespace kelvara
