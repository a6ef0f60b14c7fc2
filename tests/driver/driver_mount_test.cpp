// End to end on a virtual disk, as root: a secure volume made by CreateSecureHeader (formatted
// through slot 5 of the bound library) is mounted through DriverBinding and the driver daemon,
// written and read through its drive letter's mount point, dismounted and mounted again; the
// data area on disk is ciphertext that decrypts to a FAT file system fsck.fat accepts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <signal.h>
#include <chrono>
#include <thread>
#include <sstream>

#include "../driverctl/driver_test_support.h"
#include "driverctl/sector_cipher.h"
#include "platform/device_socket.h"
#include "platform/drive_letters.h"
#include "platform/fuse_block_file.h"
#include "platform/installation_settings.h"
#include "platform/physical_drive.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

using namespace driver;

constexpr uint64_t kStart = 1 << 20;
constexpr uint64_t kLength = 40ull << 20;

class DriverMountTest : public testing::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    if (auto why = testing::DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // Makes a secure volume on a new disk; its DriverKeyBlock in block_.
  uint32_t MakeVolume(uint8_t cipher, const char* pass = "secret pw") {
    uint32_t disk = AddVirtualDisk(64ull << 20);
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    char password[32];
    std::snprintf(password, sizeof password, "%s", pass);
    WinError error = 0;
    // New volumes are formatted through NorvaultNI; a cipher 2 volume is one the old build made.
    testing::LoadedLibrary old("Norvault.dll");
    DriverOps oldOps{};
    if (cipher == 2) { EXPECT_TRUE(old.Bind(&oldOps, installation::DriverAccessString())); }
    auto format = [this, &oldOps](const char* path, uint32_t ol, uint32_t oh, uint32_t ll, uint32_t lh,
                                  const uint8_t* block, uint32_t c, uint32_t s) {
      if (oldOps.FormatVolume) return oldOps.FormatVolume(path, ol, oh, ll, lh, block, c, s);
      return binding_.FormatVolume(path, uint64_t(oh) << 32 | ol, uint64_t(lh) << 32 | ll, block, c, s);
    };
    EXPECT_EQ(CreateSecureHeader(disk, drive.get(), 64ull << 20, kStart, kLength, "alias", password, cipher, 0, 512,
                                 &error, block_.data(), nullptr, format),
              1)
        << "error " << error;
    return disk;
  }
  uint64_t RegionStart() const { return kStart + 0x100000 - 512; }
  uint64_t DataLength() const { return kLength - 0x100000; }
  int32_t Mount(uint32_t disk, char letter, bool readOnly = false) {
    auto block = block_;
    block[124] = readOnly ? 1 : 0;
    return binding_.MountVolume(disk, letter, block.data(), RegionStart(), DataLength(), 1, 512);
  }
  std::filesystem::path At(char letter, const char* name) { return Machine().DriveMountPoint(letter) / name; }

  DriverBinding binding_;
  std::array<uint8_t, 128> block_{};
};

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(DriverMountTest, WrittenFilesSurviveDismountAndLieEncryptedOnDisk) {
  uint32_t disk = MakeVolume(4);
  binding_.StartServices();
  EXPECT_EQ(binding_.VersionNI(), 261u);
  EXPECT_EQ(binding_.VersionOld(), 260u);
  ASSERT_EQ(Mount(disk, 'E'), 0);
  MountTable table;
  ASSERT_EQ(binding_.QueryMounts(&table), 0);
  EXPECT_EQ(table.mask, 1u << 4);
  EXPECT_EQ(table.diskNumber[4], disk);
  EXPECT_EQ(table.regionStart[4], RegionStart());
  EXPECT_EQ(table.secondValue[4], DataLength());
  const std::string text = "the quick brown fox jumps over the secure volume";
  {
    std::ofstream out(At('E', "HELLO.TXT"));
    ASSERT_TRUE(out.good()) << "the letter's file system is not mounted";
    out << text;
  }
  EXPECT_LT(binding_.QueryDriveCounter('E'), 10);
  ASSERT_EQ(binding_.DismountDrive('E'), 0);
  EXPECT_FALSE(std::filesystem::exists(At('E', "HELLO.TXT")));
  ASSERT_EQ(binding_.QueryMounts(&table), 0);
  EXPECT_EQ(table.mask, 0u);

  ASSERT_EQ(Mount(disk, 'E'), 0);
  EXPECT_EQ(ReadText(At('E', "HELLO.TXT")), text);
  ASSERT_EQ(binding_.DismountDrive('E'), 0);

  // On disk: no plaintext; decrypted with the sector cipher, a clean FAT with the file.
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveRead, &drive), ERROR_SUCCESS);
  std::vector<uint8_t> data(DataLength());
  ASSERT_EQ(drive->ReadExact(RegionStart() + 512, data.data(), static_cast<uint32_t>(data.size())), ERROR_SUCCESS);
  std::string raw(data.begin(), data.end());
  EXPECT_EQ(raw.find(text), std::string::npos);
  EXPECT_EQ(raw.find("HELLO   TXT"), std::string::npos);
  std::filesystem::path image = RootPath() / "plain.img";
  {
    // The key from the key block (it is unwrapped exactly as the library does).
    uint8_t key[32];
    ASSERT_EQ(UnwrapDriverKey(block_.data(), key), 0);
    auto cipher = SectorCipher::Create(4, key, 1, 0, installation::SectorIvBase());
    ASSERT_TRUE(cipher);
    ASSERT_TRUE(cipher->Decrypt(data.data(), data.size(), 512, static_cast<uint32_t>((RegionStart() + 512) / 512)));
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  if (testing::HaveTool("fsck.fat")) {
    // The formatter may leave the label in the boot sector only, which fsck.fat remarks on with
    // exit status 1 (it changes nothing with -n); worse findings give 2 and more.
    auto fsck = testing::RunProcess({"fsck.fat", "-n", image.string()});
    EXPECT_LE(fsck.exitCode, 1) << fsck.out << fsck.err;
  }
  if (testing::HaveTool("mtype")) {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);  // the file system's clean-shutdown bit in FAT entry 1
    auto type = testing::RunProcess({"mtype", "-i", image.string(), "::HELLO.TXT"});
    EXPECT_EQ(type.out, text);
  }
}

