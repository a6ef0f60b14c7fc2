// Our server's requests against a raw-frame peer, on virtual disks with real secure-volume
// headers: the listing, header reads, data connections bounded to the listed volumes, reads and
// writes inside the region, read-only grants and volumes in use on the server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "remote/remote_auth.h"
#include "remote/remote_block_drive.h"
#include "remote/remote_login.h"
#include "remote/remote_server.h"
#include "remote/writer_query_service.h"
#include "remote_test_support.h"
#include "securevol/random_source.h"

namespace kelvara {
namespace {

using testing::RawFrame;
using testing::RawSocket;
using testing::SecureDisk;

constexpr uint64_t kMiB = 1 << 20;

class ServerVolumesTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Disk 0: a plain disk without secure volumes. Disk 1: a secure volume in partition 1 and a
    // plain partition 2.
    plain_ = AddVirtualDisk(32 * kMiB, 512, false);
    ASSERT_TRUE(testing::WriteMbr(plain_, {{kMiB, 8 * kMiB}}, 0x07));
    vol_.disk = AddVirtualDisk(64 * kMiB, 512, false);
    vol_.partitionStart = kMiB;
    vol_.partitionLength = 32 * kMiB;
    ASSERT_TRUE(testing::WriteMbr(vol_.disk, {{kMiB, 32 * kMiB}, {40 * kMiB, 8 * kMiB}}, 0x12));
    ASSERT_TRUE(testing::MakeSecureVolume(vol_, "lent volume", "volume-password"));
  }
  // machine: the machine the server serves (default: this one, with mounts_ as its mount table).
  void Start(const std::string& readOnlyPassword = "ro", std::unique_ptr<LocalRemoteMachine> machine = nullptr,
             const RemoteTimers& timers = {}) {
    machine_ = machine ? std::move(machine) : MakeMachine<LocalRemoteMachine>();
    RemoteServerOptions options;
    options.firewallRule = false;
    options.interfaces = [] { return std::vector<uint32_t>{}; };
    options.timers = timers;
    manager_ = std::make_unique<RemoteManager>(&window_, machine_.get(), options);
    manager_->SetPort(0);
    manager_->SetPasswords("rw", 2, readOnlyPassword.data(), readOnlyPassword.size());
    ASSERT_EQ(manager_->Start(), ERROR_SUCCESS);
  }
  void TearDown() override {
    manager_.reset();
    MachineRootTest::TearDown();
  }
  template <typename M>
  std::unique_ptr<M> MakeMachine() {
    return std::make_unique<M>([this](std::vector<LocalMount>* m) {
      *m = mounts_;
      return 0u;
    });
  }

  uint8_t Login(RawSocket& s, const std::string& password) {
    return testing::LoginControl(s, manager_->BoundPort(), password);
  }
  std::vector<DiskRecord> List(RawSocket& s) {
    std::vector<DiskRecord> out;
    EXPECT_TRUE(s.SendFrame(10));
    for (;;) {
      auto f = s.ReceiveFrameSkippingKeepAlive();
      if (!f) {
        ADD_FAILURE() << "no ListEnd";
        return out;
      }
      if (f->type == 12) return out;
      EXPECT_EQ(f->type, 11);
      DiskRecord r;
      EXPECT_TRUE(DecodeDiskEntry(f->payload.data(), static_cast<uint32_t>(f->payload.size()), &r));
      out.push_back(r);
    }
  }
  std::optional<RawFrame> ReadHeader(RawSocket& s, uint32_t disk, uint64_t offset) {
    ReadHeaderWire r{disk, offset};
    EXPECT_TRUE(s.SendFrame(13, testing::Bytes(r)));
    return s.ReceiveFrameSkippingKeepAlive();
  }
  // A data connection for the volume; returns the read-only byte of the reply, or -1 when the
  // server closed the connection without reply.
  int OpenData(RawSocket& d, uint64_t regionStart, uint64_t regionLength, uint8_t readOnly = 0, int32_t bps = 512,
               uint32_t disk = 0xFFFFFFFF) {
    HelloWire h{};
    h.protocolVersion = kDataProtocolVersion;
    h.diskNumber = static_cast<int32_t>(disk == 0xFFFFFFFF ? vol_.disk : disk);
    h.bytesPerSector = bps;
    h.regionStart = regionStart;
    h.regionLength = regionLength;
    h.readOnly = readOnly;
    if (!d.Connect(manager_->BoundPort()) || !d.SendFrame(1, testing::Bytes(h))) return -1;
    auto reply = d.ReceiveFrame();
    if (!reply) return -1;
    EXPECT_EQ(reply->type, 1);
    EXPECT_EQ(testing::Le32(reply->payload.data()), kDataProtocolVersion);
    return reply->payload[28];
  }
  int OpenVolumeData(RawSocket& d, uint8_t readOnly = 0) {
    return OpenData(d, vol_.RegionStart(), vol_.DataLength(), readOnly);
  }
  uint8_t Read(RawSocket& d, uint64_t offset, uint32_t length, std::vector<uint8_t>* data = nullptr) {
    BlockRequestWire r{0, vol_.disk, offset, length};
    EXPECT_TRUE(d.SendFrame(16, testing::Bytes(r)));
    auto f = d.ReceiveFrameSkippingKeepAlive();
    if (!f) return 0;
    if (f->type == 17) {
      EXPECT_EQ(f->payload.size(), 18u + length);
      BlockRequestWire echo;
      std::memcpy(&echo, f->payload.data(), 18);
      EXPECT_EQ(uint32_t{echo.diskNumber}, vol_.disk);
      EXPECT_EQ(uint64_t{echo.byteOffset}, offset);
      EXPECT_EQ(uint32_t{echo.dataLength}, length);
      EXPECT_EQ(echo.crc, Crc16Xmodem(f->payload.data() + 18, length / 2));
      if (data) data->assign(f->payload.begin() + 18, f->payload.end());
    }
    return f->type;
  }
  uint8_t Write(RawSocket& d, uint64_t offset, const std::vector<uint8_t>& data, int crcDelta = 0) {
    BlockRequestWire r{static_cast<uint16_t>(Crc16Xmodem(data.data(), data.size() / 2) + crcDelta), vol_.disk, offset,
                       static_cast<uint32_t>(data.size())};
    auto payload = testing::Bytes(r);
    payload.insert(payload.end(), data.begin(), data.end());
    EXPECT_TRUE(d.SendFrame(19, payload));
    auto f = d.ReceiveFrameSkippingKeepAlive();
    if (!f) return 0;
    if (f->type == 20) {
      EXPECT_EQ(f->payload.size(), 18u);
      EXPECT_EQ(f->payload, testing::Bytes(BlockRequestWire{0, vol_.disk, offset, static_cast<uint32_t>(data.size())}));
    }
    return f->type;
  }
  std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
  }

  uint32_t plain_ = 0;
  SecureDisk vol_;
  std::vector<LocalMount> mounts_;
  RemoteNoticeQueue window_;
  std::unique_ptr<LocalRemoteMachine> machine_;
  std::unique_ptr<RemoteManager> manager_;
};

