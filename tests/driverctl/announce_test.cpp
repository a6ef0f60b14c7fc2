// Drive announcements end to end, as root with FUSE: a secure volume mounted through the binding
// and the real driver is announced to a running device monitor as an arrival (twice) with its
// letter's bit; dismounting announces remove-pending and remove-complete, and on Windows 10 the
// binding's own remove-complete with the media flag, which older versions never send. The letter
// of a volume mounted as removable media is a removable drive, otherwise a fixed one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "driver_test_support.h"
#include "platform/device_monitor.h"
#include "platform/drive_letters.h"
#include "platform/fuse_block_file.h"
#include "platform/physical_drive.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

using namespace driver;
using namespace std::chrono_literals;

// The volume starts at 1 MiB and is 40 MiB long, so it ends at 41 MiB, inside the 64 MiB disk that
// MakeVolume adds. AMountByAnotherProcessIsHeardHere names the same start as "1M", so the two must
// change together.
constexpr uint64_t kStart = 1 << 20;
constexpr uint64_t kLength = 40ull << 20;
// Bit 0 stands for A:, so E: is bit 4 and the mask is 0x10; F: would be 0x20.
constexpr uint32_t kLetterE = 1u << 4;

// What a device-change listener heard, in order.
struct Heard {
  uint32_t event;
  uint32_t unitMask;
  uint16_t flags;
  // Comparing whole vectors of Heard checks the number, the order and the fields of the
  // announcements in one EXPECT_EQ.
  bool operator==(const Heard&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Heard& h) {
  // The stream goes back to decimal before the flags, because std::hex stays in force until it is
  // changed.
  return out << "{0x" << std::hex << h.event << ", mask 0x" << h.unitMask << ", flags " << std::dec << h.flags << "}";
}

class AnnounceTest : public testing::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // GTEST_SKIP leaves SetUp here, but TearDown still runs, so monitor_ can be null there.
    if (auto why = testing::DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // Formatting needs the library but no running driver, so it can come before StartServices.
    disk_ = MakeVolume();
    binding_.StartServices();
    monitor_ = std::make_unique<DeviceMonitor>(Machine());
    ASSERT_EQ(monitor_->Start([this](const DeviceChangeEvent& e) {
      // The callback shares heard_ with the test body. Its checks are EXPECT, which do not return,
      // so an announcement with a wrong record is still stored and counted.
      std::lock_guard lock(mutex_);
      // Every announcement of a volume carries the record as Windows lays it out.
      EXPECT_TRUE(e.hasVolume);
      // The fields add up to 18 bytes (four of 4 bytes and the 2-byte flags), and alignment rounds
      // the record up to 20. Device type 2 is a logical volume.
      EXPECT_EQ(e.volume.size, 20u);
      EXPECT_EQ(e.volume.deviceType, 2u);
      EXPECT_EQ(e.volume.reserved, 0u);
      EXPECT_EQ(e.source, DeviceEventSource::kAnnouncement);
      heard_.push_back({e.event, e.volume.unitMask, e.volume.flags});
      changed_.notify_all();
    }),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // heard_, changed_ and mutex_ are declared after monitor_ and so are destroyed before it.
    // Stopping here keeps the callback from running against members that are already gone.
    if (monitor_) monitor_->Stop();
    DriverFixture::TearDown();
  }

  uint32_t MakeVolume() {
    uint32_t disk = AddVirtualDisk(64ull << 20);
    std::unique_ptr<PhysicalDrive> drive;
    // This handle stays open while the formatter opens the same disk by its path, so it must not
    // deny write sharing. The check is EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    // The kelvaractl mount further down types this same password on its standard input.
    char password[32] = "announce pw";
    WinError error = 0;
    // CreateSecureHeader hands over offset and length as 32-bit halves. The high half is widened
    // before the shift, since shifting a 32-bit value by 32 is undefined: high 1 and low 0x200
    // give 0x100000200.
    auto format = [this](const char* path, uint32_t ol, uint32_t oh, uint32_t ll, uint32_t lh, const uint8_t* block,
                         uint32_t c, uint32_t s) {
      return binding_.FormatVolume(path, uint64_t(oh) << 32 | ol, uint64_t(lh) << 32 | ll, block, c, s);
    };
    // Success is 1 here, unlike the mount calls, where it is 0. The key block comes back in
    // block_, and Mount passes it on, so this has to run before any Mount.
    EXPECT_EQ(CreateSecureHeader(disk, drive.get(), 64ull << 20, kStart, kLength, "alias", password, 4, 0, 512, &error,
                                 block_.data(), nullptr, format),
              1)
        << "error " << error;
    return disk;
  }
  int32_t Mount(uint32_t removable) {
    // The offset is the last sector of the volume's first MiB: 0x100000 + 0x100000 - 512 =
    // 0x1FFE00. The length leaves that MiB out, which gives 39 MiB.
    return binding_.MountVolume(disk_, 'E', block_.data(), kStart + 0x100000 - 512, kLength - 0x100000, removable,
                                512);
  }
  void SetWindowsVersion(const char* version) {
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
    ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
    // The stored length includes the terminating zero, as REG_SZ data does.
    ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, "WindowsVersion", REG_SZ, version,
                             std::strlen(version) + 1),
              ERROR_SUCCESS);
  }
  // Waits for count announcements, then a little longer for any that should not come; returns
  // them all and forgets them.
  std::vector<Heard> Take(size_t count) {
    std::unique_lock lock(mutex_);
    // The result of the wait is ignored: after 5 s without enough announcements the caller gets a
    // shorter list, and its comparison fails and prints it.
    changed_.wait_for(lock, 5s, [&] { return heard_.size() >= count; });
    // The lock is released for the extra wait; the callback needs it to add a late announcement.
    lock.unlock();
    std::this_thread::sleep_for(300ms);
    lock.lock();
    std::vector<Heard> out;
    // Swapping with an empty vector takes and clears the list under one lock, so nothing is lost
    // between two calls.
    out.swap(heard_);
    return out;
  }

  DriverBinding binding_;
  std::array<uint8_t, 128> block_{};
  uint32_t disk_ = 0;
  std::unique_ptr<DeviceMonitor> monitor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Heard> heard_;
};

