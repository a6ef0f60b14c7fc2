// The driver-control library builds through their only export, against the real driver
// daemons started by the service manager.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "driver_test_support.h"
#include "driverctl/volume_formatter.h"
#include "platform/device_socket.h"
#include "platform/installation_settings.h"
#include "platform/registry_hive.h"
#include "platform/virtual_disk.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

using namespace driver;
using testing::DriverFixture;
using testing::LoadedLibrary;

// The slots do not share one sign of success: InstallService, RemoveService and DismountAll give 1
// when they worked and 0 when they did not, while FormatVolume, MountVolume and QueryMountTable
// give 0 or a result code. Read each expected number below with that in mind.
class DriverLibraryTest : public DriverFixture {};

TEST_F(DriverLibraryTest, TheExportRefusesEverythingButTheExactCall) {
  LoadedLibrary lib("NorvaultNI.dll");
  ASSERT_NE(lib.Export(), nullptr);
  std::string access = installation::DriverAccessString();
  // The rows with 25 and 27 characters miss the right length by one only while this holds.
  ASSERT_EQ(access.size(), 26u);
  std::string other = access;
  // Flips the case of one letter, so length and spelling stay right and only an exact comparison
  // can refuse it. A character without case would come back unchanged, which the next assertion
  // catches.
  other[3] = static_cast<char>(std::islower(static_cast<unsigned char>(other[3])) ? std::toupper(other[3]) : std::tolower(other[3]));
  ASSERT_NE(other, access) << "the access string needs a letter at index 3 for the case test";
  struct Case {
    const char* what;
    uint32_t size;
    std::string text;
    bool nullText;
  } cases[] = {
      {"size - 1", sizeof(DriverOps) - 1, access, false},
      {"size + 1", sizeof(DriverOps) + 1, access, false},
      {"the 32-bit size", 40, access, false},
      {"25 characters", sizeof(DriverOps), access.substr(0, 25), false},
      {"27 characters", sizeof(DriverOps), access + "x", false},
      {"another case", sizeof(DriverOps), other, false},
      {"no string", sizeof(DriverOps), "", true},
  };
  for (const auto& c : cases) {
    DriverOps ops;
    // The pattern shows any write: a refused call must leave the table as it was, with no slot
    // filled in.
    std::memset(&ops, 0xAB, sizeof ops);
    EXPECT_EQ(lib.Export()(&ops, c.size, c.nullText ? nullptr : c.text.c_str()), 0) << c.what;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&ops);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof ops, [](uint8_t b) { return b == 0xAB; })) << c.what;
  }
  // Size and string are right here, so the missing table alone is the reason for the refusal.
  EXPECT_EQ(lib.Export()(nullptr, sizeof(DriverOps), access.c_str()), 0);

  DriverOps ops{};
  ASSERT_EQ(lib.Export()(&ops, sizeof ops, access.c_str()), 1);
  EXPECT_NE(ops.IsServiceRunning, nullptr);
  EXPECT_NE(ops.MountVolume, nullptr);
  EXPECT_NE(ops.GetDriverVersion, nullptr);

  // The access string is a setting: a value in the hive replaces the built-in one.
  std::unique_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::Open(Machine().RegistryFile(), &hive), ERROR_SUCCESS);
  ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, installation::kKey), ERROR_SUCCESS);
  std::string replaced = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, installation::kKey, "DriverAccessString", REG_SZ, replaced.c_str(),
                           replaced.size() + 1),
            ERROR_SUCCESS);
  // The library was loaded before the value changed and is not loaded again, so the export reads
  // the setting at each call. The string accepted a moment ago is now refused.
  EXPECT_EQ(lib.Export()(&ops, sizeof ops, access.c_str()), 0);
  EXPECT_EQ(lib.Export()(&ops, sizeof ops, replaced.c_str()), 1);
}

