/*
 * Makes disks out of an image file and a JSON sidecar under the test's machine root and opens them
 * as numbered physical drives. VirtualDisks creates, loads and saves these files, while
 * PhysicalDrive applies access, sharing, sector alignment and the end of the disk to each opener.
 * A test that needs a special description changes the sidecar first and then opens the drive that
 * should show it. The closing test parses description text with no disk at all.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "machine_root_fixture.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"

namespace kelvara {
namespace {

using testing::MachineRootTest;

class VirtualDiskTest : public MachineRootTest {
 protected:
  // Shares reading and writing unless told otherwise, so several drives from here can be open on
  // one disk together.
  std::unique_ptr<PhysicalDrive> OpenDrive(uint32_t n, uint32_t access, uint32_t share = kShareReadWrite) {
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(n, access, share, &drive), ERROR_SUCCESS);
    return drive;
  }
  // Loads the whole description, changes it and saves it, so fields the change does not touch keep
  // their values. The change is a plain function pointer, so a lambda passed here cannot capture
  // anything.
  void SetSpec(uint32_t n, void (*change)(VirtualDiskSpec&)) {
    VirtualDisks disks(Machine());
    VirtualDiskSpec spec;
    ASSERT_EQ(disks.Load(n, &spec), ERROR_SUCCESS);
    change(spec);
    ASSERT_EQ(disks.Save(n, spec), ERROR_SUCCESS);
  }
};

TEST_F(VirtualDiskTest, CreatedDiskIsAPhysicalDriveWithItsDescription) {
  VirtualDiskSpec spec;
  spec.sizeBytes = 64ull << 20;
  spec.bytesPerSector = 4096;
  spec.busType = kBusNvme;
  spec.vendor = "ACME";
  spec.product = "Fast";
  spec.removable = false;
  // Starts at a number that is not expected, so the check for 5 proves that Create wrote it.
  uint32_t n = 99;
  ASSERT_EQ(VirtualDisks(Machine()).Create(spec, 5, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(ListPhysicalDrives(), std::vector<uint32_t>{5});
  auto drive = OpenDrive(5, kDriveRead);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->Geometry().sizeBytes, 64ull << 20);
  EXPECT_EQ(drive->Geometry().bytesPerSector, 4096u);
  EXPECT_EQ(drive->Storage().busType, kBusNvme);
  EXPECT_EQ(drive->Storage().vendor, "ACME");
  EXPECT_EQ(drive->Storage().product, "Fast");
  EXPECT_FALSE(drive->Storage().removable);
  struct stat st;
  ASSERT_EQ(stat(VirtualDisks(Machine()).ImagePath(5).c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. A 64 MiB image must therefore occupy fewer than 2048 of
  // them, out of the 131072 it would need in full.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the image is sparse";
  EXPECT_EQ(VirtualDisks(Machine()).Create(spec, 5, &n), ERROR_ALREADY_EXISTS);
  // -1 leaves the choice of number to Create. Only 5 is taken, so it picks 0.
  ASSERT_EQ(VirtualDisks(Machine()).Create(spec, -1, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0u) << "the lowest free number";
}

TEST_F(VirtualDiskTest, BadSpecsAreRefusedAndLeaveNothingBehind) {
  struct Case { uint64_t size; uint32_t sector; };
  // In order: an empty disk, one that is too small, a size that is no whole number of 4096-byte
  // sectors, one that is too large, and two sector sizes that are not supported. 65536 divides 64
  // MiB evenly, so it is refused for itself and not for a remainder.
  const Case cases[] = {{0, 512}, {4096, 512}, {(1ull << 20) + 512, 4096}, {1ull << 50, 512},
                        {64ull << 20, 520}, {64ull << 20, 65536}};
  for (const auto& c : cases) {
    VirtualDiskSpec spec;
    spec.sizeBytes = c.size;
    spec.bytesPerSector = c.sector;
    EXPECT_EQ(VirtualDisks(Machine()).Create(spec, -1, nullptr), ERROR_INVALID_PARAMETER) << c.size << "/" << c.sector;
  }
  // A refused spec must leave neither an image nor a sidecar, since a leftover would take up a
  // drive number.
  EXPECT_TRUE(std::filesystem::is_empty(Machine().DisksDir()));
}

TEST_F(VirtualDiskTest, TransfersFollowSectorsAndTheDiskEnd) {
  uint32_t n = AddVirtualDisk(1 << 20);
  auto drive = OpenDrive(n, kDriveReadWrite);
  // The read buffer starts as zeros, so the comparison can only succeed if the data came back from
  // the disk.
  std::vector<uint8_t> out(1024, 0x5A), in(1024);
  uint32_t done = 0;
  ASSERT_EQ(drive->WriteAt(4096, out.data(), 1024, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, 1024u);
  ASSERT_EQ(drive->ReadExact(4096, in.data(), 1024), ERROR_SUCCESS);
  EXPECT_EQ(in, out);

  // Offset and length must each be a multiple of the sector size: first 100 fails as an offset,
  // then as a length.
  EXPECT_EQ(drive->ReadAt(100, in.data(), 512, &done), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(drive->ReadAt(0, in.data(), 100, &done), ERROR_INVALID_PARAMETER);
  // An offset equal to the disk size is already past the last sector.
  EXPECT_EQ(drive->ReadAt(1 << 20, in.data(), 512, &done), ERROR_SECTOR_NOT_FOUND);
  EXPECT_EQ(drive->WriteAt(1ull << 40, out.data(), 512, &done), ERROR_SECTOR_NOT_FOUND);
  // A transfer crossing the end moves what fits and says so.
  EXPECT_EQ(drive->WriteAt((1 << 20) - 512, out.data(), 1024, &done), ERROR_SUCCESS);
  // 1024 bytes were asked for but only 512 remain before the end. The call still succeeds, so
  // callers have to compare the count.
  EXPECT_EQ(done, 512u);
  EXPECT_EQ(drive->ReadAt((1 << 20) - 512, in.data(), 1024, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, 512u);
  // ReadExact turns the same short transfer into an error.
  EXPECT_EQ(drive->ReadExact((1 << 20) - 512, in.data(), 1024), ERROR_HANDLE_EOF);
  EXPECT_EQ(std::filesystem::file_size(VirtualDisks(Machine()).ImagePath(n)), 1u << 20) << "the image never grows";

  // The file pointer moves with sequential transfers.
  ASSERT_EQ(drive->Seek(8192), ERROR_SUCCESS);
  ASSERT_EQ(drive->Write(out.data(), 512, &done), ERROR_SUCCESS);
  // 8192 plus the 512 bytes just written gives 8704.
  EXPECT_EQ(drive->Position(), 8704u);
  EXPECT_EQ(drive->Seek(8193), ERROR_INVALID_PARAMETER);
}

TEST_F(VirtualDiskTest, LargeWritesStartForTheDiskAtOnceSmallOnesWait) {
  uint32_t n = AddVirtualDisk(32 << 20);
  const std::filesystem::path image = VirtualDisks(Machine()).ImagePath(n);
  const uint64_t large = 4 << 20;
  std::vector<uint8_t> data(large, 0xA5);
  // The test depends on the system being able to count the image's dirty pages and to write them
  // out on request, so it tries that first and skips if it cannot.
  if (!testing::WriteOutObservable(image, 0, large)) GTEST_SKIP() << "no count of dirty pages, or no write-out, here";
  auto drive = OpenDrive(n, kDriveReadWrite);
  // Starts at 8 MiB, beyond the first 4 MiB that the probe used, so pages touched there do not
  // enter the count.
  ASSERT_EQ(drive->WriteExact(8 << 20, data.data(), static_cast<uint32_t>(large)), ERROR_SUCCESS);
  EXPECT_EQ(testing::DirtyPages(image, 8 << 20, large), 0) << "a large write is on its way to the disk when it returns";
  // 4096 bytes at a page boundary make one dirty page, well away from the large write.
  ASSERT_EQ(drive->WriteExact(16 << 20, data.data(), 4096), ERROR_SUCCESS);
  EXPECT_EQ(testing::DirtyPages(image, 16 << 20, 4096), 1) << "a small write waits for the flush";
  ASSERT_EQ(drive->Flush(), ERROR_SUCCESS);
  EXPECT_EQ(testing::DirtyPages(image, 0, 32 << 20), 0);
}

TEST_F(VirtualDiskTest, AttributesAndAccessRefuseWrites) {
  uint32_t n = AddVirtualDisk(1 << 20);
  std::vector<uint8_t> buf(512, 1);
  uint32_t done;
  // Here the way the drive was opened forbids writing. The cases below open it for writing and are
  // refused by the state of the disk, with a different code.
  EXPECT_EQ(OpenDrive(n, kDriveRead)->WriteAt(0, buf.data(), 512, &done), ERROR_ACCESS_DENIED);
  SetSpec(n, [](VirtualDiskSpec& s) { s.readOnly = true; });
  // Opening a read-only disk for writing succeeds; the refusal comes with the write itself.
  auto ro = OpenDrive(n, kDriveReadWrite);
  EXPECT_TRUE(ro->Attributes().readOnly);
  EXPECT_EQ(ro->WriteAt(0, buf.data(), 512, &done), ERROR_WRITE_PROTECT);
  EXPECT_EQ(ro->ReadAt(0, buf.data(), 512, &done), ERROR_SUCCESS) << "reads still work";
  // Clears readOnly as well, so that only the offline state can explain the refusal.
  SetSpec(n, [](VirtualDiskSpec& s) { s.readOnly = false; s.offline = true; });
  auto offline = OpenDrive(n, kDriveReadWrite);
  EXPECT_TRUE(offline->Attributes().offline);
  EXPECT_EQ(offline->WriteAt(0, buf.data(), 512, &done), ERROR_WRITE_PROTECT);
}

TEST_F(VirtualDiskTest, ExclusiveOpenersConflictWithEveryOther) {
  uint32_t n = AddVirtualDisk(1 << 20);
  auto shared1 = OpenDrive(n, kDriveRead);
  auto shared2 = OpenDrive(n, kDriveReadWrite);
  std::unique_ptr<PhysicalDrive> exclusive;
  EXPECT_EQ(PhysicalDrive::Open(n, kDriveReadWrite, kShareNone, &exclusive), ERROR_SHARING_VIOLATION);
  // Both openers must be gone before the exclusive open can succeed.
  shared1.reset();
  shared2.reset();
  // Sharing only reads also counts as exclusive: the later opener is refused although it asks for
  // nothing but reading.
  ASSERT_EQ(PhysicalDrive::Open(n, kDriveReadWrite, kShareRead, &exclusive), ERROR_SUCCESS);
  std::unique_ptr<PhysicalDrive> other;
  EXPECT_EQ(PhysicalDrive::Open(n, kDriveRead, &other), ERROR_SHARING_VIOLATION);
}

TEST_F(VirtualDiskTest, DetachedBrokenAndMissingDisksAreNotDrives) {
  uint32_t a = AddVirtualDisk(1 << 20);
  uint32_t b = AddVirtualDisk(1 << 20);
  uint32_t c = AddVirtualDisk(1 << 20);
  VirtualDisks disks(Machine());
  // Three ways to drop out of the drive list: detached, an unreadable sidecar and a missing image.
  ASSERT_EQ(disks.SetAttached(a, false), ERROR_SUCCESS);
  std::ofstream(disks.SidecarPath(b)) << "{ not json";
  std::filesystem::remove(disks.ImagePath(c));
  EXPECT_TRUE(ListPhysicalDrives().empty());
  std::unique_ptr<PhysicalDrive> drive;
  EXPECT_EQ(PhysicalDrive::Open(a, kDriveRead, &drive), ERROR_FILE_NOT_FOUND);
  // A broken sidecar gives an error of its own, while a detached disk and one without an image
  // look like drives that do not exist.
  EXPECT_EQ(PhysicalDrive::Open(b, kDriveRead, &drive), ERROR_INVALID_DATA);
  EXPECT_EQ(PhysicalDrive::Open(c, kDriveRead, &drive), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PhysicalDrive::Open(128, kDriveRead, &drive), ERROR_FILE_NOT_FOUND);
  std::string why;
  VirtualDiskSpec spec;
  EXPECT_EQ(disks.Load(b, &spec, &why), ERROR_INVALID_DATA);
  EXPECT_NE(why.find("JSON"), std::string::npos) << why;
  // Detaching left the image and sidecar in place, so attaching brings the drive back. The other
  // two stay out of the list.
  ASSERT_EQ(disks.SetAttached(a, true), ERROR_SUCCESS);
  EXPECT_EQ(ListPhysicalDrives(), std::vector<uint32_t>{a});
}

// Numbers in a sidecar are read in the full 64-bit range and refused unless they fit: a sector
// size of 2^32 + 512 is no 512-byte disk.
TEST_F(VirtualDiskTest, SectorSizesThatDoNotFitAreRefusedNotWrapped) {
  uint32_t disk = AddVirtualDisk(1 << 20);
  VirtualDisks disks(Machine());
  // 4294967808 and 4294971392 are 2^32 plus 512 and plus 4096, so cut to 32 bits they would pass
  // as valid sizes. 18446744073709551104 is 2^64 - 512, which reads as -512 in signed 64 bits.
  // 1024 fits but is not a supported size.
  struct Case {
    const char* value;
    WinError result;
    uint32_t bytesPerSector;
  } cases[] = {{"512", ERROR_SUCCESS, 512},          {"4096", ERROR_SUCCESS, 4096},
               {"4294967808", ERROR_INVALID_DATA, 0}, {"4294971392", ERROR_INVALID_DATA, 0},
               {"18446744073709551104", ERROR_INVALID_DATA, 0}, {"-512", ERROR_INVALID_DATA, 0},
               {"512.5", ERROR_INVALID_DATA, 0},      {"\"512\"", ERROR_INVALID_DATA, 0},
               {"true", ERROR_INVALID_DATA, 0},       {"1024", ERROR_INVALID_DATA, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before Load reads it.
    std::ofstream(disks.SidecarPath(disk)) << "{\"busType\": \"usb\", \"bytesPerSector\": " << c.value << "}";
    VirtualDiskSpec spec;
    std::string why;
    EXPECT_EQ(disks.Load(disk, &spec, &why), c.result) << why;
    if (c.result == ERROR_SUCCESS) { EXPECT_EQ(spec.bytesPerSector, c.bytesPerSector); }
    std::unique_ptr<PhysicalDrive> drive;
    // Opening the drive must come to the same verdict as loading the description.
    WinError open = PhysicalDrive::Open(disk, kDriveRead, &drive);
    EXPECT_EQ(open, c.result);
    if (open == ERROR_SUCCESS) { EXPECT_EQ(drive->Geometry().bytesPerSector, c.bytesPerSector); }
  }
}

TEST_F(VirtualDiskTest, DefaultDiskIsMadeOnceOnFirstStart) {
  VirtualDisks disks(Machine());
  ASSERT_EQ(disks.EnsureDefaultDisk(), ERROR_SUCCESS);
  ASSERT_EQ(ListPhysicalDrives(), std::vector<uint32_t>{0});
  auto drive = OpenDrive(0, kDriveRead);
  EXPECT_EQ(drive->Geometry().sizeBytes, 1ull << 30);
  EXPECT_EQ(drive->Storage().busType, kBusUsb);
  EXPECT_FALSE(drive->Storage().removable) << "fixed media, so the disk map lists it";
  // Closes the drive before its files are removed.
  drive.reset();
  std::filesystem::remove(disks.ImagePath(0));
  std::filesystem::remove(disks.SidecarPath(0));
  // That the default disk was once made is remembered apart from its image and sidecar, since both
  // are gone by now.
  ASSERT_EQ(disks.EnsureDefaultDisk(), ERROR_SUCCESS);
  EXPECT_TRUE(ListPhysicalDrives().empty()) << "a removed default disk does not come back";
}

// The text of a description decodes on its own, as Load reads it: the size is the image's, and
// what is no description says why.
TEST(VirtualDiskSpecText, DecodesWithoutAFileAndRefusesWhatIsNoDescription) {
  VirtualDiskSpec spec;
  std::string why;
  ASSERT_EQ(ParseVirtualDiskSpec(R"({"busType": "usb", "bytesPerSector": 4096, "vendor": "V", "attached": false})",
                                 &spec, &why),
            ERROR_SUCCESS)
      << why;
  EXPECT_EQ(spec.bytesPerSector, 4096u);
  EXPECT_EQ(spec.vendor, "V");
  EXPECT_EQ(spec.product, "Virtual Disk");
  EXPECT_FALSE(spec.attached);
  // The text has no say in the size. Without an image it stays 0.
  EXPECT_EQ(spec.sizeBytes, 0u);
  // Empty text, an unclosed object, two values that are not objects, a number for a string, an
  // unknown bus, a sector size beyond 32 bits and a string for a flag.
  for (const char* text : {"", "{", "[]", "512", R"({"vendor": 5})", R"({"busType": "floppy"})",
                           R"({"bytesPerSector": 4294967808})", R"({"removable": "yes"})"}) {
    SCOPED_TRACE(text);
    // Emptied each time, so that a message from the previous text cannot satisfy the check below.
    why.clear();
    EXPECT_EQ(ParseVirtualDiskSpec(text, &spec, &why), ERROR_INVALID_DATA);
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace kelvara
