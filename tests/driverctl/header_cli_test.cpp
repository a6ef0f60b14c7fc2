// kelvaractl volume check → repair → header-backup → header-restore on a bare region, as a user
// runs them: exit codes, the sector the findings name, and refusals that leave the disk alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "machine_root_fixture.h"
#include "platform/virtual_disk.h"

namespace kelvara {
namespace {

using testing::MachineRootTest;
using testing::RunKelvaractl;

// Takes one disk image through damage, repair, backup and restore with the command-line tool,
// judging each step by exit code, message text and the bytes of the whole image file. Each step
// needs the state left by the one before: the first snapshot precedes the damage, the backup is
// taken from the repaired header, and the last restore depends on that backup. The image path has
// to be set before Patch is called, since Patch writes straight into that file.
class HeaderCliTest : public MachineRootTest {
 protected:
  std::string image;
  // Opening with both in and out keeps the existing bytes; out alone would truncate the image. The
  // offset counts from the start of the disk, so callers add the region's 1 MiB themselves.
  void Patch(uint64_t offset, const std::string& bytes) {
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string Read(const std::string& path) { return testing::ReadTextFile(path); }
};

TEST_F(HeaderCliTest, CheckRepairBackupRestore) {
  uint32_t number = AddVirtualDisk(32ull << 20, 512);
  std::string disk = std::to_string(number);
  image = VirtualDisks(Machine()).ImagePath(number).string();
  ASSERT_EQ(RunKelvaractl({"volume", "create-raw", "--disk", disk, "--start", "1M", "--length", "16M", "--alias", "사진",
                           "--password-stdin"},
                          "pw-cli-1\n")
                .exitCode,
            0);
  auto r = RunKelvaractl({"volume", "check", "사진"});
  EXPECT_EQ(r.exitCode, 1) << "a bare region has no partition entry to be found by its alias";
  r = RunKelvaractl({"volume", "check", disk + ":1M"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string sound = Read(image);

  Patch((1 << 20) + 512, std::string(512, '\0'));  // sector 1: zeros
  r = RunKelvaractl({"volume", "check", disk + ":1M", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["sound"], false);
  EXPECT_EQ(j["sectors"][0]["sector"], 1);
  EXPECT_EQ(j["sectors"][0]["primary"], "damaged");
  EXPECT_EQ(j["sectors"][0]["mirror"], "sound");
  // The region was given as 1M but the hint prints its start in bytes, 1 << 20 = 1048576. It is
  // expected on stderr, which leaves stdout as pure JSON for the parse above.
  EXPECT_NE(r.err.find("volume repair " + disk + ":1048576"), std::string::npos) << r.err;
  EXPECT_EQ(RunKelvaractl({"volume", "inspect", disk + ":1M"}).exitCode, 1) << "the reader refuses the volume";

  r = RunKelvaractl({"volume", "repair", disk + ":1M"});
  EXPECT_EQ(r.exitCode, 1) << "no terminal and no --yes: nothing is written";
  EXPECT_NE(Read(image), sound);
  r = RunKelvaractl({"volume", "repair", disk + ":1M", "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Read(image), sound);
  EXPECT_EQ(RunKelvaractl({"volume", "check", disk + ":1M", "--password-stdin"}, "pw-cli-1\n").exitCode, 0);
  // The same header passes without a password, so this failure comes from the password alone.
  EXPECT_EQ(RunKelvaractl({"volume", "check", disk + ":1M", "--password-stdin"}, "wrong-pw\n").exitCode, 1);

  const std::string backup = (RootPath() / "header.bak").string();
  r = RunKelvaractl({"volume", "header-backup", disk + ":1M", "--to", backup});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Masking with perms::all drops the set-id and sticky bits, so exactly owner read and write must
  // remain.
  EXPECT_EQ(std::filesystem::status(backup).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(RunKelvaractl({"volume", "header-backup", disk + ":1M", "--to", backup}).exitCode, 1) << "never replaced";

  // Another volume in a region of its own: the backup is not for it.
  ASSERT_EQ(RunKelvaractl({"volume", "create-raw", "--disk", disk, "--start", "20M", "--length", "8M", "--password-stdin"},
                          "pw-cli-2\n")
                .exitCode,
            0);
  // A fresh snapshot is needed because the second volume has changed the image since the first.
  // Its region, 20M to 28M, lies clear of the first one, which ends at 17M.
  const std::string before = Read(image);
  r = RunKelvaractl({"volume", "header-restore", disk + ":20M", "--from", backup, "--yes", "--force"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("another partition"), std::string::npos) << r.err;

  std::string tampered = Read(backup);
  // XOR with a nonzero mask changes the byte whatever it held, so one flipped bit at offset 4128
  // must be enough for a refusal.
  tampered[128 + 4000] ^= 0x20;
  const std::string bad = (RootPath() / "tampered.bak").string();
  std::ofstream(bad, std::ios::binary) << tampered;
  r = RunKelvaractl({"volume", "header-restore", disk + ":1M", "--from", bad, "--yes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("checksum"), std::string::npos) << r.err;
  EXPECT_EQ(Read(image), before) << "refused restores wrote nothing";

  Patch((1 << 20) + 3 * 512, std::string(512, '\x5a'));  // key block
  Patch((1 << 20) + 17 * 512, std::string(512, '\x5a'));  // and its mirror: past repair
  EXPECT_EQ(RunKelvaractl({"volume", "repair", disk + ":1M", "--yes", "--password-stdin"}, "pw-cli-1\n").exitCode, 1);
  r = RunKelvaractl({"volume", "header-restore", disk + ":1M", "--from", backup, "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Opening with the password shows that the key block overwritten above is usable again, beyond
  // the restore reporting success.
  EXPECT_EQ(RunKelvaractl({"volume", "inspect", disk + ":1M", "--password-stdin"}, "pw-cli-1\n").exitCode, 0);
}

}  // namespace
}  // namespace kelvara
