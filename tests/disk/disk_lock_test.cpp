// Two programs on one disk: every table or header write holds the disk's lock from its last look
// at the disk to its last write, so concurrent kelvaractl create never pick the same free region,
// and a new volume's header that its writer left in free space (it died before the partition
// entry) is wiped by whoever takes the lock next, unless an entry covers it after all.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "diskops_support.h"
#include "machine_root_fixture.h"
#include "platform/disk_lock.h"
#include "platform/virtual_disk.h"

namespace kelvara::testing {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1ull << 20;

class DiskLockTest : public MachineRootTest {
 protected:
  uint32_t AddUsbDisk(uint64_t sizeBytes) {
    VirtualDiskSpec spec;
    spec.sizeBytes = sizeBytes;
    spec.busType = kBusUsb;
    spec.removable = false;  // a USB hard disk, which the disk map lists
    uint32_t created = 0;
    EXPECT_EQ(VirtualDisks(Machine()).Create(spec, -1, &created), ERROR_SUCCESS);
    return created;
  }
  // kelvaractl with its output collected into files, not waited for.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& input, const std::filesystem::path& output,
              const std::filesystem::path& errors) {
    std::vector<std::string> argv{BuildPath("src/cli/kelvaractl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return SpawnProcess(argv, input, output, errors);
  }
  bool Unlocks(uint32_t disk, uint64_t start, const std::string& password) {
    return RunKelvaractl({"volume", "inspect", std::to_string(disk) + ":" + std::to_string(start), "--password-stdin"},
                         password + "\n")
               .exitCode == 0;
  }
};

TEST_F(DiskLockTest, TwoCreatesOnOneDiskNeverShareARegion) {
  if (auto why = DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  auto package = RootPath() / "package";
  ASSERT_TRUE(CopyDriverPackage(package)) << "the drivers are not built";
  ASSERT_EQ(RunKelvaractl({"driver", "start", "--from", package.string()}).exitCode, 0);
  struct StopDriver {
    ~StopDriver() { RunKelvaractl({"driver", "stop"}); }
  } stop;

  for (const char* style : {"--mbr", "--gpt"}) {
    SCOPED_TRACE(style);
    uint32_t disk = AddUsbDisk(128 * kMiB);
    const std::string n = std::to_string(disk);
    ASSERT_EQ(RunKelvaractl({"init", n, style, "--yes"}).exitCode, 0);
    const std::string passwords[2] = {"first#pass1", "second#pass2"};
    pid_t pids[2];
    std::filesystem::path outputs[2], errors[2];
    for (int i = 0; i < 2; ++i) {
      outputs[i] = RootPath() / ("create" + std::to_string(i) + ".out");
      errors[i] = RootPath() / ("create" + std::to_string(i) + ".err");
      pids[i] = Spawn({"create", n, "--size", "30", "--secure", "--password-stdin", "--yes"}, passwords[i] + "\n",
                      outputs[i], errors[i]);
      ASSERT_GT(pids[i], 0);
    }
    std::set<uint64_t> starts;
    int created = 0;
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      ::waitpid(pids[i], &status, 0);
      std::string out = ReadTextFile(outputs[i]);
      std::smatch m;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The one that comes second finds its free region taken and writes nothing.
        EXPECT_NE(ReadTextFile(errors[i]).find("the disk changed while the command ran; nothing was written"),
                  std::string::npos)
            << ReadTextFile(errors[i]);
        continue;
      }
      ASSERT_TRUE(std::regex_search(out, m, std::regex("volume " + n + ":([0-9]+) created"))) << out;
      ++created;
      uint64_t start = std::stoull(m[1]);
      EXPECT_TRUE(starts.insert(start).second) << "both programs created their volume at " << start;
      EXPECT_TRUE(Unlocks(disk, start, passwords[i])) << "the volume that printed \"created\" at " << start
                                                       << " does not open with its password";
    }
    EXPECT_GE(created, 1);
    EXPECT_EQ(CheckTable(ImageOf(Machine(), disk), 512, style == std::string("--mbr") ? "dos" : "gpt"), "");
    size_t entries = 0;
    for (const auto& e : LayoutOf(disk).entries) entries += e.partitionNumber != 0;
    EXPECT_EQ(entries, static_cast<size_t>(created)) << "one entry for each volume that was reported";
  }
}

TEST_F(DiskLockTest, AHeaderLeftInFreeSpaceIsWipedByTheNextOperation) {
  if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is needed";
  uint32_t disk = AddUsbDisk(64 * kMiB);
  const std::string n = std::to_string(disk);
  ASSERT_EQ(RunKelvaractl({"init", n, "--mbr", "--yes"}).exitCode, 0);
  // A complete header in free space, as a worker killed before its partition entry leaves it.
  for (const char* start : {"2M", "30M"}) {
    auto r = RunKelvaractl({"volume", "create-raw", "--disk", n, "--start", start, "--length", "20M", "--password-stdin"},
                           "pass123\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ASSERT_TRUE(Unlocks(disk, 2 * kMiB, "pass123"));
  ASSERT_TRUE(Unlocks(disk, 30 * kMiB, "pass123"));

  // The one at 30M gets its entry after all: that volume is no debris.
  auto sfdisk = Tool({"sfdisk", "--no-reread", "--no-tell-kernel", ImageOf(Machine(), disk).string()},
                     "start=61440, size=40960, type=12\n");
  ASSERT_EQ(sfdisk.exitCode, 0) << sfdisk.err;
  ASSERT_EQ(DiskWriteLock::NoteUncoveredHeader(disk, 30 * kMiB), ERROR_SUCCESS);
  { DiskWriteLock lock(disk); }
  EXPECT_TRUE(Unlocks(disk, 30 * kMiB, "pass123")) << "a header under a partition entry is kept";

  ASSERT_EQ(DiskWriteLock::NoteUncoveredHeader(disk, 2 * kMiB), ERROR_SUCCESS);
  {
    DiskWriteLock lock(disk);
    EXPECT_TRUE(lock.Held());
  }
  EXPECT_FALSE(Unlocks(disk, 2 * kMiB, "pass123")) << "the header left in free space still opens";
  EXPECT_EQ(ReadImage(ImageOf(Machine(), disk), 2 * kMiB, kMiB), std::vector<uint8_t>(kMiB, 0));
  EXPECT_TRUE(Unlocks(disk, 30 * kMiB, "pass123"));
  // The note is gone with the header: a later volume at the same place is left alone.
  ASSERT_EQ(RunKelvaractl({"volume", "create-raw", "--disk", n, "--start", "2M", "--length", "20M", "--password-stdin",
                           "--yes"},
                          "pass456\n")
                .exitCode,
            0);
  { DiskWriteLock lock(disk); }
  EXPECT_TRUE(Unlocks(disk, 2 * kMiB, "pass456"));
}

// The writers of a bare region's header (create-raw, repair, header-restore) wait for the lock
// as the others do: while another program holds it, they neither end nor change the disk.
TEST_F(DiskLockTest, RawHeaderWritersWaitForTheDisksLock) {
  uint32_t disk = AddUsbDisk(64 * kMiB);
  const std::string n = std::to_string(disk);
  ASSERT_EQ(RunKelvaractl({"init", n, "--mbr", "--yes"}).exitCode, 0);
  ASSERT_EQ(RunKelvaractl({"volume", "create-raw", "--disk", n, "--start", "2M", "--length", "20M", "--password-stdin",
                           "--yes"},
                          "pass123\n")
                .exitCode,
            0);
  const std::string place = n + ":" + std::to_string(2 * kMiB);
  const auto backup = RootPath() / "header.bak";
  ASSERT_EQ(RunKelvaractl({"volume", "header-backup", place, "--to", backup.string()}).exitCode, 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {"create-raw",
       {"volume", "create-raw", "--disk", n, "--start", "30M", "--length", "20M", "--password-stdin", "--yes"},
       "pass456\n"},
      {"repair", {"volume", "repair", place, "--yes"}, ""},
      {"header-restore", {"volume", "header-restore", place, "--from", backup.string(), "--yes"}, ""},
  };
  for (const Case& c : cases) {
    const auto before = ReadImage(ImageOf(Machine(), disk), 0, 64 * kMiB);
    pid_t pid = -1, ended = -1;
    int status = 0;
    {
      DiskWriteLock lock(disk);
      ASSERT_TRUE(lock.Held());
      pid = Spawn(c.args, c.input, RootPath() / "out.txt", RootPath() / "err.txt");
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(1500ms);
      ended = ::waitpid(pid, &status, WNOHANG);
      EXPECT_EQ(ended, 0) << c.what << " ended while another program held the lock";
      EXPECT_TRUE(ReadImage(ImageOf(Machine(), disk), 0, 64 * kMiB) == before) << c.what << " wrote without the lock";
    }
    if (ended == 0) { ASSERT_EQ(::waitpid(pid, &status, 0), pid); }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << " failed once it had the lock";
  }
  EXPECT_TRUE(Unlocks(disk, 30 * kMiB, "pass456"));
}

TEST_F(DiskLockTest, TheLockIsHeldAcrossProcesses) {
  uint32_t disk = AddUsbDisk(16 * kMiB);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DiskWriteLock lock(disk);
    char c = lock.Held() ? 1 : 0;
    [[maybe_unused]] ssize_t w = ::write(ready[1], &c, 1);
    std::this_thread::sleep_for(600ms);
    ::_exit(0);  // the lock goes with the process
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(held, 1);
  auto before = std::chrono::steady_clock::now();
  {
    DiskWriteLock lock(disk);
    EXPECT_TRUE(lock.Held());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms) << "the second holder did not wait";
  { DiskWriteLock other(disk + 1); EXPECT_TRUE(other.Held()) << "another disk's lock is its own"; }
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace kelvara::testing
