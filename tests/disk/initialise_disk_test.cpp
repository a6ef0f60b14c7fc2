#include "disk/initialise_disk.h"
#include "disk/partition_edit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "disk/boot_records.h"
#include "diskops_support.h"
#include "platform/message_catalogue.h"
#include "securevol/random_source.h"

namespace kelvara::testing {
namespace {

using InitialiseDiskTest = MachineRootTest;

constexpr uint64_t kMiB = 1 << 20;

TEST_F(InitialiseDiskTest, BothBootTemplatesHaveTheirMessagesTableAndSignature) {
  for (uint32_t id : {kBootRecordMbr, kBootRecordGpt}) {
    uint8_t t[512];
    ASSERT_TRUE(LoadBootRecordTemplate(id, t)) << id;
    EXPECT_EQ(t[0x1FE], 0x55);
    EXPECT_EQ(t[0x1FF], 0xAA);
    const char* messages[] = {"Invalid partition table", "Error loading operating system", "Missing operating system"};
    for (int i = 0; i < 3; ++i) {
      size_t at = 0x100 + t[0x1B5 + i];
      ASSERT_LT(at + std::strlen(messages[i]), 0x1B5u);
      EXPECT_STREQ(reinterpret_cast<const char*>(t + at), messages[i]) << id;
    }
    if (id == kBootRecordMbr) {
      EXPECT_NE(std::memcmp(t + 0x1B8, "\0\0\0\0", 4), 0);  // a fixed signature
      for (int i = 0x1BE; i < 0x1FE; ++i) ASSERT_EQ(t[i], 0) << i;
    } else {
      const uint8_t entry[16] = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
      EXPECT_EQ(std::memcmp(t + 0x1B8, "\0\0\0\0", 4), 0);
      EXPECT_EQ(std::memcmp(t + 0x1BE, entry, 16), 0);
      for (int i = 0x1CE; i < 0x1FE; ++i) ASSERT_EQ(t[i], 0) << i;
    }
  }
  uint8_t t[512];
  EXPECT_FALSE(LoadBootRecordTemplate(167, t));
}

// The identities of a new disk (its MBR signature, the GPT disk and partition GUIDs) come from the
// system's random gatherer in the default services too. The gatherer's GUIDs are five groups of
// random hex digits without the version and variant marks that a version-4 generator always sets.
TEST_F(InitialiseDiskTest, NewDiskIdentitiesComeFromTheRandomGatherer) {
  DiskOpServices s = DefaultDiskOpServices();
  ASSERT_TRUE(s.randomU32 && s.randomGuid);
  auto* u32 = s.randomU32.target<uint32_t (*)()>();
  ASSERT_NE(u32, nullptr) << "the MBR signature comes from elsewhere";
  EXPECT_EQ(*u32, &MakeRandomU32);
  bool unmarked = false;
  for (int i = 0; i < 32 && !unmarked; ++i) {
    Guid g = s.randomGuid();
    EXPECT_FALSE(g.IsZero());
    unmarked = (g.bytes[7] & 0xF0) != 0x40 || (g.bytes[8] & 0xC0) != 0x80;
  }
  EXPECT_TRUE(unmarked) << "32 GUIDs in a row carry the version-4 marks of another generator";
}

TEST_F(InitialiseDiskTest, EraseIsFiveMebibytesInBuffersOf128Sectors) {
  EXPECT_EQ(EraseDiskStartPlan(512).bufferBytes, 64u * 1024);
  EXPECT_EQ(EraseDiskStartPlan(512).writes, 80u);
  EXPECT_EQ(EraseDiskStartPlan(4096).bufferBytes, 512u * 1024);
  EXPECT_EQ(EraseDiskStartPlan(4096).writes, 10u);
}

TEST_F(InitialiseDiskTest, BootRecordIsTheTemplateUnchangedWithSectorOneZero) {
  for (uint32_t sector : {512u, 4096u}) {
    for (uint32_t style : {uint32_t{kStyleMbr}, uint32_t{kStyleGpt}}) {
      uint32_t disk = AddVirtualDisk(16 * kMiB, sector);
      auto image = ImageOf(Machine(), disk);
      WriteImage(image, 0, std::vector<uint8_t>(2 * sector, 0x5A));
      std::unique_ptr<PhysicalDrive> drive;
      ASSERT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
      ASSERT_EQ(WriteBootRecord(*drive, style), ERROR_SUCCESS);
      drive.reset();
      uint8_t t[512];
      ASSERT_TRUE(LoadBootRecordTemplate(style == kStyleMbr ? kBootRecordMbr : kBootRecordGpt, t));
      auto got = ReadImage(image, 0, 2 * sector);
      EXPECT_EQ(std::memcmp(got.data(), t, 512), 0) << sector << " " << style;
      for (size_t i = 512; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;
    }
  }
}

TEST_F(InitialiseDiskTest, DialogModelChoosesStyleAndNeedsTheTick) {
  DiskOpTarget small;
  small.diskNumber = 3;
  small.diskSizeBytes = 1ull << 30;
  DiskOpTarget large = small;
  large.diskSizeBytes = 3000ull * 1000 * 1000 * 1000;
  InitialiseDiskDialogModel m;
  m.Initialise(small, {6, 1});
  EXPECT_TRUE(m.MbrSelected());
  EXPECT_FALSE(m.InitialiseEnabled());
  m.SetConfirmed(true);
  EXPECT_TRUE(m.InitialiseEnabled());
  m.SelectGpt();
  EXPECT_EQ(m.Style(), kStyleGpt);
  m.Initialise(large, {6, 1});
  EXPECT_EQ(m.Style(), kStyleGpt);
  m.Initialise(large, {5, 1});  // XP: GPT greyed, MBR used
  EXPECT_FALSE(m.GptEnabled());
  m.SelectGpt();
  EXPECT_EQ(m.Style(), kStyleMbr);
  EXPECT_EQ(m.DiskLine("2.79 TB"), GetMessageText(302) + " 3 (" + GetMessageText(15) + " : 2.79 TB)");
}

// Initialises through the entry as the user would: whole disk, dialog confirmed with the style.
void Initialise(uint32_t disk, uint32_t style, RecordingSink& sink, TestHost& host) {
  auto services = FastServices();
  bool ran = StartInitialiseDisk(
      TargetOf(disk), host,
      [&](InitialiseDiskDialogModel& m) {
        style == kStyleMbr ? m.SelectMbr() : m.SelectGpt();
        m.SetConfirmed(true);
        return true;
      },
      services, sink);
  EXPECT_TRUE(ran);
}

TEST_F(InitialiseDiskTest, InitialisesMbrAndGptThatTheOutsideToolsAccept) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  for (uint32_t sector : {512u, 4096u}) {
    uint32_t disk = AddVirtualDisk(64 * kMiB, sector);
    auto image = ImageOf(Machine(), disk);
    // An old GPT, and data behind the erased area.
    {
      std::unique_ptr<PhysicalDrive> drive;
      ASSERT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
      CreateDiskRequest old;
      old.style = kStyleGpt;
      old.diskId.bytes[0] = 1;
      ASSERT_EQ(CreateDisk(*drive, old), ERROR_SUCCESS);
    }
    ASSERT_EQ(CheckTable(image, sector, "gpt"), "");
    WriteImage(image, 6 * kMiB, std::vector<uint8_t>(sector, 0xC3));
    WriteImage(image, 5 * kMiB - sector, std::vector<uint8_t>(sector, 0xC3));

    RecordingSink sink;
    TestHost host;
    Initialise(disk, kStyleMbr, sink, host);
    EXPECT_FALSE(sink.hasError) << sink.error.text;
    EXPECT_EQ(sink.commands, (std::vector<uint32_t>{kFrameRefresh, kFrameCloseBusyPopup}));
    EXPECT_EQ(host.popupTexts, std::vector<uint32_t>{355});
    EXPECT_EQ(host.popupTitles, std::vector<uint32_t>{348});
    EXPECT_EQ(host.selectionChecks, 2);
    DriveLayout layout = LayoutOf(disk);
    EXPECT_EQ(layout.style, kStyleMbr);
    EXPECT_NE(layout.mbrSignature, 0u);
    EXPECT_EQ(CheckTable(image, sector, "dos"), "");
    if (sector == 512) {
      // The old GPT is gone everywhere: sgdisk finds no GPT at all, not even a backup.
      auto gpt = Tool({"sgdisk", "-v", image.string()});
      EXPECT_EQ(gpt.out.find("backup"), std::string::npos) << gpt.out;
    }
    auto tail = ReadImage(image, 64 * kMiB - 33ull * sector, 33ull * sector);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), static_cast<long>(tail.size()));
    EXPECT_EQ(ReadImage(image, 5 * kMiB - sector, sector), std::vector<uint8_t>(sector, 0));
    EXPECT_EQ(ReadImage(image, 6 * kMiB, sector), std::vector<uint8_t>(sector, 0xC3));
    uint8_t t[512];
    LoadBootRecordTemplate(kBootRecordMbr, t);
    EXPECT_EQ(std::memcmp(ReadImage(image, 0, 0x1B8).data(), t, 0x1B8), 0);

