/*
 * Runs the kelvaractl tool as a separate process and checks its exit codes and exact output. The
 * disk test goes from the default disk to an added one and then to bad arguments. The registry
 * test adds, reads and deletes values in one key, and ends by destroying the registry file, so its
 * steps depend on their order.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "machine_root_fixture.h"

namespace kelvara {
namespace {

using testing::MachineRootTest;
using testing::RunKelvaractl;

TEST_F(MachineRootTest, KelvaractlDiskAddAndList) {
  auto list = RunKelvaractl({"disk", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("Virtual USB Disk"), std::string::npos) << "the default disk:\n" << list.out;

  auto add = RunKelvaractl({"disk", "add", "--size", "64M", "--sector", "4096", "--bus", "sata"});
  ASSERT_EQ(add.exitCode, 0) << add.err;
  // The default disk already exists, so the new one gets number 1. 64M means 64 * 1048576 =
  // 67108864 bytes, the figure expected in the JSON below.
  EXPECT_EQ(add.out, "disk 1: 64.0 MB virtual sata disk\n");
  auto json = RunKelvaractl({"disk", "list", "--json"});
  EXPECT_NE(json.out.find("{\"number\":1,\"sizeBytes\":67108864,\"bytesPerSector\":4096,\"busType\":11"),
            std::string::npos) << json.out;

  struct Bad { std::vector<std::string> args; int code; };
  // Exit code 2 marks arguments that cannot be used as given, such as a negative or overflowing
  // size; 1 marks a well-formed request that is refused, such as attaching absent disk 77.
  const Bad bad[] = {{{"disk", "add", "--size", "64M", "--sector", "520"}, 1},
                     {{"disk", "add", "--size", "-5"}, 2},
                     {{"disk", "add", "--size", "99999999T"}, 2},
                     {{"disk", "add"}, 2},
                     {{"disk", "frobnicate"}, 2},
                     {{"disk", "attach", "77"}, 1}};
  for (const auto& b : bad) {
    auto r = RunKelvaractl(b.args);
    EXPECT_EQ(r.exitCode, b.code) << b.args.back() << ": " << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(MachineRootTest, KelvaractlRegRoundTripAndCorruptHive) {
  const std::string key = "HKLM\\SOFTWARE\\NORVEX\\KELVARA";
  ASSERT_EQ(RunKelvaractl({"reg", "add", key, "/v", "AutoLogout", "/t", "REG_DWORD", "/d", "30", "/f"}).exitCode, 0);
  ASSERT_EQ(RunKelvaractl({"reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", "00ff7a", "/f"}).exitCode, 0);
  auto q = RunKelvaractl({"reg", "query", key});
  EXPECT_EQ(q.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\NORVEX\\KELVARA\n    AutoLogout    REG_DWORD    0x1e\n"
                   "    Blob    REG_BINARY    00FF7A\n\n");
  // Overwriting needs /f when there is no terminal to ask.
  EXPECT_EQ(RunKelvaractl({"reg", "add", key, "/v", "AutoLogout", "/t", "REG_DWORD", "/d", "1"}).exitCode, 1);
  // 0x1ffffffff needs 33 bits and must be rejected, not cut down to a DWORD.
  EXPECT_EQ(RunKelvaractl({"reg", "add", key, "/v", "X", "/t", "REG_DWORD", "/d", "0x1ffffffff", "/f"}).exitCode, 2);
  EXPECT_EQ(RunKelvaractl({"reg", "delete", key, "/v", "Blob", "/f"}).exitCode, 0);
  EXPECT_EQ(RunKelvaractl({"reg", "query", key, "/v", "Blob"}).exitCode, 1);
  // Deleting the parent takes the KELVARA key below it too, which the next query confirms.
  EXPECT_EQ(RunKelvaractl({"reg", "delete", "HKLM\\SOFTWARE\\NORVEX", "/f"}).exitCode, 0);
  EXPECT_EQ(RunKelvaractl({"reg", "query", key}).exitCode, 1);

  // The side files go first, so that no content left in them can stand in for the ruined main
  // file.
  std::filesystem::remove(Machine().RegistryFile().string() + "-wal");
  std::filesystem::remove(Machine().RegistryFile().string() + "-shm");
  std::ofstream(Machine().RegistryFile(), std::ios::trunc | std::ios::binary) << std::string(8192, 'Q');
  auto broken = RunKelvaractl({"reg", "query", key});
  EXPECT_EQ(broken.exitCode, 1);
  // 1015 is the Windows code for a corrupt registry.
  EXPECT_NE(broken.err.find("error 1015"), std::string::npos) << broken.err;
}

}  // namespace
}  // namespace kelvara