TEST_F(ServerVolumesTest, ListingSendsOnlyDisksWithSecureVolumesAndTheirFields) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  auto disks = List(s);
  ASSERT_EQ(disks.size(), 1u);
  const DiskRecord& d = disks[0];
  EXPECT_EQ(uint32_t{d.header.diskNumber}, vol_.disk);
  EXPECT_EQ(uint32_t{d.header.bytesPerSector}, 512u);
  EXPECT_EQ(d.header.readOnly, 0);
  ASSERT_EQ(uint32_t{d.recordCount}, 3u) << "two partitions and the free space behind them";
  EXPECT_EQ(d.records[0].secureVolume, 1);
  EXPECT_EQ(d.records[0].cipherId, 1);
  EXPECT_STREQ(d.records[0].alias, "lent volume");
  EXPECT_EQ(std::strlen(d.records[0].volumeId), 32u);
  EXPECT_EQ(d.records[0].driveLetter, 0);
  EXPECT_EQ(d.records[1].secureVolume, 0) << "a partition without a header is no secure volume";
}

TEST_F(ServerVolumesTest, ReadOnlyGrantMarksEveryEntryAndOpensDataReadOnly) {
  Start("ro-pass");
  RawSocket s;
  ASSERT_EQ(Login(s, "ro-pass"), 26);
  auto disks = List(s);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].header.readOnly, 1);
  RawSocket d;
  EXPECT_EQ(OpenVolumeData(d, 0), 1) << "asked for write access, got read-only";
  EXPECT_EQ(Write(d, vol_.RegionStart() + 512, Pattern(512, 1)), 21);
  EXPECT_EQ(Read(d, vol_.RegionStart() + 512, 512), 17);
  EXPECT_FALSE(manager_->RemoteWriterQuery(vol_.disk, vol_.RegionStart()));
}

TEST_F(ServerVolumesTest, HeaderDataIsTheFirstAndThirdSectorAtTheHeaderOffset) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  ASSERT_EQ(List(s).size(), 1u);
  auto reply = ReadHeader(s, vol_.disk, vol_.HeaderOffset());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, 14);
  ASSERT_EQ(reply->payload.size(), 1036u);
  EXPECT_EQ(testing::Le32(reply->payload.data()), vol_.disk);
  EXPECT_EQ(testing::Le64(reply->payload.data() + 4), vol_.HeaderOffset());
  auto raw = testing::ReadDiskBytes(Machine(), vol_.disk, vol_.HeaderOffset(), 3 * 512);
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 512, reply->payload.begin() + 12));
  EXPECT_TRUE(std::equal(raw.begin() + 1024, raw.begin() + 1536, reply->payload.begin() + 524));
  // Anything but the header sector of a listed volume fails and keeps the connection.
  for (auto [disk, offset] : std::vector<std::pair<uint32_t, uint64_t>>{
           {vol_.disk, 0}, {vol_.disk, vol_.HeaderOffset() + 512}, {plain_, kMiB + 512}, {99, 512}}) {
    auto failed = ReadHeader(s, disk, offset);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, 15) << disk << ":" << offset;
  }
}

TEST_F(ServerVolumesTest, HeaderOfARemovedDiskFails) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  ASSERT_EQ(List(s).size(), 1u);
  ASSERT_EQ(VirtualDisks(Machine()).SetAttached(vol_.disk, false), ERROR_SUCCESS);
  auto reply = ReadHeader(s, vol_.disk, vol_.HeaderOffset());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 15);
  EXPECT_TRUE(List(s).empty());
}

TEST_F(ServerVolumesTest, HandlesOfDisksWithoutSecureVolumesAreClosedAfterAListing) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  ASSERT_EQ(List(s).size(), 1u);
  std::unique_ptr<PhysicalDrive> exclusive;
  EXPECT_EQ(PhysicalDrive::Open(vol_.disk, kDriveRead, kShareNone, &exclusive), ERROR_SHARING_VIOLATION)
      << "the listing keeps its handle on the disk";
  // The secure header goes away: the next listing sends nothing and lets go of the disk.
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(vol_.disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
  std::vector<uint8_t> zeros(512);
  ASSERT_EQ(drive->WriteExact(vol_.HeaderOffset(), zeros.data(), 512), ERROR_SUCCESS);
  ASSERT_EQ(drive->WriteExact(vol_.HeaderOffset() + 14 * 512, zeros.data(), 512), ERROR_SUCCESS);
  drive.reset();
  EXPECT_TRUE(List(s).empty());
  // The handles go right after ListEnd.
  WinError err = ERROR_SHARING_VIOLATION;
  for (int i = 0; i < 100 && err == ERROR_SHARING_VIOLATION; ++i) {
    err = PhysicalDrive::Open(vol_.disk, kDriveRead, kShareNone, &exclusive);
    if (err) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(err, ERROR_SUCCESS);
}

TEST_F(ServerVolumesTest, DataConnectionIsAdmittedOnlyForAListedSecureVolume) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  struct Case {
    const char* what;
    uint64_t start, length;
    int32_t bps;
    uint32_t disk;
  };
  const uint64_t region = vol_.RegionStart();
  const Case refused[] = {
      {"region at the disk start", 0, 16 * kMiB, 512, vol_.disk},
      {"region one sector off", region + 512, vol_.DataLength() - 512, 512, vol_.disk},
      {"region past the partition", region, vol_.DataLength() + 1024, 512, vol_.disk},
      {"data area one sector past the partition", region, vol_.DataLength() + 512, 512, vol_.disk},
      {"wrong sector size", region + 512 - 4096, vol_.DataLength(), 4096, vol_.disk},
      {"plain partition", 40 * kMiB + kMiB - 512, 4 * kMiB, 512, vol_.disk},
      {"disk without secure volumes", kMiB + kMiB - 512, 4 * kMiB, 512, plain_},
      {"no such disk", region, vol_.DataLength(), 512, 77},
  };
  for (const Case& c : refused) {
    RawSocket d;
    EXPECT_EQ(OpenData(d, c.start, c.length, 0, c.bps, c.disk), -1) << c.what;
  }
  RawSocket d;
  EXPECT_EQ(OpenVolumeData(d), 0) << "read-write for the volume's own region";
  EXPECT_TRUE(manager_->RemoteWriterQuery(vol_.disk, region));
  EXPECT_FALSE(manager_->RemoteWriterQuery(vol_.disk, region + 512));
  RawSocket asked;
  EXPECT_EQ(OpenVolumeData(asked, 1), 1) << "read-only when asked for";
}