TEST_F(DriverMountTest, ReadOnlyMountServesFilesAndRefusesWrites) {
  uint32_t disk = MakeVolume(4);
  binding_.StartServices();
  ASSERT_EQ(Mount(disk, 'F'), 0);
  {
    std::ofstream out(At('F', "KEEP.TXT"));
    ASSERT_TRUE(out.good());
    out << "kept";
  }
  ASSERT_EQ(binding_.DismountDrive('F'), 0);

  ASSERT_EQ(Mount(disk, 'F', /*readOnly=*/true), 0);
  EXPECT_EQ(ReadText(At('F', "KEEP.TXT")), "kept");
  {
    std::ofstream out(At('F', "NEW.TXT"));
    out << "must not land";
    out.flush();
    EXPECT_FALSE(out.good() && std::filesystem::exists(At('F', "NEW.TXT")))
        << "a read-only volume took a new file";
  }
  ASSERT_EQ(binding_.DismountDrive('F'), 0);
  ASSERT_EQ(Mount(disk, 'F'), 0);
  EXPECT_FALSE(std::filesystem::exists(At('F', "NEW.TXT")));
  EXPECT_EQ(ReadText(At('F', "KEEP.TXT")), "kept");
  ASSERT_EQ(binding_.DismountDrive('F'), 0);
}