const Heard kArrival{kDeviceArrival, kLetterE, 0};
const Heard kRemovePending{kDeviceRemovePending, kLetterE, 0};
const Heard kRemoveComplete{kDeviceRemoveComplete, kLetterE, 0};
const Heard kMediaRemoved{kDeviceRemoveComplete, kLetterE, kVolumeFlagMedia};

struct Scenario {
  const char* name;
  const char* windowsVersion;
  uint32_t removable;
  uint32_t driveType;
  bool mediaRemovedBroadcast;  // the binding's own broadcast after a dismount
};

// Without this, GoogleTest would print the parameter as raw bytes.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// AnnounceTest is already a test class, so the parameter comes from WithParamInterface;
// TestWithParam would add a second test base.
class AnnounceScenarioTest : public AnnounceTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(AnnounceScenarioTest, MountAndDismountAreAnnouncedWithTheLettersBit) {
  const Scenario& s = GetParam();
  // The version is written before the mount, so it is in place for the dismount whose broadcast
  // depends on it.
  SetWindowsVersion(s.windowsVersion);
  ASSERT_EQ(Mount(s.removable), 0);
  EXPECT_EQ(Take(2), (std::vector<Heard>{kArrival, kArrival}));
  EXPECT_EQ(GetDriveType('E'), s.driveType);
  // kelvaractl shows the same type in its own column.
  auto letters = testing::RunKelvaractl({"letters", "--json"});
  ASSERT_EQ(letters.exitCode, 0) << letters.err;
  auto table = nlohmann::json::parse(letters.out);
  // A table without a row for E: would pass the loop with nothing checked, hence the flag.
  bool listed = false;
  for (const auto& item : table)
    if (item["letter"] == "E:") {
      listed = true;
      EXPECT_EQ(item["driveType"], s.driveType);
      EXPECT_EQ(item["driveTypeName"], DriveTypeName(s.driveType));
    }
  EXPECT_TRUE(listed) << letters.out;

  ASSERT_EQ(binding_.DismountDrive('E'), 0);
  std::vector<Heard> expected{kRemovePending, kRemoveComplete};
  if (s.mediaRemovedBroadcast) expected.push_back(kMediaRemoved);
  // Three announcements for version 10.0, two for 6.1 and 5.0. A surplus third one on the older
  // versions arrives during Take's extra wait and breaks the comparison.
  EXPECT_EQ(Take(expected.size()), expected);
  EXPECT_EQ(binding_.LastBroadcastError(), ERROR_SUCCESS);
  EXPECT_EQ(GetDriveType('E'), kDriveTypeNoRootDir);
}