// A login in another program of this machine (kelvaractl login beside kelvaractl serve) asks
// the server's writer query through the machine root's socket.
TEST_F(ServerVolumesTest, OtherProgramsAskTheWriterQueryThroughTheServersSocket) {
  const uint64_t region = vol_.RegionStart();
  auto ask = [&](uint64_t at) { return AskLocalServerWriterQuery(Machine(), vol_.disk, at); };
  EXPECT_EQ(ask(region), WriterQueryAnswer::kNoServer);
  Start();
  WriterQueryService service;
  ASSERT_EQ(service.Start(Machine(), manager_.get()), ERROR_SUCCESS);
  WriterQueryService second;
  EXPECT_EQ(second.Start(Machine(), manager_.get()), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ask(region), WriterQueryAnswer::kNoWriter);

  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  RawSocket d;
  ASSERT_EQ(OpenVolumeData(d), 0);
  EXPECT_EQ(ask(region), WriterQueryAnswer::kWriter);
  EXPECT_EQ(ask(region + 512), WriterQueryAnswer::kNoWriter);

  std::unique_ptr<DeviceHandle> raw;
  ASSERT_EQ(DeviceHandle::Open(Machine(), kWriterQueryDevice, &raw), ERROR_SUCCESS);
  uint8_t shortRequest[4] = {}, answer[4] = {};
  uint32_t returned = 0;
  EXPECT_EQ(raw->Control(kWriterQueryCode, shortRequest, 4, answer, 4, &returned), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(raw->Control(kWriterQueryCode + 1, shortRequest, 4, answer, 4, &returned), ERROR_INVALID_FUNCTION);

  service.Stop();
  EXPECT_EQ(ask(region), WriterQueryAnswer::kNoServer);
}

TEST_F(ServerVolumesTest, ReadsAndWritesStayAlignedInsideTheRegion) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  RawSocket d;
  ASSERT_EQ(OpenVolumeData(d), 0);
  const uint64_t region = vol_.RegionStart();
  // The data area follows the key check sector and ends with the partition.
  const uint64_t end = region + 512 + vol_.DataLength();
  ASSERT_EQ(end, vol_.partitionStart + vol_.partitionLength);

  // A write inside the region lands on the disk, and reads back.
  auto data = Pattern(4096, 7);
  EXPECT_EQ(Write(d, region + 512, data), 20);
  EXPECT_EQ(testing::ReadDiskBytes(Machine(), vol_.disk, region + 512, 4096), data);
  std::vector<uint8_t> back;
  EXPECT_EQ(Read(d, region + 512, 4096, &back), 17);
  EXPECT_EQ(back, data);
  // The data area's last sectors, up to the partition's end, are the volume's too.
  auto tail = Pattern(1024, 9);
  EXPECT_EQ(Write(d, end - 1024, tail), 20) << "the last sectors of the data area";
  EXPECT_EQ(testing::ReadDiskBytes(Machine(), vol_.disk, end - 1024, 1024), tail);
  EXPECT_EQ(Read(d, end - 512, 512, &back), 17);
  EXPECT_EQ(back, std::vector<uint8_t>(tail.begin() + 512, tail.end()));

  struct Case {
    const char* what;
    uint64_t offset;
    uint32_t length;
  };
  const Case bad[] = {
      {"at the region start (key check sector)", region, 512},
      {"before the region", region - 512, 1024},
      {"crossing the region end", end - 512, 1024},
      {"past the region end", end, 512},
      {"the next partition's first sector", 40 * kMiB, 512},
      {"unaligned offset", region + 513, 512},
      {"near the top of the offset range", UINT64_MAX - 511, 512},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(Read(d, c.offset, c.length), 18) << c.what;
    EXPECT_EQ(Write(d, c.offset, Pattern(c.length, 1)), 21) << c.what;
  }
  EXPECT_EQ(Read(d, region + 512, 1000), 18) << "not a multiple of the sector size";
  EXPECT_EQ(Read(d, region + 512, 0), 18);
  EXPECT_EQ(Read(d, region + 512, kMaxBlockDataLength + 512), 18) << "above the block limit";
  EXPECT_EQ(Write(d, region + 512, Pattern(1000, 1)), 21);
  EXPECT_EQ(testing::ReadDiskBytes(Machine(), vol_.disk, region, 512), std::vector<uint8_t>(512, 0))
      << "the key check sector was never written";

  // The CRC covers the first half only: a wrong CRC fails, a changed second half does not.
  EXPECT_EQ(Write(d, region + 512, Pattern(1024, 3), 1), 21);
  auto halves = Pattern(1024, 3);
  BlockRequestWire r{Crc16Xmodem(halves.data(), 512), vol_.disk, region + 512, 1024};
  halves[900] ^= 0x55;
  auto payload = testing::Bytes(r);
  payload.insert(payload.end(), halves.begin(), halves.end());
  ASSERT_TRUE(d.SendFrame(19, payload));
  auto done = d.ReceiveFrameSkippingKeepAlive();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, 20);
  // The connection survived every failure.
  EXPECT_EQ(Read(d, region + 512, 512), 17);
}