TEST_F(DriverLibraryTest, ServiceControlInstallsStartsAndRemovesEachBuildsDriver) {
  // Both builds go through the same steps; the names, image path and version to expect come from
  // the build's own record.
  for (const DriverBuild* build : {&kBuildNI, &kBuildOld}) {
    SCOPED_TRACE(build->serviceName);
    LoadedLibrary lib(build->libraryFile);
    DriverOps ops{};
    ASSERT_TRUE(lib.Bind(&ops, installation::DriverAccessString()));
    // Version 0 means that no device answered; it is not an error code.
    EXPECT_EQ(ops.GetDriverVersion(), 0u);  // no device yet
    EXPECT_EQ(ops.IsServiceRunning(), 0);
    ASSERT_EQ(ops.InstallService(), 1);
    EXPECT_EQ(ops.IsServiceRunning(), 1);
    EXPECT_EQ(ops.InstallService(), 1);  // already so
    // Each build accepts its own driver's version.
    EXPECT_EQ(ops.GetDriverVersion(), build->driverVersion);
    MountTable table;
    // The table is filled with 0xEE and extra set to 7 beforehand, so the zeros checked below must
    // have been written by the query.
    std::memset(&table, 0xEE, sizeof table);
    uint32_t extra = 7;
    EXPECT_EQ(ops.QueryMountTable(&table, &extra), 0u);
    EXPECT_EQ(table.mask, 0u);
    EXPECT_EQ(extra, 0u);
    ServiceConfig config;
    ASSERT_EQ(ServiceManager(Machine()).QueryConfig(build->serviceName, &config), ERROR_SUCCESS);
    EXPECT_EQ(config.imagePath, build->imagePath);
    EXPECT_EQ(config.type, kServiceKernelDriver);
    EXPECT_EQ(config.startType, kServiceDemandStart);

    // The driver is still running at this point, so removal has to stop it as well: afterwards
    // neither the service entry nor the device may be left.
    EXPECT_EQ(ops.RemoveService(), 1);
    EXPECT_FALSE(ServiceManager(Machine()).Exists(build->serviceName));
    EXPECT_FALSE(DeviceAnswers(Machine(), build->deviceName));
    EXPECT_EQ(ops.RemoveService(), 1);  // absent counts as removed
    // Without a device each slot has its own answer: a result code from the table query, a counter
    // code from the drive counter and plain 0 from DismountAll. The second argument of the query
    // may be null.
    EXPECT_EQ(ops.QueryMountTable(&table, nullptr), static_cast<uint32_t>(kResultNoDevice));
    EXPECT_EQ(ops.QueryDriveCounter('E'), kCounterNoDevice);
    EXPECT_EQ(ops.DismountAll(), 0);
  }
}

TEST_F(DriverLibraryTest, AStoppedServiceIsDeletedAndCreatedAfresh) {
  ServiceManager sm(Machine());
  ServiceConfig stale;
  stale.name = "NorvaultNI";
  stale.imagePath = "System32\\drivers\\Outdated.sys";
  // The service is registered with another image path but never started, so it exists in the
  // stopped state.
  ASSERT_EQ(sm.Create(stale), ERROR_SUCCESS);
  LoadedLibrary lib("NorvaultNI.dll");
  DriverOps ops{};
  ASSERT_TRUE(lib.Bind(&ops, installation::DriverAccessString()));
  // The question has a side effect: finding the service stopped, it deletes the entry, as the next
  // line checks. InstallService then creates a new one, and the outdated image path does not
  // survive.
  EXPECT_EQ(ops.IsServiceRunning(), 0);
  EXPECT_FALSE(sm.Exists("NorvaultNI"));
  ASSERT_EQ(ops.InstallService(), 1);
  ServiceConfig now;
  ASSERT_EQ(sm.QueryConfig("NorvaultNI", &now), ERROR_SUCCESS);
  EXPECT_EQ(now.imagePath, "System32\\drivers\\NorvaultNI.sys");
  EXPECT_EQ(ops.GetDriverVersion(), 261u);
}

