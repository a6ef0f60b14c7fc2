// The mount manager on virtual disks with MBR and GPT layouts written by the platform's table
// writer: letters from D: in disk and table order, kept across scans and processes, none for a
// hidden GPT entry or MBR type 0x12, stale ones dropped; file systems mounted on the letter's
// folder through the kernel or FUSE, files surviving unmount and remount (checked by fsck.fat and
// ntfsfix), busy unmounts refused, volume lock/dismount/unlock, and a driver letter served from a
// block file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <sstream>
#include <fstream>
#include <chrono>

#include "mount_test_support.h"
#include "platform/drive_letters.h"
#include "platform/mount_manager.h"
#include "platform/process.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"

namespace kelvara::testing {
namespace {

class MountManagerTest : public MountingTest {
 protected:
  std::filesystem::path Image(uint32_t disk) { return VirtualDisks(Machine()).ImagePath(disk); }

  char LetterOfPartition(uint32_t signature, uint64_t startMiB) {
    return DriveLetterOf(VolumeIdentity::MbrPartition(signature, startMiB * kMiB));
  }

  void SetMountPath(const std::string& value) {
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
    ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
    std::string data = value + '\0';
    ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, kMountPathSetting, REG_SZ, data.data(),
                             data.size()),
              ERROR_SUCCESS);
  }

  // mkfs.fat straight into the partition's sectors of the image.
  void MakeFat(uint32_t disk, uint64_t startMiB, uint64_t sizeMiB, const std::string& bits, const std::string& label) {
    std::string out;
    ASSERT_EQ(RunTool({SbinTool("mkfs.fat"), "-F", bits, "-n", label, "--offset", std::to_string(startMiB * 2048),
                       Image(disk).string(), std::to_string(sizeMiB * 1024)},
                      &out),
              0)
        << out;
  }

  // A file system made in a file of its own, copied into the partition's sectors.
  void PutFileSystem(uint32_t disk, uint64_t startMiB, const std::filesystem::path& fsImage) {
    std::string data = ReadWholeFile(fsImage);
    int fd = ::open(Image(disk).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(startMiB * kMiB)),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
  }

  void MakeNtfs(uint32_t disk, uint64_t startMiB, uint64_t sizeMiB, const std::string& label) {
    std::filesystem::path tmp = RootPath() / "ntfs.tmp";
    std::ofstream(tmp).close();
    std::filesystem::resize_file(tmp, sizeMiB * kMiB);
    std::string out;
    ASSERT_EQ(RunTool({SbinTool("mkfs.ntfs"), "-Q", "-F", "-L", label, tmp.string()}, &out), 0) << out;
    PutFileSystem(disk, startMiB, tmp);
    std::filesystem::remove(tmp);
  }

  // The partition's sectors checked by an outside checker on a copy.
  int CheckRegion(uint32_t disk, uint64_t startMiB, uint64_t sizeMiB, const std::vector<std::string>& checker,
                  std::string* out) {
    std::filesystem::path copy = RootPath() / "check.img";
    EXPECT_TRUE(CopyRegion(Image(disk), startMiB * kMiB, sizeMiB * kMiB, copy));
    std::vector<std::string> argv = checker;
    auto slot = std::find(argv.begin(), argv.end(), "{}");
    if (slot != argv.end()) *slot = copy.string();
    else argv.push_back(copy.string());
    int rc = RunTool(argv, out);
    std::filesystem::remove(copy);
    return rc;
  }

  std::string SkipUnlessMounting() { return WhyNoFuseMounts(); }
};