TEST_F(DriverMountTest, LettersDuplicatesBusyVolumesAndWrongKeys) {
  uint32_t disk = MakeVolume(1);
  binding_.StartServices();
  ASSERT_EQ(Mount(disk, 'E'), 0);
  EXPECT_EQ(Mount(disk, 'F'), kResultAlreadyMounted);

  // A file held open keeps the letter: dismount says busy after its retries.
  {
    int fd = ::open(At('E', "OPEN.TXT").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(binding_.DismountDrive('E'), kResultBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    EXPECT_EQ(binding_.DismountAll(0xFFFFFFFF), kResultBusy);
    ::close(fd);
  }
  MountTable table;
  ASSERT_EQ(binding_.QueryMounts(&table), 0);
  EXPECT_EQ(table.mask, 1u << 4);

  // A second volume asking for the taken letter gets the first free one from D.
  block_.fill(0);
  uint32_t second = MakeVolume(3);
  ASSERT_EQ(Mount(second, 'E'), 0);
  ASSERT_EQ(binding_.QueryMounts(&table), 0);
  EXPECT_EQ(table.mask, (1u << 4) | (1u << 3));
  EXPECT_EQ(table.diskNumber[3], second);
  EXPECT_EQ(binding_.DismountAll(0xFFFFFFFF), 1);
  ASSERT_EQ(binding_.QueryMounts(&table), 0);
  EXPECT_EQ(table.mask, 0u);

  // A key that does not open the key check sector never reaches the data area.
  auto wrong = block_;
  for (int i = 4; i < 36; ++i) wrong[i] ^= 0x5A;
  EXPECT_EQ(binding_.MountVolume(second, 'G', wrong.data(), RegionStart(), DataLength(), 1, 512), 86);
  // Outside the disk.
  EXPECT_EQ(binding_.MountVolume(second, 'G', block_.data(), RegionStart(), 1ull << 30, 1, 512),
            static_cast<int32_t>(ERROR_SECTOR_NOT_FOUND));
}

// A: and B: are the floppy drives' letters: a mount that asks for one of them gets the first free
// letter from D, as one asking for a taken letter does; the driver never holds A: or B:.
TEST_F(DriverMountTest, AskingForAOrBMountsOnTheFirstFreeLetterFromD) {
  uint32_t disk = MakeVolume(1);
  binding_.StartServices();
  const uint32_t inUse = DriveLetterSnapshot::Take().LogicalDrives();
  char firstFree = 0;
  for (char c = 'D'; c <= 'Z' && !firstFree; ++c)
    if (!(inUse >> (c - 'A') & 1)) firstFree = c;
  ASSERT_NE(firstFree, 0);
  for (char asked : {'A', 'B'}) {
    SCOPED_TRACE(asked);
    ASSERT_EQ(Mount(disk, asked), 0);
    MountTable table;
    ASSERT_EQ(binding_.QueryMounts(&table), 0);
    EXPECT_EQ(table.mask, 1u << (firstFree - 'A'));
    EXPECT_TRUE(std::filesystem::exists(Machine().DriveMountPoint(firstFree)));
    ASSERT_EQ(binding_.DismountDrive(firstFree), 0);
  }
}

TEST_F(DriverMountTest, Cipher2GoesToTheOldBuild) {
  uint32_t disk = MakeVolume(2);
  binding_.StartServices();
  ASSERT_EQ(Mount(disk, 'K'), 0);
  MountTable table;
  ASSERT_EQ(binding_.QueryMounts(&table), 0);
  EXPECT_EQ(table.mask, 1u << 10);
  EXPECT_EQ(table.diskNumber[10], disk);
  // The old build's driver holds it, not NorvaultNI's.
  testing::LoadedLibrary ni("NorvaultNI.dll");
  DriverOps ops{};
  ASSERT_TRUE(ni.Bind(&ops, installation::DriverAccessString()));
  EXPECT_EQ(ops.QueryMountTable(&table, nullptr), 0u);
  { std::ofstream out(At('K', "NEW.TXT")); out << "data"; }
  ASSERT_EQ(binding_.DismountDrive('K'), 0);
  ASSERT_EQ(Mount(disk, 'K'), 0);
  EXPECT_EQ(ReadText(At('K', "NEW.TXT")), "data");
  ASSERT_EQ(binding_.DismountDrive('K'), 0);
}

TEST_F(DriverMountTest, TheCounterCountsIdleSecondsAndASharedDiskStillMounts) {
  uint32_t disk = MakeVolume(4);
  binding_.StartServices();
  // Another opener of the disk makes the exclusive first attempt fail; the retry mounts.
  std::unique_ptr<PhysicalDrive> other;
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveRead, &other), ERROR_SUCCESS);
  ASSERT_EQ(Mount(disk, 'H'), 0);
  other.reset();
  MountTable table;
  uint32_t removable = 0;
  ASSERT_EQ(binding_.QueryMounts(&table, &removable), 0);
  EXPECT_EQ(removable, 1u << 7);  // mounted as removable media
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  int32_t idle = binding_.QueryDriveCounter('H');
  EXPECT_GE(idle, 2);
  EXPECT_LT(idle, 10);
  {
    // Writing through the volume resets it.
    int fd = ::open(At('H', "BUSY.TXT").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  EXPECT_LE(binding_.QueryDriveCounter('H'), 1);
  EXPECT_EQ(binding_.QueryDriveCounter('Q'), kCounterRequestFailed);  // neither build holds Q
  ASSERT_EQ(binding_.DismountDrive('H'), 0);
}

// Mount points and loop devices that still refer to this test's machine root.
std::vector<std::string> LeftoversUnder(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);)
    if (line.find(root.string()) != std::string::npos) found.push_back(line);
  std::error_code ec;
  for (const auto& dev : std::filesystem::directory_iterator("/sys/block", ec)) {
    std::string backing = ReadText(dev.path() / "loop" / "backing_file");
    if (backing.find(root.string()) != std::string::npos) found.push_back(dev.path().string() + " " + backing);
  }
  return found;
}