TEST_F(DriverLibraryTest, RequestsOnAnIdleDriverGiveTheirResultCodes) {
  LoadedLibrary lib("NorvaultNI.dll");
  DriverOps ops{};
  ASSERT_TRUE(lib.Bind(&ops, installation::DriverAccessString()));
  ASSERT_EQ(ops.InstallService(), 1);
  uint8_t key[32] = {1, 2, 3};
  auto block = testing::RawKeyBlock(1, key);
  const char* path = "\\Device\\Harddisk0";
  EXPECT_EQ(ops.DismountDrive(0, 'E'), static_cast<int32_t>(ERROR_INVALID_DRIVE));  // not mounted
  EXPECT_EQ(ops.DismountDrive(0, '3'), 1);  // not a letter: the request fails
  EXPECT_EQ(ops.DismountAll(), 1);
  // The device answers but E: is not mounted, which gives another code than the missing device in
  // the test above.
  EXPECT_EQ(ops.QueryDriveCounter('E'), kCounterRequestFailed);
  // The empty device path alone makes this fail; the other arguments are those of the calls below.
  EXPECT_EQ(ops.MountVolume(0, 0, 'E', "", block.data(), 0, 0, 0x100000, 0, 1, 512, 0, 0), kResultBusy);
  EXPECT_EQ(ops.MountVolume(0, 0, '?', path, block.data(), 0, 0, 0x100000, 0, 1, 512, 0, 0),
            static_cast<int32_t>(ERROR_INVALID_DRIVE));
  // A remote target whose server cannot be reached (nothing listens on port 1): the driver's data
  // connection fails and says so.
  EXPECT_EQ(ops.MountVolume(0, 0, 'E', path, block.data(), 0, 0, 0x100000, 0, 1, 512, 0x0100007F, 0x0100), 2250);
  // One flipped bit in the first byte spoils the block's magic number, so the block is refused
  // before its key is used. The copy keeps the good block for later calls.
  auto bad = block;
  bad[0] ^= 1;
  EXPECT_EQ(ops.MountVolume(0, 0, 'E', path, bad.data(), 0, 0, 0x100000, 0, 1, 512, 0, 0), kResultBadKeyBlock);
  EXPECT_EQ(ops.MountVolume(0, 0, 'E', path, nullptr, 0, 0, 0x100000, 0, 1, 512, 0, 0), kResultBadKeyBlock);
  // A cipher of the other build is refused by the driver.
  auto aes = testing::RawKeyBlock(2, key);
  // The block is well formed, so it passes the check that stopped the two calls before it, and the
  // refusal is a system error code instead of kResultBadKeyBlock.
  EXPECT_EQ(ops.MountVolume(0, 0, 'E', path, aes.data(), 0, 0, 0x100000, 0, 1, 512, 0, 0),
            static_cast<int32_t>(ERROR_INVALID_PARAMETER));
  // The driver is still there after all of that.
  EXPECT_EQ(ops.GetDriverVersion(), 261u);
}