TEST_F(MountManagerTest, LettersInOrderKeptAcrossScansAndProcessesHiddenEntriesNone) {
  uint32_t mbr = AddVirtualDisk(64 * kMiB);
  uint32_t gpt = AddVirtualDisk(64 * kMiB);
  const uint32_t sig = 0x5EC0DE01;
  WriteLayout(mbr, false,
              {{1, 8, 0x06}, {9, 8, 0x12}, {17, 8, 0x07}, {25, 8, 0x83}}, sig);
  WriteLayout(gpt, true,
              {{1, 8, 0, kGptTypeBasicData, 0, 1},
               {9, 8, 0, kGptTypeBasicData, 1ull << 62, 2},
               {17, 8, 0, kGptTypeBasicData, 1ull << 63, 3},
               {25, 8, 0, kGptTypeEfiSystem, 0, 4},
               {33, 8, 0, kGptTypeBasicData, 1ull | 1ull << 62 | 1ull << 63, 5},
               {41, 8, 0, kGptTypeBasicData, 0, 6}});

  ScanReport report;
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  EXPECT_EQ(report.assigned.size(), 4u);
  EXPECT_EQ(LetterOfPartition(sig, 1), 'D');
  EXPECT_EQ(LetterOfPartition(sig, 9), 0) << "MBR type 0x12 must stay without a letter";
  EXPECT_EQ(LetterOfPartition(sig, 17), 'E');
  EXPECT_EQ(LetterOfPartition(sig, 25), 0) << "an unrecognised type gets no letter";
  EXPECT_EQ(DriveLetterOf(VolumeIdentity::GptPartition(TestGuid(static_cast<uint8_t>(gpt), 1))), 'F');
  for (uint8_t hidden : {2, 3, 4, 5})
    EXPECT_EQ(DriveLetterOf(VolumeIdentity::GptPartition(TestGuid(static_cast<uint8_t>(gpt), hidden))), 0)
        << "GPT entry " << int(hidden);
  EXPECT_EQ(DriveLetterOf(VolumeIdentity::GptPartition(TestGuid(static_cast<uint8_t>(gpt), 6))), 'G');
  auto bit = [](char c) { return 1u << (c - 'A'); };
  EXPECT_EQ(GetLogicalDrives(), bit('D') | bit('E') | bit('F') | bit('G'));

  // RAW volumes: lettered, not mounted, with the single extent of their partition.
  std::unique_ptr<Volume> f;
  ASSERT_EQ(Volume::Open('f', &f), ERROR_SUCCESS);
  std::vector<VolumeDiskExtent> extents;
  ASSERT_EQ(f->GetDiskExtents(&extents), ERROR_SUCCESS);
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].diskNumber, gpt);
  EXPECT_EQ(extents[0].startingOffset, 1 * kMiB);
  EXPECT_EQ(extents[0].extentLength, 8 * kMiB);
  VolumeInformation info;
  ASSERT_EQ(f->GetInformation(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.fileSystemName, "RAW");
  EXPECT_FALSE(f->IsMounted());
  FreeSpace space;
  EXPECT_EQ(f->GetFreeSpace(&space), kErrorUnrecognizedVolume);
  f.reset();
  std::unique_ptr<Volume> none;
  EXPECT_EQ(Volume::Open('H', &none), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Volume::Open('1', &none), ERROR_INVALID_DRIVE);

  // Again, in this process and in another one: nothing changes.
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  EXPECT_TRUE(report.assigned.empty());
  EXPECT_TRUE(report.dropped.empty());
  ProcessResult scan = RunKelvaractl({"mountmgr", "scan"});
  EXPECT_EQ(scan.exitCode, 0) << scan.err;
  EXPECT_EQ(scan.out.find("assigned"), std::string::npos) << scan.out;
  ProcessResult list = RunKelvaractl({"mountmgr", "list", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("{\"letter\":\"D\",\"volume\":\"MBR 5ec0de01 @ 1048576\""), std::string::npos) << list.out;
  EXPECT_EQ(LetterOfPartition(sig, 17), 'E');

  // A new disk takes the next letter; the others keep theirs.
  uint32_t third = AddVirtualDisk(16 * kMiB);
  WriteLayout(third, false, {{1, 8, 0x07}}, 0x7777);
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  EXPECT_EQ(LetterOfPartition(0x7777, 1), 'H');

  // While a disk is held exclusively (its table being rewritten), a scan cannot read it: its
  // letters are not taken for stale.
  {
    std::unique_ptr<PhysicalDrive> held;
    ASSERT_EQ(PhysicalDrive::Open(mbr, kDriveReadWrite, kShareNone, &held), ERROR_SUCCESS);
    ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
    EXPECT_TRUE(report.dropped.empty());
    EXPECT_EQ(LetterOfPartition(sig, 1), 'D');
  }
  // Nor while its table does not read (here: two entries made to overlap).
  {
    std::string sector0 = ReadWholeFile(Image(mbr)).substr(0, 512);
    std::string broken = sector0;
    std::memcpy(&broken[0x1BE + 16 + 8], &sector0[0x1BE + 8], 4);  // entry 2 starts where entry 1 does
    int fd = ::open(Image(mbr).c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, broken.data(), 512, 0), 512);
    ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
    EXPECT_TRUE(report.dropped.empty());
    EXPECT_EQ(LetterOfPartition(sig, 1), 'D');
    ASSERT_EQ(::pwrite(fd, sector0.data(), 512, 0), 512);
    ::close(fd);
  }

  // The first disk goes away: its letters are dropped at the next scan and come back, in order,
  // when it returns.
  ASSERT_EQ(VirtualDisks(Machine()).SetAttached(mbr, false), ERROR_SUCCESS);
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  EXPECT_EQ(report.dropped.size(), 2u);
  EXPECT_EQ(LetterOfPartition(sig, 1), 0);
  EXPECT_EQ(LetterOfPartition(0x7777, 1), 'H');
  ASSERT_EQ(VirtualDisks(Machine()).SetAttached(mbr, true), ERROR_SUCCESS);
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  EXPECT_EQ(LetterOfPartition(sig, 1), 'D');
  EXPECT_EQ(LetterOfPartition(sig, 17), 'E');

  // Retyping a partition to 0x12 (as a secure volume is made) takes its letter away.
  WriteLayout(mbr, false, {{1, 8, 0x12}, {9, 8, 0x12}, {17, 8, 0x07}, {25, 8, 0x83}}, sig);
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  EXPECT_EQ(LetterOfPartition(sig, 1), 0);
  EXPECT_EQ(LetterOfPartition(sig, 17), 'E');
}