TEST_F(DriverMountTest, AKilledDriverLeavesNothingBehindAfterTheNextStart) {
  uint32_t disk = MakeVolume(4);
  binding_.StartServices();
  ASSERT_EQ(Mount(disk, 'E'), 0);
  { std::ofstream out(At('E', "KEEP.TXT")); out << "kept"; }
  ::sync();
  ServiceStatus st;
  ASSERT_EQ(ServiceManager(Machine()).QueryStatus("NorvaultNI", &st), ERROR_SUCCESS);
  ASSERT_EQ(::kill(st.pid, SIGKILL), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (DeviceAnswers(Machine(), "NorvaultNI") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  MountTable table;
  EXPECT_EQ(binding_.QueryMounts(&table), kResultNoDevice);
  EXPECT_EQ(table.mask, 0u);

  // The program restarts the services; the new driver clears what the old one left.
  binding_.StartServices();
  ASSERT_EQ(binding_.QueryMounts(&table), 0);
  EXPECT_EQ(table.mask, 0u);
  EXPECT_EQ(LeftoversUnder(RootPath()), std::vector<std::string>{});
  ASSERT_EQ(Mount(disk, 'E'), 0);
  EXPECT_EQ(ReadText(At('E', "KEEP.TXT")), "kept");
  ASSERT_EQ(binding_.DismountDrive('E'), 0);
  EXPECT_EQ(LeftoversUnder(RootPath()), std::vector<std::string>{});
}

TEST_F(DriverMountTest, StoppingTheServiceTakesEveryVolumeDownEvenABusyOne) {
  uint32_t disk = MakeVolume(4);
  binding_.StartServices();
  ASSERT_EQ(Mount(disk, 'E'), 0);
  int fd = ::open(At('E', "HELD.TXT").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ServiceStatus st;
  ServiceManager sm(Machine());
  ASSERT_EQ(sm.Stop("NorvaultNI", &st), ERROR_SUCCESS);
  // Detaching a busy volume may outlast the stop call's own wait (it then reports stop pending,
  // as Windows does); the service must still end by itself.
  for (int i = 0; i < 150 && st.state != kServiceStopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(sm.QueryStatus("NorvaultNI", &st), ERROR_SUCCESS);
  }
  EXPECT_EQ(st.state, kServiceStopped);
  ::close(fd);
  EXPECT_EQ(LeftoversUnder(RootPath()), std::vector<std::string>{});
  for (const auto& entry : ReadDriveLetters()) EXPECT_NE(entry.letter, 'E') << "the letter stayed defined";
}

}  // namespace
}  // namespace kelvara
