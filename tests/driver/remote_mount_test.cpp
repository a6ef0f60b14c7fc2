// A volume lent by our remote server, mounted by the driver over its own data connection: files
// written through the remote letter land encrypted on the server's disk and read back through a
// local mount of the same volume.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../driverctl/driver_test_support.h"
#include "../remote/remote_test_support.h"
#include "platform/fuse_block_file.h"
#include "platform/mount_backends.h"
#include "remote/remote_server.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

using driver::DriverBinding;
using driver::MountTable;
using testing::RawSocket;

// Runs server and client on one machine: a RemoteManager lends a virtual disk while the driver
// mounts the volume on it over the loopback interface. SetUp formats the volume and starts the
// server; a test then starts the services, logs in on control_, mounts R and uses it. After
// dismounting R and closing control_, it mounts the same volume locally as E, so that the verdict
// does not rest on the remote path alone.
constexpr uint64_t kMiB = 1 << 20;

class RemoteMountTest : public testing::DriverFixture {
 protected:
  // Makes the volume first and starts the server last. block_ receives the key block that local
  // and remote mounts both pass to the driver.
  void SetUp() override {
    DriverFixture::SetUp();
    if (auto why = testing::DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    vol_.disk = AddVirtualDisk(64 * kMiB, 512, false);
    vol_.partitionStart = kMiB;
    vol_.partitionLength = 32 * kMiB;
    ASSERT_TRUE(testing::WriteMbr(vol_.disk, {{kMiB, 32 * kMiB}}, 0x12));
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(vol_.disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    char password[] = "volume-password";
    WinError error = 0;
    auto format = [this](const char* path, uint32_t ol, uint32_t oh, uint32_t ll, uint32_t lh, const uint8_t* block,
                         uint32_t c, uint32_t s) {
      // Offset and length arrive as 32-bit halves and are joined: high 1 and low 0 give
      // 4294967296. The cast comes before the shift, since shifting a 32-bit value by 32 is
      // undefined.
      return binding_.FormatVolume(path, uint64_t(oh) << 32 | ol, uint64_t(lh) << 32 | ll, block, c, s);
    };
    ASSERT_EQ(CreateSecureHeader(vol_.disk, drive.get(), 64 * kMiB, vol_.partitionStart, vol_.partitionLength,
                                 "lent volume", password, 4, 0, 512, &error, block_.data(), nullptr, format),
              1)
        << "error " << error;
    drive.reset();

    machine_ = std::make_unique<LocalRemoteMachine>([](std::vector<LocalMount>* m) {
      m->clear();
      return 0u;
    });
    RemoteServerOptions options;
    options.firewallRule = false;
    options.interfaces = [] { return std::vector<uint32_t>{}; };
    manager_ = std::make_unique<RemoteManager>(&window_, machine_.get(), options);
    // Port 0 lets the system choose a free port; after Start, BoundPort() tells Login and Mount
    // which one it is.
    manager_->SetPort(0);
    manager_->SetPasswords("rw", 2, "ro", 2);
    ASSERT_EQ(manager_->Start(), ERROR_SUCCESS);
  }
  // The control connection goes before the server it is connected to, and the server before the
  // fixture's own teardown. After a skipped SetUp manager_ is null and the reset does nothing.
  void TearDown() override {
    control_.Close();
    manager_.reset();
    DriverFixture::TearDown();
  }

  // An authenticated control connection from this PC: the server then admits its data connections.
  uint8_t Login(const std::string& password) {
    return testing::LoginControl(control_, manager_->BoundPort(), password);
  }
  // Zero address and port ask for a local mount. Otherwise both are passed in network byte order,
  // the order in which QueryMounts reports the address.
  int32_t Mount(char letter, bool remote) {
    return binding_.MountVolume(vol_.disk, letter, block_.data(), vol_.RegionStart(), vol_.DataLength(), 1, 512,
                                remote ? htonl(INADDR_LOOPBACK) : 0,
                                remote ? htons(static_cast<uint16_t>(manager_->BoundPort())) : 0);
  }
  std::filesystem::path At(char letter, const char* name) { return Machine().DriveMountPoint(letter) / name; }
  static std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::SecureDisk vol_;
  DriverBinding binding_;
  std::array<uint8_t, 128> block_{};
  RemoteNoticeQueue window_;
  // Declared before manager_, which is given a raw pointer to it, so that it is destroyed later.
  std::unique_ptr<LocalRemoteMachine> machine_;
  std::unique_ptr<RemoteManager> manager_;
  RawSocket control_;
};

TEST_F(RemoteMountTest, FilesWrittenThroughTheRemoteLetterAreOnTheServersDisk) {
  binding_.StartServices();
  EXPECT_NE(Mount('R', true), 0) << "no data connection without an authenticated control connection";
  ASSERT_EQ(Login("rw"), 25);
  ASSERT_EQ(Mount('R', true), 0);
  MountTable table;
  ASSERT_EQ(binding_.QueryMounts(&table), 0);
  EXPECT_EQ(table.remoteAddress['R' - 'A'], htonl(INADDR_LOOPBACK));
  const std::string text = "written on the client, kept on the server";
  {
    std::ofstream out(At('R', "REMOTE.TXT"));
    ASSERT_TRUE(out.good()) << "the remote letter's file system is not mounted";
    out << text;
  }
  ASSERT_EQ(binding_.DismountDrive('R'), 0);
  control_.Close();

  auto raw = testing::ReadDiskBytes(Machine(), vol_.disk, vol_.RegionStart(), vol_.DataLength());
  EXPECT_EQ(std::string(raw.begin(), raw.end()).find(text), std::string::npos) << "plaintext on the server's disk";

  ASSERT_EQ(Mount('E', false), 0);
  EXPECT_EQ(ReadText(At('E', "REMOTE.TXT")), text);
  ASSERT_EQ(binding_.DismountDrive('E'), 0);
}

// The remote letter's block file is as long as the local one and its last sector is the data
// area's last sector on the server's disk: written remotely, it reads back through a local mount.
TEST_F(RemoteMountTest, TheLastDataSectorIsReachableThroughTheRemoteMount) {
  binding_.StartServices();
  ASSERT_EQ(Login("rw"), 25);
  ASSERT_EQ(Mount('R', true), 0);
  const auto remoteFile = BlockFileFolder(Machine(), 'R') / kBlockFileName;
  const uint64_t size = vol_.DataLength();
  std::vector<char> tail(512), back(512);
  // The 12-character text repeats: byte 12 is 'l' again, and the 512 bytes hold 42 whole copies
  // and 8 characters more.
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>("last sector "[i % 12]);
  {
    int fd = ::open(remoteFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << remoteFile;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    EXPECT_EQ(::pwrite(fd, tail.data(), 512, static_cast<off_t>(size - 512)), 512) << std::strerror(errno);
    EXPECT_EQ(::pread(fd, back.data(), 512, static_cast<off_t>(size - 512)), 512) << std::strerror(errno);
    EXPECT_EQ(back, tail);
    EXPECT_LT(::pwrite(fd, tail.data(), 512, static_cast<off_t>(size)), 1) << "one sector past the data area";
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  ASSERT_EQ(binding_.DismountDrive('R'), 0);
  control_.Close();
  auto raw = testing::ReadDiskBytes(Machine(), vol_.disk, vol_.partitionStart + vol_.partitionLength - 512, 512);
  // find returns 0 when the sector begins with the pattern, which is what plaintext would give.
  EXPECT_NE(std::string(raw.begin(), raw.end()).find("last sector"), 0u) << "the sector is stored enciphered";

  ASSERT_EQ(Mount('E', false), 0);
  {
    int fd = ::open((BlockFileFolder(Machine(), 'E') / kBlockFileName).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // back still holds the bytes of the remote read; without clearing it, a read that delivered
    // nothing could still pass the comparison.
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(::pread(fd, back.data(), 512, static_cast<off_t>(size - 512)), 512);
    EXPECT_EQ(back, tail) << "the local mount reads what the remote one wrote";
    ::close(fd);
  }
  ASSERT_EQ(binding_.DismountDrive('E'), 0);
}

// Mount passes the same key block as in the other tests, so the read-only state comes from the
// "ro" login, answered with 26 instead of 25.
TEST_F(RemoteMountTest, AReadOnlyGrantMountsTheRemoteVolumeReadOnly) {
  binding_.StartServices();
  ASSERT_EQ(Login("ro"), 26);
  ASSERT_EQ(Mount('R', true), 0);
  {
    // The stream's state is not checked, since a write may be accepted into a cache before it is
    // refused; the local mount below decides.
    std::ofstream out(At('R', "NEW.TXT"));
    out << "must not land";
    out.flush();
  }
  ASSERT_EQ(binding_.DismountDrive('R'), 0);
  control_.Close();
  ASSERT_EQ(Mount('E', false), 0);
  EXPECT_FALSE(std::filesystem::exists(At('E', "NEW.TXT")));
  ASSERT_EQ(binding_.DismountDrive('E'), 0);
}

}  // namespace
}  // namespace kelvara