TEST_F(MountManagerTest, FatFileSurvivesUnmountAndRemountBusyUnmountRefused) {
  if (auto why = SkipUnlessMounting(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddVirtualDisk(32 * kMiB);
  WriteLayout(disk, false, {{1, 20, 0x06}}, 0xFA7);
  MakeFat(disk, 1, 20, "16", "DATA");
  ScanReport report;
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  ASSERT_EQ(report.mounted, std::vector<char>{'D'});
  MountRecord record;
  ASSERT_TRUE(ReadMountRecord(Machine(), 'D', &record));
  bool kernel = KernelHasFileSystem("vfat") && LoopDevicesAvailable();
  EXPECT_EQ(record.path, kernel ? MountPathKind::kKernel : MountPathKind::kFuse);
  EXPECT_EQ(record.driver, kernel ? "vfat" : "kelvara-fat");
  std::cout << "FAT took the " << MountPathName(record.path) << " path (" << record.driver << ")\n";

  std::unique_ptr<Volume> d;
  ASSERT_EQ(Volume::Open('D', &d), ERROR_SUCCESS);
  VolumeInformation info;
  ASSERT_EQ(d->GetInformation(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.fileSystemName, "FAT");
  EXPECT_EQ(info.label, "DATA");
  FreeSpace before, after;
  ASSERT_EQ(d->GetFreeSpace(&before), ERROR_SUCCESS);
  EXPECT_GT(before.totalBytes, 19 * kMiB);
  d.reset();

  std::filesystem::path mp = Machine().DriveMountPoint('D');
  std::string text(300000, 'k');
  ASSERT_TRUE(WriteWholeFile(mp / "HELLO.TXT", text));
  std::filesystem::create_directory(mp / "SUB");
  ASSERT_TRUE(WriteWholeFile(mp / "SUB" / "NOTE.TXT", "a note"));
  ASSERT_EQ(Volume::Open('D', &d), ERROR_SUCCESS);
  ASSERT_EQ(d->GetFreeSpace(&after), ERROR_SUCCESS);
  EXPECT_LT(after.totalFreeBytes, before.totalFreeBytes - 290000);
  d.reset();

  {
    // Busy: a file open on the volume keeps it mounted.
    int fd = ::open((mp / "HELLO.TXT").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DismountLetter('D'), ERROR_BUSY);
    EXPECT_TRUE(IsMountPoint(mp));
    char c = 0;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    ::close(fd);
  }
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  EXPECT_FALSE(IsMountPoint(mp));
  EXPECT_TRUE(MountsUnder(RootPath()).empty()) << "the window must go with the mount";
  std::string out;
  EXPECT_EQ(CheckRegion(disk, 1, 20, {SbinTool("fsck.fat"), "-n"}, &out), 0) << out;
  EXPECT_NE(out.find("4 files"), std::string::npos) << out;  // the label entry counts as one
  // mtools reads it too: the FAT's flag entry says clean and free of errors.
  if (HaveTool("mtype")) {
    EXPECT_EQ(CheckRegion(disk, 1, 20, {"mtype", "-i", "{}", "::SUB/NOTE.TXT"}, &out), 0) << out;
    EXPECT_EQ(out, "a note");
  }

  ASSERT_EQ(MountLetter('D'), ERROR_SUCCESS);
  EXPECT_EQ(ReadWholeFile(mp / "HELLO.TXT"), text);
  EXPECT_EQ(ReadWholeFile(mp / "SUB" / "NOTE.TXT"), "a note");
}

// The children of this process that have ended and were not collected (zombies).
std::vector<pid_t> UncollectedChildren() {
  std::vector<pid_t> zombies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the open and the read makes the read fail with ESRCH; the
    // stream's own copy sets failbit on that where an istreambuf_iterator would throw.
    std::ifstream stat(entry.path() / "stat");
    std::stringstream all;
    all << stat.rdbuf();
    const std::string text = all.str();
    size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) continue;
    std::istringstream rest(text.substr(paren + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state == 'Z') zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// The FUSE driver and the block window this process started end when another process (FORMAT.COM,
// kelvaractl) unmounts the letter; this process, their parent, collects them.
TEST_F(MountManagerTest, DaemonsEndedByAnotherProcessAreCollected) {
  if (auto why = SkipUnlessMounting(); !why.empty()) GTEST_SKIP() << why;
  SetMountPath("fuse");
  uint32_t disk = AddVirtualDisk(32 * kMiB);
  WriteLayout(disk, false, {{1, 20, 0x06}}, 0xFA7);
  MakeFat(disk, 1, 20, "16", "DATA");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(round == 0 ? ScanVolumes() : MountLetter('D'), ERROR_SUCCESS);
    MountRecord record;
    ASSERT_TRUE(ReadMountRecord(Machine(), 'D', &record));
    ASSERT_EQ(record.driver, "kelvara-fat");
    ProcessResult dismount = RunKelvaractl({"mountmgr", "dismount", "D:"});
    ASSERT_EQ(dismount.exitCode, 0) << dismount.err;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!UncollectedChildren().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(UncollectedChildren(), std::vector<pid_t>{});
  }
}

TEST_F(MountManagerTest, NtfsThroughFuseSurvivesUnmountAndRemount) {
  if (auto why = SkipUnlessMounting(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddVirtualDisk(48 * kMiB);
  WriteLayout(disk, true, {{1, 32, 0, kGptTypeBasicData, 0, 1}});
  MakeNtfs(disk, 1, 32, "Ntfs Vol");
  SetMountPath("fuse");
  ASSERT_EQ(ScanVolumes(), ERROR_SUCCESS);
  MountRecord record;
  ASSERT_TRUE(ReadMountRecord(Machine(), 'D', &record));
  EXPECT_EQ(record.path, MountPathKind::kFuse);
  EXPECT_EQ(record.driver, "ntfs-3g");
  std::filesystem::path mp = Machine().DriveMountPoint('D');
  ASSERT_TRUE(WriteWholeFile(mp / "Lange Datei.txt", std::string(100000, 'n')));
  int fd = ::open((mp / "Lange Datei.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(DismountLetter('D'), ERROR_BUSY);
  ::close(fd);
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  std::string out;
  EXPECT_EQ(CheckRegion(disk, 1, 32, {"ntfsfix", "-n"}, &out), 0) << out;
  ASSERT_EQ(MountLetter('D'), ERROR_SUCCESS);
  EXPECT_EQ(ReadWholeFile(mp / "Lange Datei.txt"), std::string(100000, 'n'));

  // With the path left to the machine, NTFS goes to the kernel only where it has ntfs3.
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  SetMountPath("auto");
  ASSERT_EQ(MountLetter('D'), ERROR_SUCCESS);
  ASSERT_TRUE(ReadMountRecord(Machine(), 'D', &record));
  bool kernel = KernelHasFileSystem("ntfs3") && LoopDevicesAvailable();
  EXPECT_EQ(record.path, kernel ? MountPathKind::kKernel : MountPathKind::kFuse);
  std::cout << "NTFS took the " << MountPathName(record.path) << " path (" << record.driver << ")\n";
}

TEST_F(MountManagerTest, NtfsThroughTheKernelWhereItHasNtfs3) {
  if (auto why = SkipUnlessMounting(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddVirtualDisk(48 * kMiB);
  WriteLayout(disk, false, {{1, 32, 0x07}}, 0x4E4E);
  MakeNtfs(disk, 1, 32, "Kernel");
  SetMountPath("kernel");
  WinError err = MountLetter('D');
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND) << "no scan yet: the letter is not there";
  ScanReport report;
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  std::filesystem::path mp = Machine().DriveMountPoint('D');
  if (!(KernelHasFileSystem("ntfs3") && LoopDevicesAvailable())) {
    // Forced onto a path this kernel lacks: refused and reported, nothing mounted.
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].second, ERROR_NOT_SUPPORTED);
    EXPECT_EQ(MountLetter('D'), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(IsMountPoint(mp));
    GTEST_SKIP() << "the kernel has no ntfs3 here (NTFS takes the FUSE path, ntfs-3g)";
  }
  MountRecord record;
  ASSERT_TRUE(ReadMountRecord(Machine(), 'D', &record));
  EXPECT_EQ(record.path, MountPathKind::kKernel);
  ASSERT_TRUE(WriteWholeFile(mp / "k.txt", "kernel"));
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  std::string out;
  EXPECT_EQ(CheckRegion(disk, 1, 32, {"ntfsfix", "-n"}, &out), 0) << out;
}

TEST_F(MountManagerTest, KernelLoopMountCoversExactlyTheRegion) {
  if (!LoopDevicesAvailable()) GTEST_SKIP() << "loop devices need root and /dev/loop-control";
  if (!KernelHasFileSystem("ext2") && !KernelHasFileSystem("ext4")) GTEST_SKIP() << "no ext2/ext4 in this kernel";
  // The loop mechanics checked with a file system this kernel has (FAT and NTFS use the same
  // code where the kernel has vfat or ntfs3).
  std::filesystem::path image = RootPath() / "disk.img";
  std::string pattern(12 * kMiB, '\x5A');
  ASSERT_TRUE(WriteWholeFile(image, pattern));
  std::filesystem::path fs = RootPath() / "fs.img";
  std::ofstream(fs).close();
  std::filesystem::resize_file(fs, 4 * kMiB);
  ASSERT_EQ(RunTool({SbinTool("mkfs.ext2"), "-q", "-F", fs.string()}), 0);
  {
    std::string data = ReadWholeFile(fs);
    int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 4 * kMiB), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  std::filesystem::path mp = RootPath() / "mnt";
  std::string loop;
  std::string type = KernelHasFileSystem("ext2") ? "ext2" : "ext4";
  ASSERT_EQ(MountKernelLoop(image, 4 * kMiB, 4 * kMiB, type, mp, false, &loop), ERROR_SUCCESS);
  ASSERT_TRUE(WriteWholeFile(mp / "inside.txt", "kernel path"));
  int fd = ::open((mp / "inside.txt").c_str(), O_RDONLY);
  EXPECT_NE(::umount2(mp.c_str(), 0), 0);
  EXPECT_EQ(errno, EBUSY);
  ::close(fd);
  ASSERT_EQ(::umount2(mp.c_str(), 0), 0);
  // The loop device frees itself; the bytes around the region are untouched.
  std::string name = loop.substr(loop.rfind('/') + 1);
  for (int i = 0; i < 200 && std::filesystem::exists("/sys/block/" + name + "/loop/backing_file"); ++i)
    ::usleep(10000);
  EXPECT_FALSE(std::filesystem::exists("/sys/block/" + name + "/loop/backing_file")) << loop << " still bound";
  std::string after = ReadWholeFile(image);
  EXPECT_TRUE(after.compare(0, 4 * kMiB, pattern, 0, 4 * kMiB) == 0);
  EXPECT_TRUE(after.compare(8 * kMiB, 4 * kMiB, pattern, 8 * kMiB, 4 * kMiB) == 0);
  ASSERT_TRUE(CopyRegion(image, 4 * kMiB, 4 * kMiB, fs));
  std::string out;
  EXPECT_EQ(RunTool({SbinTool("e2fsck"), "-n", "-f", fs.string()}, &out), 0) << out;
  EXPECT_EQ(RunTool({SbinTool("debugfs"), "-R", "cat /inside.txt", fs.string()}, &out), 0);
  EXPECT_NE(out.find("kernel path"), std::string::npos) << out;
}

TEST_F(MountManagerTest, VolumeLockDismountUnlock) {
  if (auto why = SkipUnlessMounting(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddVirtualDisk(32 * kMiB);
  WriteLayout(disk, false, {{1, 20, 0x06}}, 0xB0B);
  MakeFat(disk, 1, 20, "16", "LOCKME");
  ASSERT_EQ(ScanVolumes(), ERROR_SUCCESS);
  std::filesystem::path mp = Machine().DriveMountPoint('D');
  ASSERT_TRUE(IsMountPoint(mp));

  std::unique_ptr<Volume> first, second, third;
  ASSERT_EQ(Volume::Open('D', &first), ERROR_SUCCESS);
  ASSERT_EQ(Volume::Open('D', &second), ERROR_SUCCESS);
  EXPECT_EQ(first->Lock(), ERROR_ACCESS_DENIED) << "another opener exists";
  EXPECT_EQ(first->Unlock(), kErrorNotLocked);
  second.reset();
  ASSERT_EQ(first->Lock(), ERROR_SUCCESS);
  EXPECT_EQ(Volume::Open('D', &third), ERROR_ACCESS_DENIED) << "a locked volume admits nobody";

  int fd = ::open((mp / "LOCKME.TXT").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(first->Dismount(), ERROR_BUSY);
  ::close(fd);
  ASSERT_EQ(first->Dismount(), ERROR_SUCCESS);
  EXPECT_FALSE(first->IsMounted());
  // A scan leaves a locked volume alone.
  ScanReport report;
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  EXPECT_FALSE(IsMountPoint(mp));
  ASSERT_EQ(first->Unlock(), ERROR_SUCCESS);
  EXPECT_TRUE(IsMountPoint(mp));
  EXPECT_TRUE(std::filesystem::exists(mp / "LOCKME.TXT"));
  ASSERT_EQ(Volume::Open('D', &third), ERROR_SUCCESS);
}

// An in-memory volume, as the driver's decrypting backend stands behind its block file.
class MemoryBackend final : public SectorBackend {
 public:
  explicit MemoryBackend(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t SizeBytes() const override { return bytes_.size(); }
  uint32_t SectorSize() const override { return 512; }
  bool ReadOnly() const override { return false; }
  WinError ReadSectors(uint64_t off, void* buf, uint32_t len) override {
    std::memcpy(buf, bytes_.data() + off, len);
    return ERROR_SUCCESS;
  }
  WinError WriteSectors(uint64_t off, const void* buf, uint32_t len) override {
    std::memcpy(bytes_.data() + off, buf, len);
    return ERROR_SUCCESS;
  }
  WinError Flush() override { return ERROR_SUCCESS; }

 private:
  std::string bytes_;
};

TEST_F(MountManagerTest, DriverLetterMountsItsBlockFile) {
  if (auto why = SkipUnlessMounting(); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::path fs = RootPath() / "secure.img";
  std::ofstream(fs).close();
  std::filesystem::resize_file(fs, 16 * kMiB);
  ASSERT_EQ(RunTool({SbinTool("mkfs.fat"), "-F", "16", "-n", "KELVARA-VOL", fs.string()}), 0);
  std::unique_ptr<FuseBlockFile> file;
  ASSERT_EQ(FuseBlockFile::Mount(BlockFileFolder(Machine(), 'K'), std::make_unique<MemoryBackend>(ReadWholeFile(fs)),
                                 &file),
            ERROR_SUCCESS);
  file->ServeInBackground();

  ASSERT_EQ(DefineDriverLetter('K', "\\Device\\NorvaultNI\\Volume0"), ERROR_SUCCESS);
  std::filesystem::path mp = Machine().DriveMountPoint('K');
  EXPECT_TRUE(IsMountPoint(mp));
  EXPECT_NE(GetLogicalDrives() & (1u << ('K' - 'A')), 0u);
  std::unique_ptr<Volume> k;
  ASSERT_EQ(Volume::Open('K', &k), ERROR_SUCCESS);
  std::vector<VolumeDiskExtent> extents;
  EXPECT_EQ(k->GetDiskExtents(&extents), ERROR_INVALID_FUNCTION);
  VolumeInformation info;
  ASSERT_EQ(k->GetInformation(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.label, "KELVARA-VOL");
  k.reset();
  ASSERT_TRUE(WriteWholeFile(mp / "SECRET.TXT", "through the block file"));
  // A scan leaves the driver's letter alone.
  ASSERT_EQ(ScanVolumes(), ERROR_SUCCESS);
  EXPECT_EQ(ReadWholeFile(mp / "SECRET.TXT"), "through the block file");

  ASSERT_EQ(RemoveDriverLetter('K'), ERROR_SUCCESS);
  EXPECT_FALSE(IsMountPoint(mp));
  EXPECT_EQ(GetLogicalDrives() & (1u << ('K' - 'A')), 0u);
  EXPECT_EQ(file->Unmount(), ERROR_SUCCESS);
}

// A mount record decodes from its text alone, as the unmount reads it; a record with process ids
// or a saved FAT entry that cannot be acted on is none.
TEST(MountRecordText, DecodesOnItsOwnAndRefusesRecordsThatCannotBeActedOn) {
  MountRecord record;
  ASSERT_TRUE(ParseMountRecord(R"({"letter":"E","path":"kernel","driver":"vfat","source":"/dev/loop3",)"
                               R"("driverPid":0,"windowPid":7,"windowStart":123456,"mountPoint":"/m/E","readOnly":true,)"
                               R"("fat16EntryOne":65535})",
                               'E', &record));
  EXPECT_EQ(record.windowPid, 7);
  EXPECT_EQ(record.windowStart, 123456u);
  EXPECT_EQ(record.driverStart, 0u) << "a record without start times has none";
  EXPECT_EQ(record.letter, 'E');
  EXPECT_EQ(record.path, MountPathKind::kKernel);
  EXPECT_EQ(record.driver, "vfat");
  EXPECT_EQ(record.source, "/dev/loop3");
  EXPECT_TRUE(record.readOnly);
  EXPECT_EQ(record.fat16EntryOne, 0xFFFF);
  for (const char* text : {"", "{", "[]", R"({"driverPid": -1})", R"({"windowPid": 4294967297})",
                           R"({"driverPid": "12"})", R"({"fat16EntryOne": 65536})", R"({"fat16EntryOne": -2})",
                           R"({"driver": 3})", R"({"readOnly": "no"})", R"({"driverStart": -1})"}) {
    SCOPED_TRACE(text);
    MountRecord kept;
    kept.driver = "kept";
    EXPECT_FALSE(ParseMountRecord(text, 'F', &kept));
    EXPECT_EQ(kept.driver, "kept") << "a refused record leaves the one given alone";
  }
}

// A record left by a driver that ended long ago names a pid the system may since have given to
// another process (pids come round again, after 32768 on a default system): ending the letter
// neither waits 60 s for that process nor signals it.
TEST_F(MountManagerTest, AStaleRecordNeverWaitsForNorSignalsTheProcessThatHasItsPidNow) {
  char sleepName[] = "sleep", seconds[] = "60";
  char* argv[] = {sleepName, seconds, nullptr};
  pid_t other = 0;
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
  const uint64_t otherStart = ProcessStartTime(other);
  ASSERT_NE(otherStart, 0u);
  EXPECT_FALSE(SignalProcess(other, otherStart + 1, 0)) << "a pid is not the process of another start";
  EXPECT_FALSE(SignalProcess(other, 0, 0)) << "nor one whose start is not known";
  EXPECT_TRUE(SignalProcess(other, otherStart, 0));

  std::filesystem::create_directories(Machine().RunDir() / "mounts");
  for (const char* driver : {"ntfs-3g", "kelvara-fat"}) {
    SCOPED_TRACE(driver);
    std::ofstream(Machine().RunDir() / "mounts" / "Q.json")
        << R"({"letter":"Q","path":"fuse","driver":")" << driver << R"(","source":"/nowhere","driverPid":)" << other
        << R"(,"driverStart":)" << otherStart + 1 << R"(,"windowPid":)" << other << R"(,"windowStart":)"
        << otherStart + 1 << R"(,"windowFolder":"/nowhere","mountPoint":"/nowhere","readOnly":false})";
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(UnmountFileSystem(Machine(), 'Q'), ERROR_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "it waited for a stranger";
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the process that has the pid now was ended";
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace kelvara::testing
