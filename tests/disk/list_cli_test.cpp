// kelvaractl list / list --raw / letters as a second process sees them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "machine_root_fixture.h"
#include "platform/drive_letters.h"
#include "platform/virtual_disk.h"

namespace kelvara {
namespace {

using testing::RunKelvaractl;
using testing::RunProcess;
using ListCliTest = testing::MachineRootTest;

TEST_F(ListCliTest, ListShowsTheDiskMapWithLabelsLettersAndFlags) {
  if (!testing::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk (package fdisk) is not installed";
  uint32_t n = AddVirtualDisk(128ull << 20, 512, false);
  uint32_t usb = AddVirtualDisk(64ull << 20, 512, true);  // removable: never listed
  auto sf = RunProcess({"sfdisk", "-q", VirtualDisks(Machine()).ImagePath(n).string()},
                       "label: dos\nlabel-id: 0x0badf00d\nstart=2048, size=40960, type=7, bootable\n"
                       "start=43008, size=81920, type=12\n");
  ASSERT_EQ(sf.exitCode, 0) << sf.err;
  ASSERT_EQ(DefineDriveLetter('E', VolumeIdentity::MbrPartition(0x0badf00d, 43008ull * 512)), ERROR_SUCCESS);

  auto out = RunKelvaractl({"list", "--json"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  auto disks = nlohmann::json::parse(out.out, nullptr, false);
  ASSERT_TRUE(disks.is_array()) << out.out;
  ASSERT_EQ(disks.size(), 1u) << "the removable disk " << usb << " must not be listed";
  const auto& d = disks[0];
  EXPECT_EQ(d["number"], n);
  EXPECT_EQ(d["styleName"], "MBR");
  EXPECT_EQ(d["busName"], "SATA");
  EXPECT_EQ(d["sizeText"], "128 MB");
  EXPECT_EQ(d["holdsSystem"], false);
  ASSERT_EQ(d["records"].size(), 3u);
  EXPECT_EQ(d["records"][0]["title"], "시스템 예약");
  EXPECT_EQ(d["records"][0]["status"], "시스템");
  EXPECT_EQ(d["records"][0]["type"], "Primary");
  EXPECT_EQ(d["records"][1]["driveLetter"], "E:");
  EXPECT_EQ(d["records"][1]["title"], "(E:)");
  EXPECT_EQ(d["records"][1]["secureCandidate"], true);
  EXPECT_EQ(d["records"][1]["sizeText"], "40 MB");
  EXPECT_EQ(d["records"][2]["title"], "할당되지 않음");
  EXPECT_EQ(d["records"][2]["partitionNumber"], 0);
  // Unallocated space with two primaries in use offers a new volume and nothing else.
  EXPECT_EQ(d["records"][2]["actions"], (std::vector<std::string>{"newVolume"}));
  EXPECT_EQ(d["busType"], 11) << "the number beside the name";

  auto text = RunKelvaractl({"list"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("디스크 " + std::to_string(n) + "  MBR SATA  Kelvara-Virtual Disk  128 MB"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("할당되지 않음"), std::string::npos);

  auto letters = RunKelvaractl({"letters"});
  ASSERT_EQ(letters.exitCode, 0) << letters.err;
  EXPECT_NE(letters.out.find("E:      MBR 0badf00d @ 22020096  disk " + std::to_string(n)), std::string::npos)
      << letters.out;
}

TEST_F(ListCliTest, RawRecordOfAMissingDiskFailsAndBadArgumentsAreUsageErrors) {
  AddVirtualDisk(16ull << 20, 512, false);
  auto raw = RunKelvaractl({"list", "--raw", "0"});
  EXPECT_EQ(raw.exitCode, 0);
  EXPECT_EQ(raw.out.size(), 59585u);
  EXPECT_EQ(RunKelvaractl({"list", "--raw", "5"}).exitCode, 1);
  EXPECT_EQ(RunKelvaractl({"list", "--raw", "x"}).exitCode, 2);
  EXPECT_EQ(RunKelvaractl({"list", "--raw", "0", "--json"}).exitCode, 2);
  EXPECT_EQ(RunKelvaractl({"list", "extra"}).exitCode, 2);
}

}  // namespace
}  // namespace kelvara
