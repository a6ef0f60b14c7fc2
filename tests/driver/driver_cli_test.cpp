// kelvaractl driver|mount|mounts|dismount end to end, as root, on a virtual disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "machine_root_fixture.h"
#include "platform/fuse_block_file.h"

namespace kelvara {
namespace {

using testing::CopyDriverPackage;
using testing::DriverMountUnavailable;
using testing::RunKelvaractl;

// Runs kelvaractl the way a user would and judges it by exit codes and output. The fixture copies
// the driver package below the machine root, and one test carries a volume through its life:
// create, start the drivers, mount, write, dismount, mount under another letter, read, stop. The
// steps build on one another, so their order matters: the refusals are checked while the drivers
// are not yet running or a volume is still mounted.
class DriverCliTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (auto why = DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    files_ = RootPath() / "package";
    ASSERT_TRUE(CopyDriverPackage(files_)) << "the drivers are not built";
  }
  void TearDown() override {
    // A skipped SetUp leaves files_ empty, so there is nothing to stop. The exit code is ignored
    // because the test may already have stopped the drivers itself.
    if (!files_.empty()) RunKelvaractl({"driver", "stop"});
    MachineRootTest::TearDown();
  }
  std::filesystem::path files_;
};

TEST_F(DriverCliTest, StartMountWriteDismountStop) {
  ASSERT_EQ(RunKelvaractl({"disk", "add", "--size", "64M", "--number", "3"}).exitCode, 0);
  auto made = RunKelvaractl({"volume", "create-raw", "--disk", "3", "--start", "1M", "--length", "40M",
                             "--password-stdin", "--yes"},
                            "pass word\n");
  ASSERT_EQ(made.exitCode, 0) << made.err;

  auto mountFirst = RunKelvaractl({"mount", "3:1M", "--letter", "F", "--password-stdin"}, "pass word\n");
  EXPECT_EQ(mountFirst.exitCode, 1) << "mounting without the drivers running must fail";

  auto start = RunKelvaractl({"driver", "start", "--from", files_.string()});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  EXPECT_NE(start.out.find("NorvaultNI 261, Norvault 260"), std::string::npos) << start.out;
  auto status = RunKelvaractl({"driver", "status", "--json"});
  EXPECT_NE(status.out.find("\"service\":\"NorvaultNI\",\"state\":\"running\""), std::string::npos) << status.out;

  auto wrong = RunKelvaractl({"mount", "3:1M", "--letter", "F", "--password-stdin"}, "wrong\n");
  EXPECT_EQ(wrong.exitCode, 1);
  auto mount = RunKelvaractl({"mount", "3:1M", "--letter", "F", "--password-stdin"}, "pass word\n");
  ASSERT_EQ(mount.exitCode, 0) << mount.err;
  EXPECT_EQ(mount.out.substr(0, 3), "F: ") << mount.out;
  { std::ofstream(Machine().DriveMountPoint('F') / "NOTE.TXT") << "note"; }

  auto mounts = RunKelvaractl({"mounts", "--json"});
  ASSERT_EQ(mounts.exitCode, 0) << mounts.err;
  // The volume starts at 1M and its region one sector below the next 1M boundary: 1048576 +
  // 1048576 - 512 = 2096640.
  EXPECT_NE(mounts.out.find("\"letter\":\"F\",\"disk\":3,\"regionStart\":2096640"), std::string::npos) << mounts.out;
  EXPECT_EQ(RunKelvaractl({"driver", "stop"}).exitCode, 1) << "a driver with mounted volumes is not stopped";

  EXPECT_EQ(RunKelvaractl({"dismount", "F:"}).exitCode, 0);
  EXPECT_EQ(RunKelvaractl({"dismount", "F:"}).exitCode, 1);
  auto remount = RunKelvaractl({"mount", "3:1M", "--letter", "G", "--fixed", "--password-stdin"}, "pass word\n");
  ASSERT_EQ(remount.exitCode, 0) << remount.err;
  std::ifstream in(Machine().DriveMountPoint('G') / "NOTE.TXT");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "note");
  // An open file keeps a volume busy, so the stream is closed before the dismount below.
  in.close();
  mounts = RunKelvaractl({"mounts", "--json"});
  EXPECT_NE(mounts.out.find("\"letter\":\"G\""), std::string::npos) << mounts.out;
  EXPECT_EQ(RunKelvaractl({"dismount", "--all"}).exitCode, 0);
  // Exit code 2 marks an argument that names no volume, unlike the 1 of a well-formed request that
  // fails.
  EXPECT_EQ(RunKelvaractl({"dismount", "nonsense"}).exitCode, 2);

  EXPECT_EQ(RunKelvaractl({"driver", "stop"}).exitCode, 0);
  status = RunKelvaractl({"driver", "status"});
  EXPECT_EQ(status.out.find("running"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace kelvara