TEST_F(ServerVolumesTest, WriteBlocksOfLengthEighteenEndsTheDataConnection) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  RawSocket d;
  ASSERT_EQ(OpenVolumeData(d), 0);
  ASSERT_TRUE(d.SendFrame(19, testing::Bytes(BlockRequestWire{0, vol_.disk, vol_.RegionStart() + 512, 0})));
  EXPECT_TRUE(d.ClosedByPeer());
  RawSocket d2;
  ASSERT_EQ(OpenVolumeData(d2), 0);
  ASSERT_TRUE(d2.SendFrame(10));  // a control request on a data connection
  EXPECT_TRUE(d2.ClosedByPeer());
}

TEST_F(ServerVolumesTest, VolumeLoggedInReadWriteHereIsServedReadOnly) {
  mounts_.push_back(LocalMount{'E', vol_.disk, vol_.RegionStart(), 0, 0});
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  RawSocket d;
  EXPECT_EQ(OpenVolumeData(d), 1);
  EXPECT_EQ(Write(d, vol_.RegionStart() + 512, Pattern(512, 1)), 21);
  // Read-only here, or served from elsewhere, it does not count as in use.
  mounts_[0].readOnly = 1;
  RawSocket d2;
  EXPECT_EQ(OpenVolumeData(d2), 0);
}

TEST_F(ServerVolumesTest, MountedLetterIsClearedForSecureVolumesInTheListing) {
  // The plain partition has a letter from the driver's table only if its region matches; the
  // secure volume's letter is always cleared in what is sent.
  mounts_.push_back(LocalMount{'F', vol_.disk, vol_.RegionStart(), 0, 0});
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  auto disks = List(s);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].records[0].driveLetter, 0);
}

TEST_F(ServerVolumesTest, VolumesChangedReachesAuthenticatedControlConnections) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  manager_->AnnounceVolumesChanged();
  auto f = s.ReceiveFrameSkippingKeepAlive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 22);
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

class DataConnectionTest : public ServerVolumesTest {
 protected:
  RemoteDataTarget Target(bool readOnly = false) {
    RemoteDataTarget t;
    t.serverAddress = 0x0100007F;
    t.serverPort = manager_->BoundPort();
    t.diskNumber = vol_.disk;
    t.bytesPerSector = 512;
    t.regionStart = vol_.RegionStart();
    t.regionLength = vol_.DataLength();
    t.readOnly = readOnly;
    return t;
  }
};

TEST_F(DataConnectionTest, DriveOverTheDataConnectionReadsAndWritesTheServersDisk) {
  Start();
  RawSocket control;
  ASSERT_EQ(Login(control, "rw"), 25);
  std::unique_ptr<RemoteBlockDrive> drive;
  ASSERT_EQ(RemoteBlockDrive::Open(Target(), &drive), ERROR_SUCCESS);
  EXPECT_FALSE(drive->GrantedReadOnly());
  // 3 MiB and a bit: several block requests in flight, answered in order.
  const uint64_t at = vol_.RegionStart() + 512;
  auto data = Pattern(3 * kMiB + 4096, 5);
  ASSERT_EQ(drive->WriteExact(at, data.data(), static_cast<uint32_t>(data.size())), ERROR_SUCCESS);
  EXPECT_EQ(testing::ReadDiskBytes(Machine(), vol_.disk, at, data.size()), data);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(drive->ReadExact(at, back.data(), static_cast<uint32_t>(back.size())), ERROR_SUCCESS);
  EXPECT_EQ(back, data);
  // The key check sector is out of reach; the connection stays usable after the refusal.
  std::vector<uint8_t> sector(512);
  EXPECT_EQ(drive->ReadExact(vol_.RegionStart(), sector.data(), 512), ERROR_READ_FAULT);
  EXPECT_EQ(drive->WriteExact(vol_.RegionStart(), sector.data(), 512), ERROR_WRITE_FAULT);
  EXPECT_EQ(drive->ReadExact(at, sector.data(), 512), ERROR_SUCCESS);
  EXPECT_TRUE(manager_->RemoteWriterQuery(vol_.disk, vol_.RegionStart()));

  // The drive reaches the data area's last sector, as the local mount does; one sector past it
  // there is no drive any more.
  const uint64_t last = vol_.partitionStart + vol_.partitionLength - 512;
  EXPECT_EQ(drive->Geometry().sizeBytes, last + 512);
  auto tail = Pattern(512, 77);
  ASSERT_EQ(drive->WriteExact(last, tail.data(), 512), ERROR_SUCCESS);
  EXPECT_EQ(testing::ReadDiskBytes(Machine(), vol_.disk, last, 512), tail);
  ASSERT_EQ(drive->ReadExact(last, sector.data(), 512), ERROR_SUCCESS);
  EXPECT_EQ(sector, tail);
  EXPECT_EQ(drive->ReadExact(last + 512, sector.data(), 512), ERROR_SECTOR_NOT_FOUND);
  EXPECT_EQ(drive->WriteExact(last + 512, sector.data(), 512), ERROR_SECTOR_NOT_FOUND);
  EXPECT_EQ(drive->ReadExact(last, sector.data(), 1024), ERROR_HANDLE_EOF) << "a transfer crossing the end";
}