TEST_F(DriverLibraryTest, TheDriverSurvivesMalformedRequests) {
  ServiceManager sm(Machine());
  LoadedLibrary lib("NorvaultNI.dll");
  DriverOps ops{};
  ASSERT_TRUE(lib.Bind(&ops, installation::DriverAccessString()));
  ASSERT_EQ(ops.InstallService(), 1);
  // The requests go straight to the device, because the library's own calls would not send such
  // lengths.
  std::unique_ptr<DeviceHandle> h;
  ASSERT_EQ(DeviceHandle::Open(Machine(), "NorvaultNI", &h), ERROR_SUCCESS);
  // Both buffers are larger than the longest length in the table (743), so a wrong length is wrong
  // for the driver without reading past the memory here.
  std::vector<uint8_t> in(800), out(800);
  uint32_t returned = 0;
  // The rows fall into three groups: a wrong input length gives ERROR_INVALID_PARAMETER, too
  // little room for the answer ERROR_INSUFFICIENT_BUFFER, and an unknown code
  // ERROR_INVALID_FUNCTION. A mount takes exactly 742 bytes, so 741 and 743 both fail, and 742
  // with room for 100 fails on the answer.
  struct Case {
    uint32_t code, inLength, outLength;
    WinError expected;
  } cases[] = {
      {kRequestMount, 741, 742, ERROR_INVALID_PARAMETER},
      {kRequestMount, 743, 743, ERROR_INVALID_PARAMETER},
      {kRequestMount, 742, 100, ERROR_INSUFFICIENT_BUFFER},
      {kRequestDismount, 8, 12, ERROR_INVALID_PARAMETER},
      {kRequestDismountAll, 12, 4, ERROR_INSUFFICIENT_BUFFER},
      {kRequestMountTable, 0, 705, ERROR_INSUFFICIENT_BUFFER},
      {kRequestVersion, 0, 3, ERROR_INSUFFICIENT_BUFFER},
      {kRequestDriveCounter, 8, 4, ERROR_INVALID_PARAMETER},
      {0x222004, 0, 4, ERROR_INVALID_FUNCTION},
      {0, 0, 0, ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h->Control(c.code, in.data(), c.inLength, out.data(), c.outLength, &returned), c.expected)
        << std::hex << c.code << " " << std::dec << c.inLength << "/" << c.outLength;
  // A mount request full of garbage gets a result, and the driver goes on.
  for (size_t i = 0; i < 742; ++i) in[i] = static_cast<uint8_t>(i * 7 + 3);
  // There are two levels of result: the request itself succeeds because its lengths are right,
  // while the outcome of the mount stands in the first four bytes of the answer and must not be 0.
  ASSERT_EQ(h->Control(kRequestMount, in.data(), 742, out.data(), 742, &returned), ERROR_SUCCESS);
  EXPECT_EQ(returned, 742u);
  uint32_t result = 0;
  std::memcpy(&result, out.data(), 4);
  EXPECT_NE(result, 0u);
  ServiceStatus st;
  ASSERT_EQ(sm.QueryStatus("NorvaultNI", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, kServiceRunning);
  EXPECT_EQ(ops.GetDriverVersion(), 261u);
}

// A device that answers the version request with something else than 261.
TEST_F(DriverLibraryTest, ADriverOfAnotherVersionIsRefusedWith166) {
  // This server takes the device name that the driver would use. No service is installed, so the
  // library talks to it as if it were the driver.
  std::unique_ptr<DeviceServer> server;
  ASSERT_EQ(DeviceServer::Listen(Machine(), "NorvaultNI", &server), ERROR_SUCCESS);
  // The serving thread alone changes this count, and the test reads it after join, so it needs no
  // lock.
  int requests = 0;
  std::thread serving([&] {
    server->Serve([&](uint32_t code, const std::vector<uint8_t>&, std::vector<uint8_t>* out, uint32_t* returned) {
      ++requests;
      // Other requests are counted before they are refused, so a call that went past the version
      // check would show in the total.
      if (code != kRequestVersion) return ERROR_INVALID_FUNCTION;
      uint32_t v = 260;
      std::memcpy(out->data(), &v, 4);
      *returned = 4;
      return ERROR_SUCCESS;
    });
  });
  LoadedLibrary lib("NorvaultNI.dll");
  DriverOps ops{};
  ASSERT_TRUE(lib.Bind(&ops, installation::DriverAccessString()));
  uint8_t key[32] = {};
  auto block = testing::RawKeyBlock(1, key);
  MountTable table;
  // Each of the six calls from here to GetDriverVersion asks for the version once and stops there,
  // which makes the six requests expected at the end.
  EXPECT_EQ(ops.QueryMountTable(&table, nullptr), static_cast<uint32_t>(kResultWrongVersion));
  EXPECT_EQ(ops.DismountDrive(0, 'E'), kResultWrongVersion);
  EXPECT_EQ(ops.MountVolume(0, 0, 'E', "\\Device\\Harddisk0", block.data(), 0, 0, 512, 0, 1, 512, 0, 0),
            kResultWrongVersion);
  // The counter reports a driver of another version in the same way as a missing device, and
  // DismountAll likewise gives its plain 0.
  EXPECT_EQ(ops.QueryDriveCounter('E'), kCounterNoDevice);
  EXPECT_EQ(ops.DismountAll(), 0);
  EXPECT_EQ(ops.GetDriverVersion(), 260u);  // the version query itself reports what it got
  // Serve runs until Stop is called; joining first would wait forever.
  server->Stop();
  serving.join();
  // Nothing but version requests reached the device: the library went no further.
  EXPECT_EQ(requests, 6);
}


constexpr uint64_t kMiB = 1ull << 20;

// Reads the disk's image file directly, past the driver and the drive handle. Bytes that cannot be
// read stay zero, so a failed read looks like an area that was never written.
std::vector<uint8_t> ImageBytes(const MachineRoot& root, uint32_t disk, uint64_t offset, size_t length) {
  std::vector<uint8_t> out(length);
  std::ifstream f(VirtualDisks(root).ImagePath(disk), std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  return out;
}

// The cause of a failed format is the thread's last error when slot 5 returns, and the new
// header reports it: here the disk is held without write sharing, as another program holds it.
TEST_F(DriverLibraryTest, AFailedFormatLeavesItsSystemErrorForTheCaller) {
  uint32_t disk = AddVirtualDisk(64 * kMiB, 512, false);
  std::unique_ptr<PhysicalDrive> held;
  // With read sharing only, others may open the disk for reading, but the formatter needs to
  // write, so its open is refused for as long as this handle lives.
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, kShareRead, &held), ERROR_SUCCESS);

  LoadedLibrary lib("NorvaultNI.dll");
  DriverOps ops{};
  ASSERT_TRUE(lib.Bind(&ops, installation::DriverAccessString()));
  uint8_t key[32] = {7};
  auto block = testing::RawKeyBlock(1, key);
  const std::string path = PhysicalDrivePath(disk);
  // Cleared first, so that the error found after the call can only come from it.
  SetThreadLastError(ERROR_SUCCESS);
  // Offset and length are given as low and high halves, and both high halves are 0. The result 250
  // says that the format failed but not why; the cause is in the last error, which is read before
  // any other call can replace it.
  EXPECT_EQ(ops.FormatVolume(path.c_str(), 2 * kMiB - 512, 0, 39 * kMiB, 0, block.data(), 1, 512), 250);
  EXPECT_EQ(ThreadLastError(), ERROR_SHARING_VIOLATION);

  DriverBinding binding;
  auto format = [&binding](const char* device, uint32_t ol, uint32_t oh, uint32_t ll, uint32_t lh,
                           const uint8_t* keyBlock, uint32_t cipher, uint32_t sector) {
    return binding.FormatVolume(device, uint64_t(oh) << 32 | ol, uint64_t(lh) << 32 | ll, keyBlock, cipher, sector);
  };
  char password[] = "secret1";
  WinError error = 0;
  // The same failure one level up: the header is written through the handle that is already held,
  // and then the formatter's own open fails. The call gives 0 and passes the cause on in error.
  EXPECT_EQ(CreateSecureHeader(disk, held.get(), 64 * kMiB, kMiB, 40 * kMiB, "", password, 1, 0, 512, &error, nullptr,
                               nullptr, format),
            0);
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION) << "the error of message 340 is the formatter's own";
}

