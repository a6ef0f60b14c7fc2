// kelvaractl volume create-raw → inspect → export, checked by fsck.fat and mtools, for every
// cipher of new volumes and both sector sizes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "machine_root_fixture.h"
#include "platform/drive_layout.h"
#include "platform/physical_drive.h"

namespace kelvara {
namespace {

using testing::HaveTool;
using testing::MachineRootTest;
using testing::RunKelvaractl;
using testing::RunProcess;

class VolumeCliTest : public MachineRootTest {};

TEST_F(VolumeCliTest, CreateInspectExportRoundTrip) {
  if (!HaveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat (dosfstools) is not installed";
  struct Case {
    const char* cipher;
    int cipherId;
    uint32_t sectorSize;
  };
  const Case kCases[] = {{"aria", 1, 512}, {"aria", 1, 4096}, {"blowfish", 3, 512},
                         {"blowfish", 3, 4096}, {"aes-ni", 4, 512}, {"aes-ni", 4, 4096}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.cipher << " " << c.sectorSize);
    std::string disk = std::to_string(AddVirtualDisk(48ull << 20, c.sectorSize));
    const std::string password = "열쇠 key\n";
    auto r = RunKelvaractl({"volume", "create-raw", "--disk", disk, "--start", "2M", "--length", "40M", "--cipher", c.cipher,
                            "--alias", "사진 보관", "--password-stdin"},
                           password);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    r = RunKelvaractl({"volume", "inspect", disk + ":2M", "--json", "--password-stdin"}, password);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["cipherId"], c.cipherId);
    EXPECT_EQ(j["bytesPerSector"], c.sectorSize);
    EXPECT_EQ(j["dataStartByte"], 3u << 20);
    EXPECT_EQ(j["dataLengthBytes"], 39u << 20);
    EXPECT_EQ(j["alias"], "사진 보관");
    EXPECT_EQ(j["passwordAccepted"], true);
    EXPECT_EQ(j["keyCheckSector"], "valid");
    EXPECT_EQ(j["volumeId"].get<std::string>().size(), 32u);

    auto image = (RootPath() / ("volume" + disk + ".img")).string();
    r = RunKelvaractl({"volume", "export", disk + ":2M", "--to", image, "--password-stdin"}, password);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(image), 39u << 20);
    EXPECT_EQ(std::filesystem::status(image).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    auto fsck = RunProcess({"fsck.fat", "-n", image});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
    if (HaveTool("mdir")) {
      auto dir = RunProcess({"mdir", "-i", image, "::"});
      EXPECT_EQ(dir.exitCode, 0) << dir.err;
      EXPECT_NE(dir.out.find("KELVARA-VOL"), std::string::npos) << dir.out;
    }
  }
}

TEST_F(VolumeCliTest, WrongPasswordsAndRefusals) {
  std::string disk = std::to_string(AddVirtualDisk(24ull << 20, 512));
  auto r = RunKelvaractl({"volume", "create-raw", "--disk", disk, "--start", "1M", "--length", "16M", "--password-stdin"},
                         "right\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunKelvaractl({"volume", "inspect", disk + ":1M", "--password-stdin"}, "wrong\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("wrong"), std::string::npos) << "the header is still shown";
  r = RunKelvaractl({"volume", "inspect", disk + ":1M"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunKelvaractl({"volume", "inspect", disk + ":2M"});
  EXPECT_EQ(r.exitCode, 1) << "no header there";
  auto out = (RootPath() / "out.img").string();
  r = RunKelvaractl({"volume", "export", disk + ":1M", "--to", out, "--password-stdin"}, "wrong\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(out)) << "nothing is written for a wrong password";
  ASSERT_EQ(RunKelvaractl({"volume", "export", disk + ":1M", "--to", out, "--password-stdin"}, "right\n").exitCode, 0);
  r = RunKelvaractl({"volume", "export", disk + ":1M", "--to", out, "--password-stdin"}, "right\n");
  EXPECT_EQ(r.exitCode, 1) << "an existing file is not overwritten without --yes";
  // Over existing data, create-raw wants --yes; a password only from stdin or a terminal.
  r = RunKelvaractl({"volume", "create-raw", "--disk", disk, "--start", "1M", "--length", "16M", "--password-stdin"},
                    "again\n");
  EXPECT_EQ(r.exitCode, 1);
  r = RunKelvaractl({"volume", "create-raw", "--disk", disk, "--start", "1M", "--length", "16M", "--yes"});
  EXPECT_EQ(r.exitCode, 1) << "no terminal and no --password-stdin";
  r = RunKelvaractl({"volume", "create-raw", "--disk", disk, "--start", "1M", "--length", "16M", "--password-stdin",
                     "--yes"},
                    "0123456789abcdefg\n");
  EXPECT_EQ(r.exitCode, 1) << "longer than 16 bytes";
  r = RunKelvaractl({"volume", "create-raw", "--disk", disk, "--start", "1M", "--length", "16M", "--cipher", "aes",
                     "--password-stdin", "--yes"},
                    "pw\n");
  EXPECT_EQ(r.exitCode, 2);
  ASSERT_EQ(RunKelvaractl({"volume", "inspect", disk + ":1M", "--password-stdin"}, "right\n").exitCode, 0)
      << "the refused creations left the volume alone";
}


// On a partitioned disk, DISK:START and DISK:#N name the partition entry, and only an entry
// that marks a secure volume (MBR type 0x12 here) is read.
TEST_F(VolumeCliTest, PartitionEntriesAreChecked) {
  uint32_t number = AddVirtualDisk(64ull << 20, 512);
  std::string disk = std::to_string(number);
  auto setType = [&](uint8_t type) {
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(number, kDriveReadWrite, &drive), ERROR_SUCCESS);
    DriveLayout layout;
    layout.style = kStyleMbr;
    layout.mbrSignature = 0x12345678;
    PartitionEntry e;
    e.style = kStyleMbr;
    e.startingOffset = 1ull << 20;
    e.partitionLength = 40ull << 20;
    e.partitionNumber = 1;
    e.rewritePartition = true;
    e.mbr.partitionType = type;
    e.mbr.hiddenSectors = 2048;
    layout.entries.push_back(e);
    for (int i = 0; i < 3; ++i) layout.entries.push_back(PartitionEntry{});
    ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  };
  setType(0x12);
  ASSERT_EQ(RunKelvaractl({"volume", "create-raw", "--disk", disk, "--start", "1M", "--length", "40M", "--password-stdin",
                           "--yes"},
                          "pw\n")
                .exitCode,
            0);
  for (const std::string& ref : {disk + ":#1", disk + ":1M"}) {
    auto r = RunKelvaractl({"volume", "inspect", ref, "--json"});
    ASSERT_EQ(r.exitCode, 0) << ref << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["partitionEntry"], true);
    EXPECT_EQ(j["dataLengthBytes"], 39u << 20);
  }
  setType(0x07);
  EXPECT_EQ(RunKelvaractl({"volume", "inspect", disk + ":#1"}).exitCode, 1) << "an NTFS-type entry is never read";
  EXPECT_EQ(RunKelvaractl({"volume", "inspect", disk + ":#2"}).exitCode, 2) << "no such partition";
}

}  // namespace
}  // namespace kelvara