// Several threads share the one data connection: each one's requests are answered to it, in
// whatever order the threads send them, refusals included.
TEST_F(DataConnectionTest, ConcurrentCallersEachGetTheirOwnAnswers) {
  Start();
  RawSocket control;
  ASSERT_EQ(Login(control, "rw"), 25);
  RemoteDataTarget t = Target();
  t.requestsInFlight = 3;  // fewer than the requests the threads want out at once
  std::unique_ptr<RemoteBlockDrive> drive;
  ASSERT_EQ(RemoteBlockDrive::Open(t, &drive), ERROR_SUCCESS);
  constexpr int kThreads = 6;
  constexpr uint32_t kSlice = 1536 * 1024;  // each thread's own range: several block requests
  const uint64_t base = vol_.RegionStart() + 512;
  std::vector<std::vector<uint8_t>> written(kThreads);
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    written[i] = Pattern(kSlice, static_cast<uint8_t>(31 * i + 1));
    threads.emplace_back([&, i] {
      const uint64_t at = base + static_cast<uint64_t>(i) * kSlice;
      std::vector<uint8_t> back(kSlice), sector(512);
      for (int round = 0; round < 4; ++round) {
        if (drive->WriteExact(at, written[i].data(), kSlice) != ERROR_SUCCESS) faults[i] += "write; ";
        if (drive->ReadExact(vol_.RegionStart(), sector.data(), 512) != ERROR_READ_FAULT)
          faults[i] += "the key check sector was not refused; ";
        if (drive->ReadExact(at, back.data(), kSlice) != ERROR_SUCCESS || back != written[i]) faults[i] += "read; ";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(faults[i], "") << "thread " << i;
    EXPECT_EQ(testing::ReadDiskBytes(Machine(), vol_.disk, base + static_cast<uint64_t>(i) * kSlice, kSlice),
              written[i])
        << "thread " << i;
  }
}

// A sequential reader gets its next blocks read ahead; what it reads is always what is on the
// server's disk, also right after a write through the drive to a block that was read ahead.
TEST_F(DataConnectionTest, ReadAheadNeverHidesAWrite) {
  Start();
  RawSocket control;
  ASSERT_EQ(Login(control, "rw"), 25);
  std::unique_ptr<RemoteBlockDrive> drive;
  ASSERT_EQ(RemoteBlockDrive::Open(Target(), &drive), ERROR_SUCCESS);
  constexpr uint32_t kBlock = 128 * 1024;
  const uint64_t base = vol_.RegionStart() + 512;
  auto old = Pattern(16 * kBlock, 3);
  ASSERT_EQ(drive->WriteExact(base, old.data(), static_cast<uint32_t>(old.size())), ERROR_SUCCESS);
  std::vector<uint8_t> back(kBlock);
  auto fresh = Pattern(kBlock, 99);
  for (uint32_t i = 0; i < 16; ++i) {
    const uint64_t at = base + uint64_t{i} * kBlock;
    if (i == 5 || i == 11) {
      // The next blocks were requested ahead with the old data: a write to one of them (and to
      // the one after that) must show in the reads that follow.
      ASSERT_EQ(drive->WriteExact(at, fresh.data(), kBlock), ERROR_SUCCESS);
      ASSERT_EQ(drive->WriteExact(at + kBlock, fresh.data(), kBlock), ERROR_SUCCESS);
      std::copy(fresh.begin(), fresh.end(), old.begin() + i * kBlock);
      std::copy(fresh.begin(), fresh.end(), old.begin() + (i + 1) * kBlock);
    }
    ASSERT_EQ(drive->ReadExact(at, back.data(), kBlock), ERROR_SUCCESS) << "block " << i;
    EXPECT_TRUE(std::equal(back.begin(), back.end(), old.begin() + i * kBlock)) << "block " << i;
  }
  EXPECT_EQ(testing::ReadDiskBytes(Machine(), vol_.disk, base, old.size()), old);
  // Reading up to the drive's end never asks past it, and a jump back reads the right data.
  const uint64_t last = vol_.partitionStart + vol_.partitionLength - kBlock;
  ASSERT_EQ(drive->ReadExact(last - kBlock, back.data(), kBlock), ERROR_SUCCESS);
  ASSERT_EQ(drive->ReadExact(last, back.data(), kBlock), ERROR_SUCCESS);
  EXPECT_EQ(back, testing::ReadDiskBytes(Machine(), vol_.disk, last, kBlock));
  ASSERT_EQ(drive->ReadExact(base, back.data(), kBlock), ERROR_SUCCESS);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), old.begin()));
  EXPECT_TRUE(drive->Connected());
}

// The pieces of each large read arrive from several threads at once and in any order, as a
// multi-threaded block file sends them: the read-ahead keeps going and every piece holds what
// is on the disk, also after a write to a stretch that was read ahead.
TEST_F(DataConnectionTest, ReadAheadServesPiecesFromSeveralThreads) {
  Start();
  RawSocket control;
  ASSERT_EQ(Login(control, "rw"), 25);
  std::unique_ptr<RemoteBlockDrive> drive;
  ASSERT_EQ(RemoteBlockDrive::Open(Target(), &drive), ERROR_SUCCESS);
  constexpr uint32_t kChunk = 1 << 20, kPiece = kChunk / 4, kChunks = 12;
  const uint64_t base = vol_.RegionStart() + 512;
  auto expected = Pattern(kChunks * kChunk, 17);
  ASSERT_EQ(drive->WriteExact(base, expected.data(), static_cast<uint32_t>(expected.size())), ERROR_SUCCESS);
  std::vector<std::string> faults(4);
  for (uint32_t c = 0; c < kChunks; ++c) {
    if (c == 4) {
      // Chunks 4 and 5 were read ahead by now: new data there must show.
      auto fresh = Pattern(2 * kChunk, 201);
      ASSERT_EQ(drive->WriteExact(base + uint64_t{c} * kChunk, fresh.data(), 2 * kChunk), ERROR_SUCCESS);
      std::copy(fresh.begin(), fresh.end(), expected.begin() + c * kChunk);
    }
    std::vector<std::thread> pieces;
    for (uint32_t i = 0; i < 4; ++i)
      pieces.emplace_back([&, c, i] {
        const uint32_t piece = (i * 3 + c) % 4;  // a different order every time
        const uint64_t at = uint64_t{c} * kChunk + uint64_t{piece} * kPiece;
        std::vector<uint8_t> back(kPiece);
        if (drive->ReadExact(base + at, back.data(), kPiece) != ERROR_SUCCESS)
          faults[i] += "chunk " + std::to_string(c) + " failed; ";
        else if (!std::equal(back.begin(), back.end(), expected.begin() + static_cast<std::ptrdiff_t>(at)))
          faults[i] += "chunk " + std::to_string(c) + " piece " + std::to_string(piece) + " differs; ";
      });
    for (auto& t : pieces) t.join();
  }
  for (const auto& f : faults) EXPECT_EQ(f, "");
  EXPECT_TRUE(drive->Connected());
}

