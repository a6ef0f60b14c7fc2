// The login worker against a driver that answers from a table: the letter the driver really
// used, the texts handed to the main window, the tray only after a successful mount, the
// remote-writer query for a local volume, the server's address and port for a remote one, the
// order of its messages to the frame, and the request wiped in every case.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "login/driver_gate.h"
#include "login/login_worker.h"
#include "login_test_support.h"
#include "machine_root_fixture.h"

namespace kelvara::testing {
namespace {

// The fixture holds no state of its own. Tests build their own TableDriver, and where the worker
// runs, their own sink and request too, so no mount or wiped request carries over from one loop
// case to the next.
class LoginWorkerTest : public MachineRootTest {
 protected:
  // A request as the dialog fills it, for disk 3 with its key check sector at 2096640.
  void Fill(LoginRequest* r, char letter = 'E', bool tray = false) {
    r->selection.disk.diskNumber = 3;
    r->selection.disk.bytesPerSector = 512;
    r->selection.record.startingOffset = 1 << 20;
    // The partition starts at 1 MiB and the key check sector is the last sector of the MiB that
    // follows: 2097152 - 512 = 2096640. TableDriver stores this value as the region start, so it
    // is part of what identifies the mount afterwards.
    r->regionStart = (2u << 20) - 512;
    r->dataLength = 40u << 20;
    r->bytesPerSector = 512;
    // The bytes run from 1 to 128, so none is zero before the worker runs and Wiped can tell a
    // cleared block from an untouched one.
    for (size_t i = 0; i < 128; ++i) r->driverKeyBlock[i] = static_cast<uint8_t>(i + 1);
    // The pattern would leave 125 here, and TableDriver takes any nonzero byte 124 as a read-only
    // mount.
    r->driverKeyBlock[124] = 0;
    r->driveLetter = letter;
    r->tray = tray;
  }
  // Looks at the key block, the letter and the disk number. Fill sets the last two to nonzero
  // values, so zeros there can only come from the worker.
  static bool Wiped(const LoginRequest& r) {
    const uint8_t* b = r.driverKeyBlock.Data();
    return std::all_of(b, b + 128, [](uint8_t v) { return v == 0; }) && r.driveLetter == 0 &&
           r.selection.disk.diskNumber == 0;
  }
};

TEST_F(LoginWorkerTest, SuccessTellsTheLetterTheDriverUsedAndHidesToTheTrayWhenAsked) {
  struct Case {
    const char* what;
    bool tray;
    bool readOnlyMount;
    bool busyAsked;  // the letter asked for is taken: the driver moves on
    const char* text;
  } cases[] = {
      {"plain", false, false, false, "\n(E:) 드라이브에 로그인 되었습니다.\n"},
      {"moved and read-only, tray", true, true, true, "\n(F:) 드라이브에 로그인 되었습니다.\n(*읽기 전용)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableDriver driver;
    // E: belongs to disk 7, region 12345. The driver's search therefore steps from E to F, and the
    // entry at E cannot be mistaken for the volume of disk 3.
    if (c.busyAsked) driver.Put('E', 7, 12345);
    LoginServices services = driver.Services();
    int hidden = 0;
    services.hideMainWindow = [&] { ++hidden; };
    LoginRecordingSink sink;
    LoginRequest request;
    Fill(&request, 'E', c.tray);
    // Set after Fill, which clears the byte. TableDriver copies it into the table's read-only flag
    // for the letter it uses.
    request.driverKeyBlock[124] = c.readOnlyMount ? 1 : 0;
    LoginWorkerOutcome out = RunLoginWorker(request, services, sink);

    EXPECT_EQ(out.result, 0);
    ASSERT_EQ(driver.mounts.size(), 1u);
    const auto& m = driver.mounts[0];
    // The driver records the letter before it looks for a free one, so this is E even in the moved
    // case; F shows up only in the text.
    EXPECT_EQ(m.letter, 'E');
    EXPECT_EQ(m.disk, 3u);
    EXPECT_EQ(m.start, (2u << 20) - 512);
    EXPECT_EQ(m.length, 40u << 20);
    EXPECT_TRUE(m.removable) << "FixedDisk off: removable media";
    EXPECT_EQ(m.sector, 512u);
    EXPECT_EQ(m.address, 0u);
    EXPECT_EQ(m.port, 0u);
    EXPECT_EQ(m.block[0], 1) << "the key block as the dialog completed it";
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(hidden, c.tray ? 1 : 0);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, c.text);
    EXPECT_EQ(sink.messages[0].caption, "로그인");
    EXPECT_EQ(sink.messages[0].boxType, 0x40u);
    // The popup closes first, one second passes, the refresh comes last.
    EXPECT_EQ(sink.waits, 1);
    ASSERT_EQ(sink.commands.size(), 2u);
    EXPECT_EQ(sink.commands[0], kFrameCloseBusyPopup);
    EXPECT_EQ(sink.commands[1], kFrameRefresh);
    EXPECT_EQ(driver.sleeps, std::vector<uint32_t>{1000});
    EXPECT_TRUE(Wiped(request));
  }
}

TEST_F(LoginWorkerTest, FailureShowsTheResultCodeAndNeverHidesTheWindow) {
  for (int32_t code : {172, 156, 183}) {
    SCOPED_TRACE(code);
    TableDriver driver;
    // A nonzero result makes TableDriver return after recording the call but before Put, so the
    // mount can be inspected while the table stays empty.
    driver.mountResult = code;
    LoginServices services = driver.Services();
    int hidden = 0;
    services.hideMainWindow = [&] { ++hidden; };
    LoginRecordingSink sink;
    LoginRequest request;
    // The tray option is on, otherwise a hidden count of 0 would prove nothing.
    Fill(&request, 'E', true);
    request.fixedDisk = true;
    LoginWorkerOutcome out = RunLoginWorker(request, services, sink);
    EXPECT_EQ(out.result, code);
    EXPECT_EQ(hidden, 0);
    ASSERT_EQ(driver.mounts.size(), 1u);
    EXPECT_FALSE(driver.mounts[0].removable);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "로그인 할 수 없습니다.(" + std::to_string(code) + ")");
    EXPECT_EQ(sink.messages[0].caption, "로그인");
    EXPECT_EQ(sink.messages[0].boxType, 0x10u) << "error icon";
    EXPECT_EQ(sink.Count(kFrameRefresh), 1);
    EXPECT_TRUE(Wiped(request));
  }
}

TEST_F(LoginWorkerTest, VolumeAClientWritesToIsLoggedInReadOnly) {
  for (bool clientWrites : {false, true}) {
    SCOPED_TRACE(clientWrites);
    TableDriver driver;
    LoginServices services = driver.Services();
    // Fill uses disk 3, so 99 still standing after the run would mean the query was never made.
    uint32_t askedDisk = 99;
    uint64_t askedStart = 0;
    services.remoteWriterQuery = [&](uint32_t disk, uint64_t start) {
      askedDisk = disk;
      askedStart = start;
      return clientWrites;
    };
    LoginRecordingSink sink;
    LoginRequest request;
    Fill(&request);
    LoginWorkerOutcome out = RunLoginWorker(request, services, sink);
    EXPECT_EQ(askedDisk, 3u);
    EXPECT_EQ(askedStart, (2u << 20) - 512u) << "the region start the server's handles carry";
    ASSERT_EQ(driver.mounts.size(), 1u);
    // Fill left byte 124 at 0, so a 1 here was written by the worker between the query's answer
    // and the mount call.
    EXPECT_EQ(driver.mounts[0].block[124], clientWrites ? 1 : 0);
    EXPECT_EQ(out.readOnly, clientWrites);
  }
}

TEST_F(LoginWorkerTest, RemoteVolumeCarriesTheServersAddressAndPortAndIsMatchedByThem) {
  TableDriver driver;
  // A local volume with the same disk number and region start is mounted already.
  driver.Put('D', 3, (2u << 20) - 512);
  LoginServices services = driver.Services();
  bool asked = false;
  services.remoteWriterQuery = [&](uint32_t, uint64_t) { return asked = true; };
  LoginRecordingSink sink;
  LoginRequest request;
  // D: is taken by the local volume, so the driver puts this mount on E:. Both entries then have
  // disk 3 and the same region start, and differ only in address and port.
  Fill(&request, 'D');
  request.selection.remote = 1;
  std::snprintf(request.selection.serverAddress, sizeof request.selection.serverAddress, "192.168.10.7");
  request.selection.serverPort = 20000;
  LoginWorkerOutcome out = RunLoginWorker(request, services, sink);
  EXPECT_FALSE(asked) << "the writer query is for local volumes";
  ASSERT_EQ(driver.mounts.size(), 1u);
  in_addr expected{};
  ASSERT_EQ(inet_pton(AF_INET, "192.168.10.7", &expected), 1);
  EXPECT_EQ(driver.mounts[0].address, expected.s_addr) << "network order";
  // The port is expected in network order like the address: 20000 is 0x4E20, which a little-endian
  // machine holds as 0x204E.
  EXPECT_EQ(driver.mounts[0].port, htons(20000));
  EXPECT_EQ(out.letter, 'E') << "matched by address and port, not the local D:";
}

TEST_F(LoginWorkerTest, SelectedPartitionIsLoggedInUnderTheLetterOfItsRegion) {
  TableDriver driver;
  driver.Put('D', 3, (2u << 20) - 512);                    // disk 3, partition at 1 MiB
  // 3145728 - 4096 = 3141632, whereas a partition at 2 MiB with 512-byte sectors has its region
  // start at 3145216.
  driver.Put('E', 3, (3u << 20) - 4096);                   // a 4096-byte-sector reading of 2 MiB
  in_addr server{};
  ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &server), 1);
  driver.Put('F', 3, (2u << 20) - 512, false, server.s_addr, htons(20000));  // lent by 10.1.2.3
  VolumeSelection s;
  // Zeroing leaves the selection local, with no server address or port, until the remote steps
  // below fill them in.
  std::memset(&s, 0, sizeof s);
  s.disk.diskNumber = 3;
  s.disk.bytesPerSector = 512;
  s.record.partitionNumber = 1;
  s.record.startingOffset = 1u << 20;
  EXPECT_EQ(LoggedInLetter(driver.table, s), 'D');
  s.record.startingOffset = 2u << 20;
  EXPECT_EQ(LoggedInLetter(driver.table, s), 0) << "E: has another sector size's region";
  s.disk.bytesPerSector = 4096;
  EXPECT_EQ(LoggedInLetter(driver.table, s), 'E');
  s.disk.bytesPerSector = 512;
  s.record.startingOffset = 1u << 20;
  s.remote = 1;
  std::snprintf(s.serverAddress, sizeof s.serverAddress, "10.1.2.3");
  s.serverPort = 20000;
  EXPECT_EQ(LoggedInLetter(driver.table, s), 'F');
  // The disk and region start still equal those of D: and F:, but D: has no server address and F:
  // has another port, so neither matches.
  s.serverPort = 20001;
  EXPECT_EQ(LoggedInLetter(driver.table, s), 0);
  s.remote = 0;
  // With remote back at 0 this selection would match D: again, as in the first check; the letter
  // alone turns the answer into 0.
  s.record.driveLetter = kWholeDiskLetter;
  EXPECT_EQ(LoggedInLetter(driver.table, s), 0) << "a whole disk is never logged in";
}

TEST_F(LoginWorkerTest, LoginCommandWorkerHoldsTheDriverGate) {
  TableDriver driver;
  LoginServices services = driver.Services();
  // Starts as true so that the test also fails if the mount is never called.
  bool gateFreeDuringMount = true;
  // The original function is copied out first, because the replacement below calls it and would
  // otherwise call itself.
  auto mount = services.mountVolume;
  services.mountVolume = [&](char l, uint32_t d, const uint8_t* b, uint64_t s, uint64_t n, bool r, uint32_t z,
                             uint32_t a, uint32_t p) {
    gateFreeDuringMount = DriverWorkGate().try_lock();
    // A gate taken by the probe has to be given back, or the check after the worker would find it
    // held by the test itself.
    if (gateFreeDuringMount) DriverWorkGate().unlock();
    return mount(l, d, b, s, n, r, z, a, p);
  };
  LoginRecordingSink sink;
  LoginRequest request;
  Fill(&request);
  RunLoginWorker(request, services, sink);
  EXPECT_FALSE(gateFreeDuringMount);
  EXPECT_TRUE(DriverWorkGate().try_lock()) << "released when the worker ends";
  DriverWorkGate().unlock();
}

}  // namespace
}  // namespace kelvara::testing