// Both 10.0 rows expect the media broadcast, one removable and one fixed, so it follows the
// version and not the kind of drive. The names become part of the test names and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, AnnounceScenarioTest,
                         ::testing::Values(Scenario{"Windows10Removable", "10.0", 1, kDriveTypeRemovable, true},
                                           Scenario{"Windows10Fixed", "10.0", 0, kDriveTypeFixed, true},
                                           Scenario{"Windows7Removable", "6.1", 1, kDriveTypeRemovable, false},
                                           Scenario{"Windows2000Fixed", "5.0", 0, kDriveTypeFixed, false}),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

TEST_F(AnnounceTest, DismountAllBroadcastsMediaRemovalOnlyForAGivenMask) {
  ASSERT_EQ(Mount(1), 0);
  EXPECT_EQ(Take(2), (std::vector<Heard>{kArrival, kArrival}));
  // Everything (mask 0xFFFFFFFF): the library's announcements only.
  ASSERT_NE(binding_.DismountAll(0xFFFFFFFFu), 0);
  EXPECT_EQ(Take(2), (std::vector<Heard>{kRemovePending, kRemoveComplete}));

  ASSERT_EQ(Mount(1), 0);
  EXPECT_EQ(Take(2), (std::vector<Heard>{kArrival, kArrival}));
  // DismountAll reports success with a nonzero value, DismountDrive with 0. A mask that names E:
  // adds the media broadcast, which the call with all bits set did not.
  ASSERT_NE(binding_.DismountAll(kLetterE), 0);
  EXPECT_EQ(Take(3), (std::vector<Heard>{kRemovePending, kRemoveComplete, kMediaRemoved}));

  // A refused mount (the same volume twice) announces nothing.
  ASSERT_EQ(Mount(1), 0);
  // Drops the two arrivals of the mount that worked, so that the next Take sees what the refused
  // one announced.
  Take(2);
  EXPECT_EQ(Mount(1), kResultAlreadyMounted);
  // With a count of 0 the first wait ends at once, and the 300 ms after it are the time in which
  // nothing may arrive.
  EXPECT_TRUE(Take(0).empty());
  ASSERT_EQ(binding_.DismountDrive('E'), 0);
  EXPECT_EQ(Take(3), (std::vector<Heard>{kRemovePending, kRemoveComplete, kMediaRemoved}));
}

TEST_F(AnnounceTest, AMountByAnotherProcessIsHeardHere) {
  // kelvaractl, as a script beside the program would run it.
  std::string volume = std::to_string(disk_) + ":1M";
  auto mount = testing::RunKelvaractl({"mount", volume, "--letter", "F", "--password-stdin"}, "announce pw\n");
  ASSERT_EQ(mount.exitCode, 0) << mount.err;
  const uint32_t f = 1u << 5;
  EXPECT_EQ(Take(2), (std::vector<Heard>{{kDeviceArrival, f, 0}, {kDeviceArrival, f, 0}}));
  EXPECT_EQ(GetDriveType('F'), kDriveTypeRemovable) << "kelvaractl mounts as removable media unless --fixed";
  auto letters = testing::RunKelvaractl({"letters"});
  ASSERT_EQ(letters.exitCode, 0) << letters.err;
  EXPECT_NE(letters.out.find("TYPE"), std::string::npos) << letters.out;
  EXPECT_NE(letters.out.find("removable"), std::string::npos) << letters.out;

  auto dismount = testing::RunKelvaractl({"dismount", "F:"});
  ASSERT_EQ(dismount.exitCode, 0) << dismount.err;
  // This test sets no WindowsVersion, and the media broadcast still comes, as in the 10.0
  // scenarios.
  EXPECT_EQ(Take(3), (std::vector<Heard>{{kDeviceRemovePending, f, 0},
                                         {kDeviceRemoveComplete, f, 0},
                                         {kDeviceRemoveComplete, f, kVolumeFlagMedia}}));
}

}  // namespace
}  // namespace kelvara