// A server that goes away while requests are under way fails every caller at once, and the
// drive stays failed; nobody waits for answers that will not come.
TEST_F(DataConnectionTest, LostServerFailsEveryWaitingCaller) {
  Start();
  RawSocket control;
  ASSERT_EQ(Login(control, "rw"), 25);
  std::unique_ptr<RemoteBlockDrive> drive;
  ASSERT_EQ(RemoteBlockDrive::Open(Target(), &drive), ERROR_SUCCESS);
  std::atomic<bool> go{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      std::vector<uint8_t> buffer(4 * kMiB);
      while (go) {
        if (drive->ReadExact(vol_.RegionStart() + 512 + static_cast<uint64_t>(i) * 4 * kMiB, buffer.data(),
                             static_cast<uint32_t>(buffer.size())) != ERROR_SUCCESS) {
          ++failures;
          return;
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // reads are under way
  const auto stopped = std::chrono::steady_clock::now();
  manager_->StopServer();
  for (auto& th : threads) th.join();
  go = false;
  EXPECT_EQ(failures, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_FALSE(drive->Connected());
  std::vector<uint8_t> sector(512);
  EXPECT_EQ(drive->ReadExact(vol_.RegionStart() + 512, sector.data(), 512), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(DataConnectionTest, ReadOnlyGrantAndRefusalsReachTheDrive) {
  Start("ro");
  std::unique_ptr<RemoteBlockDrive> drive;
  EXPECT_EQ(RemoteBlockDrive::Open(Target(), &drive), ERROR_ACCESS_DENIED) << "no control connection yet";
  RawSocket control;
  ASSERT_EQ(Login(control, "ro"), 26);
  ASSERT_EQ(RemoteBlockDrive::Open(Target(), &drive), ERROR_SUCCESS);
  EXPECT_TRUE(drive->GrantedReadOnly());
  std::vector<uint8_t> sector(512, 1);
  EXPECT_EQ(drive->WriteExact(vol_.RegionStart() + 512, sector.data(), 512), ERROR_WRITE_PROTECT);
  EXPECT_EQ(drive->ReadExact(vol_.RegionStart() + 512, sector.data(), 512), ERROR_SUCCESS);
  RemoteDataTarget bad = Target();
  bad.regionLength += 1 << 20;
  EXPECT_EQ(RemoteBlockDrive::Open(bad, &drive), ERROR_ACCESS_DENIED);
  bad.bytesPerSector = 100;
  EXPECT_EQ(RemoteBlockDrive::Open(bad, &drive), ERROR_INVALID_PARAMETER);
  const RemoteDataTarget gone = Target();
  manager_->StopServer();
  EXPECT_EQ(RemoteBlockDrive::Open(gone, &drive), kErrorNotConnected);
}

TEST_F(DataConnectionTest, IdleVolumeKeepsItsConnectionWithKeepAlives) {
  machine_ = std::make_unique<LocalRemoteMachine>();
  RemoteServerOptions options;
  options.firewallRule = false;
  options.timers.waitSliceMs = 50;
  options.timers.idleLimitMs = 600;
  manager_ = std::make_unique<RemoteManager>(&window_, machine_.get(), options);
  manager_->SetPort(0);
  manager_->SetPasswords("rw", 2, "", 0);
  ASSERT_EQ(manager_->Start(), ERROR_SUCCESS);
  RawSocket control;
  ASSERT_EQ(Login(control, "rw"), 25);
  std::thread keepControl([&] {
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      control.SendFrame(3);
    }
  });
  RemoteDataTarget t = Target();
  t.timers.keepAliveMs = 150;
  std::unique_ptr<RemoteBlockDrive> drive;
  ASSERT_EQ(RemoteBlockDrive::Open(t, &drive), ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well past the idle limit
  std::vector<uint8_t> sector(512);
  EXPECT_EQ(drive->ReadExact(vol_.RegionStart() + 512, sector.data(), 512), ERROR_SUCCESS);
  keepControl.join();

  RemoteDataTarget silent = Target();
  silent.timers.keepAliveMs = 60000;
  std::unique_ptr<RemoteBlockDrive> quiet;
  ASSERT_EQ(RemoteBlockDrive::Open(silent, &quiet), ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_NE(quiet->ReadExact(vol_.RegionStart() + 512, sector.data(), 512), ERROR_SUCCESS)
      << "without keep-alives the server ends the idle connection";
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

TEST_F(ServerVolumesTest, FetchedHeaderOpensWithTheVolumePasswordOnTheClient) {
  Start();
  RemoteNoticeQueue window, login;
  RemoteClientConnection client(&window, "rw", 2, RemoteTimers{}, [] { return std::vector<uint32_t>{}; });
  ASSERT_TRUE(client.Connect("127.0.0.1", manager_->BoundPort(), 2, 3000, true));
  std::optional<RemoteNotice> n;
  while ((n = window.Wait(5000)) && !(n->message == WM_REMOTE_EVENT && n->code == kConnectionReady)) {
  }
  ASSERT_TRUE(n);
  ASSERT_TRUE(client.RequestVolumeList());
  DiskRecord listed{};
  while ((n = window.Wait(5000)) && n->code != kRemoteListDone) {
    RemoteDiskNoteView note;
    if (n->code == kRemoteDiskArrived && ReadDiskNote(n->buffer, &note)) {
      ASSERT_TRUE(DecodeDiskEntry(note.entry, note.entryLength, &listed));
    }
  }
  ASSERT_EQ(listed.header.diskNumber, vol_.disk);
  client.SetLoginWindow(&login);
  ASSERT_TRUE(client.FetchHeader(vol_.disk, vol_.HeaderOffset()));
  auto reply = login.Wait(15000);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->buffer.size(), kHeaderReplySize);

  char wrong[] = "not-the-password";
  uint8_t dkb[128];
  SecureHeaderInfo info;
  EXPECT_EQ(CheckRemoteHeader(reply->buffer, listed.records[0], 512, wrong, &info, dkb), RemoteHeaderCheck::kWrongPassword);
  EXPECT_EQ(std::string(wrong), std::string(std::strlen(wrong), '?')) << "the password is overwritten";
  char right[] = "volume-password";
  ASSERT_EQ(CheckRemoteHeader(reply->buffer, listed.records[0], 512, right, &info, dkb), RemoteHeaderCheck::kOk);
  EXPECT_EQ(info.dataStartByte, vol_.partitionStart + kMiB);
  EXPECT_EQ(info.dataLengthBytes, vol_.DataLength());

  // The same key block as the header reader gives on the server's own disk.
  char local[] = "volume-password";
  uint8_t localDkb[128];
  SecureHeaderInfo localInfo;
  SecureVolumeLocation where;
  where.diskNumber = vol_.disk;
  where.mbrType = 0x12;
  where.bytesPerSector = 512;
  where.partitionStartByte = vol_.partitionStart;
  where.partitionLengthBytes = vol_.partitionLength;
  ASSERT_EQ(ReadSecureHeader(where, local, &localInfo, localDkb), 1);
  const auto* a = reinterpret_cast<const DriverKeyBlock*>(dkb);
  const auto* b = reinterpret_cast<const DriverKeyBlock*>(localDkb);
  EXPECT_EQ(a->magic, b->magic);
  EXPECT_EQ(std::memcmp(a->wrappedKey, b->wrappedKey, 32), 0);
  EXPECT_EQ(std::memcmp(a->salt, b->salt, 32), 0);
  EXPECT_EQ(std::memcmp(a->passwordBlock, b->passwordBlock, 16), 0);
  EXPECT_EQ(a->cipherId, localInfo.cipherId);

  // A listed record that does not match the header's geometry is refused.
  PartitionRecord moved = listed.records[0];
  moved.startingOffset += 512;
  char again[] = "volume-password";
  EXPECT_EQ(CheckRemoteHeader(reply->buffer, moved, 512, again, &info, dkb), RemoteHeaderCheck::kNotSecureHeader);
  client.Stop();
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

// Requests sent back to back without waiting for answers, as a pipelining driver sends them:
// the server works on several at once, yet every answer comes in request order, every read
// holds what the writes before it left (the requests overlap often), and refusals keep their
// places among the answers.
TEST_F(ServerVolumesTest, PipelinedRequestsAreAnsweredInOrderAndReadsSeeEarlierWrites) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  RawSocket d;
  ASSERT_EQ(OpenVolumeData(d), 0);
  const uint64_t base = vol_.RegionStart() + 512;
  constexpr uint32_t kStretch = 256 * 1024;
  std::vector<uint8_t> model = testing::ReadDiskBytes(Machine(), vol_.disk, base, kStretch);
  struct Expected {
    uint8_t type;
    uint64_t offset;
    uint32_t length;
    std::vector<uint8_t> data;
  };
  std::vector<std::vector<uint8_t>> frames;
  std::vector<Expected> expected;
  std::mt19937 rng(11);
  auto frame = [&](uint8_t type, const BlockRequestWire& r, const std::vector<uint8_t>& data) {
    auto payload = testing::Bytes(r);
    payload.insert(payload.end(), data.begin(), data.end());
    std::vector<uint8_t> bytes(5);
    bytes[0] = type;
    testing::PutLe32(&bytes[1], static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    frames.push_back(std::move(bytes));
  };
  for (int i = 0; i < 600; ++i) {
    const uint32_t sectors = rng() % 8 == 0 ? kStretch / 512 : 1 + rng() % 64;
    const uint32_t length = sectors * 512;
    const uint64_t at = uint64_t{rng() % (kStretch / 512 - sectors + 1)} * 512;
    const uint32_t kind = rng() % 8;
    if (kind <= 3) {
      std::vector<uint8_t> data(length);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      const bool badCrc = kind == 3;
      BlockRequestWire r{static_cast<uint16_t>(Crc16Xmodem(data.data(), length / 2) + (badCrc ? 1 : 0)), vol_.disk,
                         base + at, length};
      frame(19, r, data);
      if (badCrc) {
        expected.push_back({21, 0, 0, {}});
      } else {
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
        expected.push_back({20, base + at, length, {}});
      }
    } else if (kind == 4) {
      frame(16, BlockRequestWire{0, vol_.disk, vol_.RegionStart(), 512}, {});  // the key check sector
      expected.push_back({18, 0, 0, {}});
    } else {
      frame(16, BlockRequestWire{0, vol_.disk, base + at, length}, {});
      expected.push_back({17, base + at, length,
                          std::vector<uint8_t>(model.begin() + static_cast<std::ptrdiff_t>(at),
                                               model.begin() + static_cast<std::ptrdiff_t>(at + length))});
    }
  }
  // Sent from a thread of its own: the server stops reading while its answers are not taken.
  std::thread sender([&] {
    for (const auto& f : frames)
      if (!d.SendRaw(f)) return;
  });
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    auto f = d.ReceiveFrame(10000);
    ASSERT_TRUE(f) << "no answer to request " << i;
    ASSERT_EQ(f->type, e.type) << "request " << i;
    if (e.type == 17 || e.type == 20) {
      ASSERT_GE(f->payload.size(), 18u);
      BlockRequestWire echo;
      std::memcpy(&echo, f->payload.data(), 18);
      ASSERT_EQ(uint64_t{echo.byteOffset}, e.offset) << "request " << i;
      ASSERT_EQ(uint32_t{echo.dataLength}, e.length) << "request " << i;
    }
    if (e.type == 17) {
      ASSERT_EQ(f->payload.size(), 18u + e.length);
      BlockRequestWire echo;
      std::memcpy(&echo, f->payload.data(), 18);
      EXPECT_EQ(echo.crc, Crc16Xmodem(f->payload.data() + 18, e.length / 2));
      ASSERT_TRUE(std::equal(e.data.begin(), e.data.end(), f->payload.begin() + 18))
          << "read " << i << " does not hold what the writes before it left";
    }
  }
  sender.join();
  EXPECT_EQ(testing::ReadDiskBytes(Machine(), vol_.disk, base, kStretch), model);
}

// A malformed request ends the connection, but only after the answers to the requests that came
// before it.
TEST_F(ServerVolumesTest, AMalformedRequestEndsTheConnectionAfterTheAnswersBeforeIt) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  RawSocket d;
  ASSERT_EQ(OpenVolumeData(d), 0);
  const uint64_t base = vol_.RegionStart() + 512;
  for (uint32_t i = 0; i < 8; ++i)
    ASSERT_TRUE(d.SendFrame(16, testing::Bytes(BlockRequestWire{0, vol_.disk, base + i * 131072ull, 131072})));
  ASSERT_TRUE(d.SendFrame(19, testing::Bytes(BlockRequestWire{0, vol_.disk, base, 0})));  // payload of 18
  for (uint32_t i = 0; i < 8; ++i) {
    auto f = d.ReceiveFrame();
    ASSERT_TRUE(f) << "answer " << i;
    EXPECT_EQ(f->type, 17);
    EXPECT_EQ(testing::Le64(f->payload.data() + 6), base + i * 131072ull);
  }
  EXPECT_TRUE(d.ClosedByPeer());
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A peer that leaves with many large reads under way, and one that stops taking its answers
// while the server stops: neither keeps a thread or the server waiting.
TEST_F(ServerVolumesTest, APeerThatLeavesOrStopsReadingMidPipelineIsLetGo) {
  Start();
  RawSocket s;
  ASSERT_EQ(Login(s, "rw"), 25);
  const uint64_t base = vol_.RegionStart() + 512;
  auto flood = [&](RawSocket& d) {
    for (uint32_t i = 0; i < 64; ++i)
      ASSERT_TRUE(d.SendFrame(16, testing::Bytes(BlockRequestWire{0, vol_.disk, base + (i % 16) * kMiB, 1 << 20})));
  };
  {
    RawSocket d;
    ASSERT_EQ(OpenVolumeData(d), 0);
    flood(d);
    ASSERT_EQ(manager_->AcceptedCount(), 2u);
  }
  EXPECT_TRUE(WaitUntil([&] { return manager_->AcceptedCount() == 1; }, std::chrono::seconds(10)))
      << "the data connection of the peer that left is still there";

  RawSocket d;
  ASSERT_EQ(OpenVolumeData(d), 0);
  flood(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the answers fill the stream
  const auto stopping = std::chrono::steady_clock::now();
  manager_->StopServer();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  EXPECT_EQ(manager_->AcceptedCount(), 0u);
}

// A disk stand-in that knows what a sync made durable: the writes done before its last Flush.
struct SyncLog {
  std::mutex lock;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> unsynced, synced;
  bool Synced(uint64_t offset, const std::vector<uint8_t>& data) {
    std::lock_guard g(lock);
    for (auto& [at, bytes] : synced)
      if (at == offset && bytes == data) return true;
    return false;
  }
};

class SyncRecordingDrive : public PhysicalDrive {
 public:
  SyncRecordingDrive(std::unique_ptr<PhysicalDrive> inner, SyncLog* log)
      : PhysicalDrive(inner->Number(), kDriveReadWrite), inner_(std::move(inner)), log_(log) {}
  DiskGeometry Geometry() const override { return inner_->Geometry(); }
  StorageDescriptor Storage() const override { return inner_->Storage(); }
  DiskAttributes Attributes() const override { return inner_->Attributes(); }
  WinError Flush() override {
    std::lock_guard g(log_->lock);
    if (WinError err = inner_->Flush()) return err;
    for (auto& w : log_->unsynced) log_->synced.push_back(std::move(w));
    log_->unsynced.clear();
    return ERROR_SUCCESS;
  }

 protected:
  WinError RawRead(uint64_t offset, void* buffer, size_t length) override {
    return inner_->ReadExact(offset, buffer, static_cast<uint32_t>(length));
  }
  WinError RawWrite(uint64_t offset, const void* buffer, size_t length) override {
    std::lock_guard g(log_->lock);
    const auto* p = static_cast<const uint8_t*>(buffer);
    log_->unsynced.emplace_back(offset, std::vector<uint8_t>(p, p + length));
    return inner_->WriteExact(offset, buffer, static_cast<uint32_t>(length));
  }

 private:
  std::unique_ptr<PhysicalDrive> inner_;
  SyncLog* log_;
};

class SyncRecordingMachine : public LocalRemoteMachine {
 public:
  using LocalRemoteMachine::LocalRemoteMachine;
  WinError OpenDrive(uint32_t diskNumber, bool write, std::unique_ptr<PhysicalDrive>* out) override {
    std::unique_ptr<PhysicalDrive> real;
    if (WinError err = RemoteMachine::OpenDrive(diskNumber, write, &real)) return err;
    if (write) real = std::make_unique<SyncRecordingDrive>(std::move(real), &log);
    *out = std::move(real);
    return ERROR_SUCCESS;
  }
  SyncLog log;
};

// The protocol has no flush: the server syncs a written disk once the data connection has been
// quiet for a while after a write, and when the connection ends, whichever comes first.
TEST_F(ServerVolumesTest, WrittenDiskIsSyncedAfterAQuietPeriodOrWhenTheConnectionEnds) {
  struct Case {
    const char* what;
    uint32_t quietMs;
    bool close;
  };
  const Case cases[] = {{"quiet period", 1000, false}, {"connection end", 60000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.reset();
    auto machine = MakeMachine<SyncRecordingMachine>();
    SyncRecordingMachine* recorder = machine.get();
    RemoteTimers timers;
    timers.syncQuietMs = c.quietMs;
    Start("ro", std::move(machine), timers);
    RawSocket s;
    ASSERT_EQ(Login(s, "rw"), 25);
    RawSocket d;
    ASSERT_EQ(OpenVolumeData(d), 0);
    const uint64_t at = vol_.RegionStart() + 512 + 64 * 1024;
    auto data = Pattern(8192, static_cast<uint8_t>(c.quietMs));
    const auto written = std::chrono::steady_clock::now();
    ASSERT_EQ(Write(d, at, data), 20);
    std::vector<uint8_t> back;
    ASSERT_EQ(Read(d, at, 8192, &back), 17) << "reads do not delay the sync";
    EXPECT_FALSE(recorder->log.Synced(at, data)) << "synced at once, not after the quiet period";
    EXPECT_EQ(manager_->DiskSyncs().unsyncedWrites.load(), 1u);
    if (c.close) d.Close();
    ASSERT_TRUE(WaitUntil([&] { return recorder->log.Synced(at, data); }, std::chrono::seconds(10)))
        << "the write never reached a sync";
    const auto waited = std::chrono::steady_clock::now() - written;
    if (!c.close) {
      EXPECT_GE(waited, std::chrono::milliseconds(900));
    }
    EXPECT_TRUE(WaitUntil([&] { return manager_->DiskSyncs().unsyncedWrites == 0; }, std::chrono::seconds(2)));
    EXPECT_EQ(manager_->DiskSyncs().syncs.load(), 1u);
    EXPECT_EQ(manager_->DiskSyncs().failures.load(), 0u);
  }
}

}  // namespace
}  // namespace kelvara