    RecordingSink sink2;
    Initialise(disk, kStyleGpt, sink2, host);
    EXPECT_FALSE(sink2.hasError) << sink2.error.text;
    layout = LayoutOf(disk);
    EXPECT_EQ(layout.style, kStyleGpt);
    EXPECT_EQ(layout.maxPartitionCount, 128u);
    EXPECT_TRUE(layout.entries.empty());
    EXPECT_EQ(CheckTable(image, sector, "gpt"), "");
    LoadBootRecordTemplate(kBootRecordGpt, t);
    EXPECT_EQ(std::memcmp(ReadImage(image, 0, 0x1B8).data(), t, 0x1B8), 0);
  }
}

// The three pauses of the initialisation wait for the disk to settle, each at most 1 s, and
// sleep nothing of their own.
TEST_F(InitialiseDiskTest, PausesWaitForTheDiskToSettle) {
  uint32_t disk = AddVirtualDisk(16 * kMiB, 512);
  DiskOpServices services = FastServices();
  std::vector<uint32_t> sleeps, settles;
  services.sleep = [&](uint32_t ms) { sleeps.push_back(ms); };
  services.waitDiskSettled = [&](uint32_t ms) { settles.push_back(ms); };
  RecordingSink sink;
  InitialiseRequest request;
  request.target.diskNumber = disk;
  InitialiseDiskWorker(request, services, sink);
  EXPECT_FALSE(sink.hasError) << sink.error.text;
  EXPECT_EQ(settles, (std::vector<uint32_t>{1000, 1000, 1000}));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(LayoutOf(disk).style, kStyleMbr);

  // The program keeps the three pauses of 1 s after the disk has settled, so its busy popup
  // stays up as long as it always has.
  services.keepOriginalPauses = true;
  settles.clear();
  InitialiseDiskWorker(request, services, sink);
  EXPECT_EQ(settles, (std::vector<uint32_t>{1000, 1000, 1000}));
  uint32_t slept = 0;
  for (uint32_t ms : sleeps) slept += ms;
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_GT(slept, 2900u);
  EXPECT_LE(slept, 3000u);
}