// NorvaultNI formats only volumes its driver serves: cipher 2 belongs to the old build, whose
// formatter still takes it.
TEST_F(DriverLibraryTest, Cipher2IsFormattedByTheOldBuildOnly) {
  uint32_t disk = AddVirtualDisk(64 * kMiB, 512, false);
  const std::string path = PhysicalDrivePath(disk);
  // The sector just before the data area, at 2 MiB - 512 = 2096640. The 1024 bytes read from here
  // at the end are this sector and the first one of the data.
  const uint64_t keyCheck = 2 * kMiB - 512;
  uint8_t key[32] = {9};
  struct Case {
    const char* library;
    uint8_t cipher;
    int expected;
  } cases[] = {{"NorvaultNI.dll", 2, kFormatMissingArgument}, {"NorvaultNI.dll", 1, 0}, {"NorvaultNI.dll", 3, 0},
               {"NorvaultNI.dll", 4, 0},                      {"Norvault.dll", 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " cipher " + std::to_string(c.cipher));
    {
      // The cases share one disk, so 1 MiB to 3 MiB is zeroed first; otherwise a refused format
      // could seem to have written what an earlier case left. The block closes the handle before
      // the formatter opens the disk.
      std::unique_ptr<PhysicalDrive> drive;
      ASSERT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
      std::vector<uint8_t> zeros(2 * kMiB, 0);
      ASSERT_EQ(drive->WriteExact(kMiB, zeros.data(), static_cast<uint32_t>(zeros.size())), ERROR_SUCCESS);
    }
    LoadedLibrary lib(c.library);
    DriverOps ops{};
    ASSERT_TRUE(lib.Bind(&ops, installation::DriverAccessString()));
    auto block = testing::RawKeyBlock(c.cipher, key);
    // No service is installed in this test: formatting is done by the library itself, and so is
    // the refusal of cipher 2.
    EXPECT_EQ(ops.FormatVolume(path.c_str(), static_cast<uint32_t>(keyCheck), 0, 39 * kMiB, 0, block.data(), c.cipher,
                               512),
              c.expected);
    // A refused format must leave both sectors zero, so the result code and the bytes on the disk
    // have to agree.
    bool written = ImageBytes(Machine(), disk, keyCheck, 1024) != std::vector<uint8_t>(1024, 0);
    EXPECT_EQ(written, c.expected == 0) << "key check sector and boot sector";
  }
}

}  // namespace
}  // namespace kelvara
