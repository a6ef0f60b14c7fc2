// A secure-volume header made while the web service's clock is installed records the server's
// time as its creation time, and the local clock's when the service cannot be reached.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "platform/physical_drive.h"
#include "securevol/secure_header.h"
#include "web/web_service.h"
#include "web_fixture.h"

namespace kelvara::testing {
namespace {

constexpr uint64_t kDiskBytes = 16ull << 20;
constexpr uint64_t kStart = 1ull << 20;
constexpr uint64_t kLength = 8ull << 20;

class WebHeaderTimeTest : public WebTest {
 protected:
  void TearDown() override {
    SetTrustedTimeSource({});
    WebTest::TearDown();
  }

  // Creates a header on a new virtual disk and reads its creation time back with the password.
  SystemTime CreateAndReadCreationTime() {
    uint32_t disk = AddVirtualDisk(kDiskBytes);
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    char password[32];
    std::snprintf(password, sizeof password, "%s", "time pw");
    WinError error = 0;
    // Only the header matters here; the data area's formatter belongs to the driver-control library.
    auto noFormat = [](const char*, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) {
      return 0;
    };
    EXPECT_EQ(CreateSecureHeader(disk, drive.get(), kDiskBytes, kStart, kLength, "t", password, 1, 0, 512, &error,
                                 nullptr, nullptr, noFormat),
              1)
        << "error " << error;
    drive.reset();
    SecureVolumeLocation where;
    where.diskNumber = disk;
    where.partitionStartByte = kStart;
    where.partitionLengthBytes = kLength;
    SecureHeaderInfo info;
    std::snprintf(password, sizeof password, "%s", "time pw");
    EXPECT_EQ(ReadSecureHeaderInRegion(where, password, &info, nullptr, &error), 1) << "error " << error;
    SystemTime t;
    EXPECT_TRUE(OleDateToSystemTime(info.creationTime, &t));
    return t;
  }
};

TEST_F(WebHeaderTimeTest, HeaderRecordsTheServerTime) {
  server.SetReply("/appprocess/check_time.php", 200, "SUCCT|2031/07/04/08/09/10");
  ASSERT_TRUE(web::ProbeWebService());
  web::InstallTrustedTimeSource();
  SystemTime t = CreateAndReadCreationTime();
  EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
            std::vector<int>({2031, 7, 4, 8, 9, 10}));
}

TEST_F(WebHeaderTimeTest, HeaderFallsBackToTheLocalClock) {
  RefusingLoopbackPort refusing;
  PointAt("127.0.0.1", "127.0.0.1", refusing.Port());
  EXPECT_FALSE(web::ProbeWebService());
  web::InstallTrustedTimeSource();
  SystemTime local = LocalSystemTime();
  SystemTime t = CreateAndReadCreationTime();
  EXPECT_NEAR(SystemTimeToOleDate(t) * 86400.0, SystemTimeToOleDate(local) * 86400.0, 5.0);
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace kelvara::testing