// With the program's pacing an event seen at once still costs the pause the operation has always
// made there: the whole bound of a fixed pause, one poll of a polling wait (the new letter looked
// for every second, then 2 s for the disk to settle), and nothing more when the bound ran out.
TEST(DiskOpWaitTest, TheProgramsPacingSleepsOutTheOriginalPauses) {
  uint32_t slept = 0;
  DiskOpServices s = DefaultDiskOpServices([&](uint32_t ms) { slept += ms; });
  s.waitDiskSettled = [](uint32_t) {};
  s.keepOriginalPauses = true;
  EXPECT_TRUE(WaitForEvent(s, 3000, [] { return true; }));
  EXPECT_GT(slept, 2900u);
  EXPECT_LE(slept, 3000u);
  slept = 0;
  EXPECT_FALSE(WaitForEvent(s, 1000, [] { return false; }));
  EXPECT_GE(slept, 1000u);
  EXPECT_LE(slept, 1100u) << "a wait that reached its bound sleeps nothing more";
  slept = 0;
  uint32_t drives = 0x4;
  s.logicalDrives = [&] { return drives |= 0x8; };
  EXPECT_TRUE(WaitForNewDriveLetter(0x4, s));
  EXPECT_GT(slept, 2900u) << "one poll of 1 s, then 2 s to settle";
  EXPECT_LE(slept, 3000u) << "not the 10 s bound of the polling";
  s.keepOriginalPauses = false;
  slept = 0;
  drives = 0x4;
  EXPECT_TRUE(WaitForNewDriveLetter(0x4, s));
  EXPECT_LT(slept, 50u);
}

// The wait of the operations: a first look at once, ever longer pauses, never past the bound.
TEST(DiskOpWaitTest, WaitUntilLooksAtOnceAndStopsAtTheBound) {
  uint32_t slept = 0;
  DiskOpServices s = DefaultDiskOpServices([&](uint32_t ms) { slept += ms; });
  EXPECT_TRUE(s.waitUntil(1000, [] { return true; }));
  EXPECT_EQ(slept, 0u);
  int looks = 0;
  EXPECT_TRUE(s.waitUntil(1000, [&] { return ++looks == 4; }));
  EXPECT_EQ(looks, 4);
  EXPECT_EQ(slept, 2u + 4u + 8u);
  slept = 0, looks = 0;
  EXPECT_FALSE(s.waitUntil(1000, [&] { return ++looks, false; }));
  EXPECT_EQ(slept, 1000u);
  EXPECT_LT(looks, 25);
}

TEST_F(InitialiseDiskTest, EntryChecksStopBeforeAnythingIsWritten) {
  uint32_t disk = AddVirtualDisk(32 * kMiB);
  auto image = ImageOf(Machine(), disk);
  WriteImage(image, 0, std::vector<uint8_t>(4096, 0x77));
  auto services = FastServices();
  int dialogs = 0;
  auto dialog = [&](InitialiseDiskDialogModel& m) {
    ++dialogs;
    m.SetConfirmed(true);
    return true;
  };
  struct Case {
    const char* what;
    bool admin, outdated, wholeDisk, system, ticked;
  } cases[] = {
      {"not admin mode", false, false, true, false, true},
      {"outdated selection", true, true, true, false, true},
      {"a record, not the disk", true, false, false, false, true},
      {"system disk", true, false, true, true, true},
      {"box not ticked", true, false, true, false, false},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    TestHost host;
    host.admin = c.admin;
    host.forceOutdated = c.outdated;
    DiskOpTarget t = TargetOf(disk, c.wholeDisk);
    t.holdsSystemVolume = c.system;
    bool ran = StartInitialiseDisk(t, host,
                                   c.ticked ? std::function<bool(InitialiseDiskDialogModel&)>(dialog)
                                            : [](InitialiseDiskDialogModel&) { return true; },
                                   services, sink);
    EXPECT_FALSE(ran) << c.what;
    EXPECT_TRUE(host.popupTexts.empty()) << c.what;
    EXPECT_EQ(ReadImage(image, 0, 4096), std::vector<uint8_t>(4096, 0x77)) << c.what;
  }
  EXPECT_EQ(dialogs, 0);
}

TEST_F(InitialiseDiskTest, LogsOutTheDisksSecureVolumesFirstAndStopsWhileOneStaysMounted) {
  uint32_t disk = AddVirtualDisk(32 * kMiB);
  uint32_t other = AddVirtualDisk(32 * kMiB);
  auto image = ImageOf(Machine(), disk);
  WriteImage(image, 0, std::vector<uint8_t>(512, 0x77));
  std::vector<MountedSecureVolume> table = {{'Q', disk, 2 * kMiB - 512, 0, 0}, {'R', other, kMiB, 0, 0}};
  bool busy = false;
  std::vector<char> dismounted;
  auto services = FastServices();
  services.readMountTable = [&](std::vector<MountedSecureVolume>* out) {
    *out = table;
    return true;
  };
  services.dismountDrive = [&](char letter) {
    dismounted.push_back(letter);
    if (busy) return 157;
    std::erase_if(table, [&](const MountedSecureVolume& m) { return m.letter == letter; });
    return 0;
  };
  auto confirm = [](InitialiseDiskDialogModel& m) {
    m.SetConfirmed(true);
    return true;
  };

  {  // The user says No: nothing happens.
    RecordingSink sink;
    TestHost host;
    host.answerYes = false;
    EXPECT_FALSE(StartInitialiseDisk(TargetOf(disk), host, confirm, services, sink));
    EXPECT_EQ(host.questions, std::vector<std::string>{GetMessageText(366)});
    EXPECT_TRUE(dismounted.empty());
  }
  {  // The volume is busy: the disk is not wiped under it.
    busy = true;
    RecordingSink sink;
    TestHost host;
    EXPECT_FALSE(StartInitialiseDisk(TargetOf(disk), host, confirm, services, sink));
    EXPECT_EQ(dismounted, std::vector<char>{'Q'});
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_NE(host.errors[0].find("(Q:)"), std::string::npos);
    EXPECT_EQ(ReadImage(image, 0, 512), std::vector<uint8_t>(512, 0x77));
  }
  {  // Yes: Q goes, R of the other disk stays, the disk is initialised.
    busy = false;
    dismounted.clear();
    RecordingSink sink;
    TestHost host;
    EXPECT_TRUE(StartInitialiseDisk(TargetOf(disk), host, confirm, services, sink));
    EXPECT_EQ(dismounted, std::vector<char>{'Q'});
    EXPECT_EQ(LayoutOf(disk).style, kStyleMbr);
  }
}

TEST_F(InitialiseDiskTest, WorkerReportsADiskThatCannotBeOpened) {
  RecordingSink sink;
  InitialiseRequest request;
  request.target.diskNumber = 77;
  InitialiseDiskWorker(request, FastServices(), sink);
  ASSERT_TRUE(sink.hasError);
  EXPECT_EQ(sink.error.text, JoinMessages(FormatMessageText(309, 77, ERROR_FILE_NOT_FOUND), GetMessageText(308)));
  EXPECT_EQ(sink.error.caption, GetMessageText(300));
  EXPECT_EQ(sink.error.errorCode, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(sink.error.boxType, kBoxIconStop);
  EXPECT_EQ(sink.commands, (std::vector<uint32_t>{kFrameRefresh, kFrameCloseBusyPopup}));
}

}  // namespace
}  // namespace kelvara::testing
