#include "disk/new_volume.h"

#include <gtest/gtest.h>

#include "../platform/mount_test_support.h"
#include "disk/initialise_disk.h"
#include "disk/partition_edit.h"
#include "diskops_support.h"
#include "platform/message_catalogue.h"
#include "platform/mount_manager.h"
#include "platform/volume_info.h"

namespace kelvara::testing {
namespace {

using NewVolumeDialogTest = MachineRootTest;
using NewVolumeWorkerTest = MachineRootTest;
using Action = NewVolumeDialogModel::Action;
using Focus = NewVolumeDialogModel::Focus;

DiskOpTarget Region(uint64_t start, uint64_t length) {
  DiskOpTarget t;
  t.diskNumber = 1;
  t.start = start;
  t.length = length;
  return t;
}

TEST_F(NewVolumeDialogTest, SizeLimitsAndTheThousandsSeparator) {
  NewVolumeDialogModel m;
  m.Initialise(Region(0, 100 * kMiB));
  EXPECT_EQ(m.MaxSizeMb(), 98u);
  EXPECT_EQ(m.sizeText, "98");
  EXPECT_EQ(m.alias, GetMessageText(337));
  EXPECT_EQ(m.CipherIndex(), 1);
  m.SelectSecure(false);
  EXPECT_EQ(m.Height(), 340);
  EXPECT_EQ(m.ButtonsY(), 276);

  m.sizeText = "7";
  auto o = m.Create(true, 0x4);
  EXPECT_EQ(o.action, Action::kStay);
  EXPECT_EQ(o.messageId, 325u);
  EXPECT_EQ(o.boxType, kBoxIconStop);
  EXPECT_EQ(o.focus, Focus::kSize);
  EXPECT_EQ(m.sizeText, "8");
  m.sizeText = "99";
  o = m.Create(true, 0x4);
  EXPECT_EQ(o.messageId, 326u);
  EXPECT_EQ(o.message, "만들수 있는 볼륨의 최대 크기는 98M 입니다.");
  EXPECT_EQ(m.sizeText, "98");
  m.sizeText = "9,8";
  o = m.Create(true, 0x4);
  EXPECT_EQ(o.action, Action::kClose);
  EXPECT_EQ(m.Request().size, 98 * kMiB);
  EXPECT_FALSE(m.Request().secure);

  m.Initialise(Region(kMiB, 2048 * kMiB));
  m.SelectSecure(false);
  m.sizeText = "1,024";
  ASSERT_EQ(m.Create(true, 0x4).action, Action::kClose);
  EXPECT_EQ(m.Request().size, 1024 * kMiB);
  EXPECT_EQ(m.Request().start, kMiB);
}

TEST_F(NewVolumeDialogTest, OutdatedSelectionAndNoFreeLetterCancel) {
  NewVolumeDialogModel m;
  m.Initialise(Region(0, 100 * kMiB));
  auto o = m.Create(false, 0);
  EXPECT_EQ(o.action, Action::kCancel);
  EXPECT_EQ(o.messageId, 0u);
  uint32_t allTaken = 0;
  for (char c = 'D'; c <= 'Z'; ++c) allTaken |= 1u << (c - 'A');
  o = m.Create(true, allTaken);
  EXPECT_EQ(o.action, Action::kCancel);
  EXPECT_EQ(o.messageId, 359u);
  EXPECT_EQ(o.boxType, kBoxIconStop);
  EXPECT_EQ(m.Create(true, allTaken & ~(1u << ('Z' - 'A'))).action, Action::kStay);  // Z is free: on to the password
}

TEST_F(NewVolumeDialogTest, PasswordRules) {
  struct Case {
    const char* password;
    const char* confirmation;
    uint32_t message;
    Focus focus;
  } cases[] = {
      {"", "", 338, Focus::kPassword},
      {"abc123", "", 338, Focus::kConfirmation},
      {"abc123", "abc124", 339, Focus::kPassword},
      {"abcdef", "abcdef", 385, Focus::kPassword},            // one class
      {"ab1", "ab1", 385, Focus::kPassword},                  // too short
      {"abc12", "abc12", 385, Focus::kPassword},              // five characters
      {"abcdefgh12345678x", "abcdefgh12345678x", 385, Focus::kPassword},  // seventeen
      {"abc123", "abc123", 0, Focus::kNone},
      {"abcde!", "abcde!", 0, Focus::kNone},
      {"123 45", "123 45", 0, Focus::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + std::string("/") + c.confirmation);
    NewVolumeDialogModel m;
    m.Initialise(Region(0, 100 * kMiB));
    m.password = c.password;
    m.confirmation = c.confirmation;
    auto o = m.Create(true, 0x4);
    EXPECT_EQ(o.messageId, c.message);
    EXPECT_EQ(o.focus, c.focus);
    if (c.message == 0) {
      EXPECT_EQ(o.action, Action::kClose);
      EXPECT_EQ(m.Request().password, c.password);
      EXPECT_TRUE(m.Request().secure);
      EXPECT_TRUE(m.confirmation.empty());
    } else {
      EXPECT_EQ(o.action, Action::kStay);
      EXPECT_EQ(o.boxType, kBoxIconInformation);
      if (c.message != 338) {
        EXPECT_TRUE(m.password.empty());
        EXPECT_TRUE(m.confirmation.empty());
      }
    }
  }
  for (auto [index, cipher] : {std::pair{0, kNewVolumeAria}, std::pair{1, kNewVolumeAesNi}, std::pair{2, kNewVolumeBlowfish}}) {
    NewVolumeDialogModel m;
    m.Initialise(Region(0, 100 * kMiB));
    m.SetCipherIndex(index);
    m.password = m.confirmation = "secret1";
    ASSERT_EQ(m.Create(true, 0x4).action, Action::kClose);
    EXPECT_EQ(m.Request().cipher, cipher);
    EXPECT_EQ(m.Request().ratio, 0);
  }
}

// A new volume's worker with the driver and the header writer recorded: the order of the steps
// and what each gets.
struct SecureRecorder {
  std::vector<std::string> steps;
  uint64_t headerStart = 0, headerSize = 0;
  uint64_t mountStart = 0, mountLength = 0;
  char mountLetter = 0;
  bool headerFails = false;
  int mountResult = 0;
  bool formatResult = true;
  bool formatLabel = false;
  char formatLetter = 0;
  uint64_t formatSize = 0;

  DiskOpServices Services(uint32_t disk) {
    DiskOpServices s = FastServices();
    s.createSecureHeader = [this, disk](PhysicalDrive& drive, const DiskOpTarget&, uint64_t start, uint64_t size,
                                        const std::string& alias, char* password, uint8_t cipher, uint8_t,
                                        WinError* error, uint8_t* keyBlock, char*) {
      steps.push_back("header " + alias + " " + password + " " + std::to_string(cipher));
      for (char* p = password; *p; ++p) *p = '?';
      headerStart = start;
      headerSize = size;
      if (headerFails) {
        *error = ERROR_WRITE_FAULT;
        return 0;
      }
      std::vector<uint8_t> marker(drive.Geometry().bytesPerSector, 0xA5);
      EXPECT_TRUE(WriteAt(drive, start, marker.data(), static_cast<uint32_t>(marker.size())));
      keyBlock[0] = 0x42;
      (void)disk;
      return 1;
    };
    s.mountVolume = [this](char letter, uint32_t, const uint8_t* keyBlock, uint64_t start, uint64_t length, bool,
                           uint32_t) {
      steps.push_back(std::string("mount ") + letter + (keyBlock[0] == 0x42 ? " key" : " no key"));
      mountLetter = letter;
      mountStart = start;
      mountLength = length;
      return mountResult;
    };
    s.readMountTable = [this, disk](std::vector<MountedSecureVolume>* table) {
      table->clear();
      if (mountLetter) table->push_back({'G', disk, mountStart, 0, 0});
      return true;
    };
    s.runFormat = [this](char letter, uint64_t size, bool label) {
      steps.push_back(std::string("format ") + letter);
      formatLetter = letter;
      formatSize = size;
      formatLabel = label;
      return formatResult;
    };
    s.dismountDrive = [this](char letter) {
      steps.push_back(std::string("dismount ") + letter);
      return 0;
    };
    return s;
  }
};

void InitialiseVirtualDisk(uint32_t disk, uint32_t style) {
  RecordingSink sink;
  InitialiseRequest request;
  request.target.diskNumber = disk;
  request.style = style;
  InitialiseDiskWorker(request, FastServices(), sink);
  ASSERT_FALSE(sink.hasError) << sink.error.text;
}

NewVolumeRequest SecureRequest(uint32_t disk, uint64_t regionStart, uint64_t regionLength, uint64_t sizeMb) {
  NewVolumeRequest r;
  r.target = TargetOf(disk, false, regionStart, regionLength);
  r.secure = true;
  r.size = sizeMb * kMiB;
  r.alias = "vault";
  r.password = "abc123";
  r.cipher = kNewVolumeAria;
  return r;
}

TEST_F(NewVolumeWorkerTest, SecureVolumeStepsOnMbrAndGpt) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  for (auto [style, sector] : {std::pair{uint32_t{kStyleMbr}, 512u}, std::pair{uint32_t{kStyleGpt}, 512u},
                               std::pair{uint32_t{kStyleMbr}, 4096u}, std::pair{uint32_t{kStyleGpt}, 4096u}}) {
    SCOPED_TRACE(std::to_string(style) + " " + std::to_string(sector));
    uint32_t disk = AddVirtualDisk(64 * kMiB, sector);
    InitialiseVirtualDisk(disk, style);
    SecureRecorder rec;
    RecordingSink sink;
    NewVolumeRequest request = SecureRequest(disk, 0, 64 * kMiB, 40);
    NewVolumeResult result;
    NewVolumeWorker(request, rec.Services(disk), sink, &result);
    EXPECT_FALSE(sink.hasError) << sink.error.text;
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"header vault abc123 1", "mount Q key", "format G", "dismount G"}));
    EXPECT_EQ(rec.headerStart, kMiB);
    EXPECT_EQ(rec.headerSize, 40 * kMiB);
    EXPECT_EQ(rec.mountStart, 2 * kMiB - sector);  // the key check sector, one sector before the data
    EXPECT_EQ(rec.mountLength, 39 * kMiB);
    EXPECT_TRUE(rec.formatLabel);
    EXPECT_EQ(rec.formatSize, 39 * kMiB) << "the file system is chosen for the data area";
    EXPECT_EQ(request.password, "??????");
    EXPECT_EQ(sink.busyTexts, std::vector<uint32_t>{358});
    EXPECT_EQ(sink.commands, (std::vector<uint32_t>{kFrameRefresh, kFrameCloseBusyPopup}));
    EXPECT_TRUE(result.partitionWritten);
    auto image = ImageOf(Machine(), disk);
    EXPECT_EQ(CheckTable(image, sector, style == kStyleMbr ? "dos" : "gpt"), "");
    DriveLayout layout = LayoutOf(disk);
    ASSERT_FALSE(layout.entries.empty());
    const PartitionEntry& e = layout.entries[0];
    EXPECT_EQ(e.startingOffset, kMiB);
    EXPECT_EQ(e.partitionLength, 40 * kMiB);
    if (style == kStyleMbr) {
      EXPECT_EQ(e.mbr.partitionType, 0x12);
    } else {
      EXPECT_EQ(e.gpt.partitionType, kGptTypeBasicData);
      EXPECT_EQ(e.gpt.attributes, 0xC000000000000001ull);
      EXPECT_EQ(GptNameText(e.gpt.name), "NORV Secret data partition");
      EXPECT_FALSE(e.gpt.partitionId.IsZero());
    }
    // Adding the entry zeroes the partition's first sector, after the header was written.
    EXPECT_EQ(ReadImage(image, kMiB, sector), std::vector<uint8_t>(sector, 0));
  }
}

// The pauses around the formatting mount wait for their events: the mount showing in the
// table (here on the third look), the dismount no longer answering busy (the third try), the
// letter leaving the table; a mount that never shows costs exactly its bound of 1 s.
// With the program's pacing the same steps keep the busy popup up for the old 5 s.
TEST_F(NewVolumeWorkerTest, SecureVolumeWaitsForTheMountAndTheDismountInsteadOfFixedPauses) {
  uint32_t disk = AddVirtualDisk(64 * kMiB, 512);
  InitialiseVirtualDisk(disk, kStyleMbr);
  enum Case { kMountShows, kMountNeverShows, kProgramsPacing };
  for (Case which : {kMountShows, kMountNeverShows, kProgramsPacing}) {
    SCOPED_TRACE(which == kMountShows ? "the mount shows" : which == kMountNeverShows ? "the mount never shows" : "paced");
    const bool mountShows = which != kMountNeverShows;
    if (which == kProgramsPacing) {
      disk = AddVirtualDisk(64 * kMiB, 512);
      InitialiseVirtualDisk(disk, kStyleMbr);
    }
    SecureRecorder rec;
    DiskOpServices services = rec.Services(disk);
    uint32_t slept = 0;
    DiskOpServices timed = DefaultDiskOpServices([&](uint32_t ms) { slept += ms; });
    services.sleep = timed.sleep;
    services.waitUntil = timed.waitUntil;
    services.keepOriginalPauses = which == kProgramsPacing;
    int tableLooks = 0, dismounts = 0;
    bool mounted = true;
    services.readMountTable = [&](std::vector<MountedSecureVolume>* table) {
      table->clear();
      if (mountShows && mounted && ++tableLooks >= 3) table->push_back({'G', disk, rec.mountStart, 0, 0});
      return true;
    };
    services.dismountDrive = [&](char letter) {
      rec.steps.push_back(std::string("dismount ") + letter);
      if (++dismounts < 3) return 157;
      mounted = false;
      return 0;
    };
    RecordingSink sink;
    NewVolumeRequest request = SecureRequest(disk, 0, 64 * kMiB, 20);
    if (!mountShows) request.target = TargetOf(disk, false, 21 * kMiB, 43 * kMiB);
    NewVolumeResult result;
    NewVolumeWorker(request, services, sink, &result);
    if (mountShows) {
      EXPECT_FALSE(sink.hasError) << sink.error.text;
      EXPECT_EQ(rec.steps, (std::vector<std::string>{"header vault abc123 1", "mount Q key", "format G", "dismount G",
                                                     "dismount G", "dismount G"}));
      if (which == kProgramsPacing) {
        EXPECT_GE(slept, 4900u);
        EXPECT_LT(slept, 5100u);
      } else {
        EXPECT_GT(slept, 0u);
        EXPECT_LT(slept, 100u) << "the old fixed pauses were 5000 ms";
      }
    } else {
      EXPECT_TRUE(sink.hasError);
      EXPECT_EQ(slept, 1000u) << "a mount that never shows is waited for exactly the bound";
      EXPECT_EQ(rec.steps, (std::vector<std::string>{"header vault abc123 1", "mount Q key"}));
    }
  }
}

TEST_F(NewVolumeWorkerTest, HeaderFailureLeavesTheDiskWithoutAnEntry) {
  uint32_t disk = AddVirtualDisk(64 * kMiB);
  InitialiseVirtualDisk(disk, kStyleMbr);
  auto image = ImageOf(Machine(), disk);
  WriteImage(image, kMiB, std::vector<uint8_t>(512, 0x33));
  SecureRecorder rec;
  rec.headerFails = true;
  RecordingSink sink;
  NewVolumeRequest request = SecureRequest(disk, 0, 64 * kMiB, 40);
  NewVolumeWorker(request, rec.Services(disk), sink);
  ASSERT_TRUE(sink.hasError);
  EXPECT_EQ(sink.error.text, FormatMessageText(340, ERROR_WRITE_FAULT));
  EXPECT_EQ(sink.error.caption, GetMessageText(317));
  EXPECT_EQ(rec.steps.size(), 1u);
  EXPECT_EQ(ReadImage(image, kMiB, 512), std::vector<uint8_t>(512, 0));
  DriveLayout layout = LayoutOf(disk);
  for (const auto& e : layout.entries) EXPECT_EQ(e.partitionNumber, 0u);
}

TEST_F(NewVolumeWorkerTest, MountOrFormatFailureIsReportedAndThePartitionStays) {
  for (int which = 0; which < 2; ++which) {
    uint32_t disk = AddVirtualDisk(64 * kMiB);
    InitialiseVirtualDisk(disk, kStyleGpt);
    SecureRecorder rec;
    if (which == 0) rec.mountResult = 166;
    else rec.formatResult = false;
    RecordingSink sink;
    NewVolumeRequest request = SecureRequest(disk, 0, 64 * kMiB, 40);
    NewVolumeWorker(request, rec.Services(disk), sink);
    ASSERT_TRUE(sink.hasError) << which;
    EXPECT_NE(sink.error.text.find(GetMessageText(323)), std::string::npos);
    EXPECT_NE(sink.error.text.find(which == 0 ? "(166)" : "(G:)"), std::string::npos) << sink.error.text;
    EXPECT_EQ(LayoutOf(disk).entries.size(), 1u);
  }
}

TEST_F(NewVolumeWorkerTest, UnsupportedStyleAndUnopenableDisk) {
  uint32_t disk = AddVirtualDisk(64 * kMiB);  // RAW
  SecureRecorder rec;
  RecordingSink sink;
  NewVolumeRequest request = SecureRequest(disk, 0, 64 * kMiB, 40);
  request.secure = false;
  NewVolumeWorker(request, rec.Services(disk), sink);
  ASSERT_TRUE(sink.hasError);
  EXPECT_EQ(sink.error.text, GetMessageText(324));
  EXPECT_EQ(sink.error.errorCode, 0u);

  RecordingSink sink2;
  NewVolumeRequest gone = SecureRequest(disk, 0, 64 * kMiB, 40);
  gone.target.diskNumber = 42;
  NewVolumeWorker(gone, rec.Services(42), sink2);
  EXPECT_EQ(sink2.error.text, JoinMessages(FormatMessageText(309, 42, ERROR_FILE_NOT_FOUND), GetMessageText(323)));
  EXPECT_EQ(gone.password, "??????");
}

class NewSimpleVolumeTest : public MountingTest {};

TEST_F(NewSimpleVolumeTest, SimpleVolumeGetsALetterAndAFileSystemOnMbrAndGpt) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  if (!HavePartitionTools() || !HaveTool("fsck.fat")) GTEST_SKIP() << "partition tools and fsck.fat are needed";
  for (uint32_t style : {uint32_t{kStyleMbr}, uint32_t{kStyleGpt}}) {
    SCOPED_TRACE(style);
    uint32_t disk = AddVirtualDisk(64 * kMiB);
    InitialiseVirtualDisk(disk, style);
    TestHost host;
    RecordingSink sink;
    auto services = FastServices();
    DiskOpTarget region = TargetOf(disk, false, 0, 64 * kMiB);
    bool ran = StartNewVolume(
        region, host,
        [&](NewVolumeDialogModel& m) {
          m.SelectSecure(false);
          m.sizeText = "20";
          return m.Create(host.IsSelectionCurrent(region), services.logicalDrives()).action == Action::kClose;
        },
        services, sink);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(sink.hasError) << sink.error.text;
    EXPECT_EQ(host.popupTexts, std::vector<uint32_t>{356});
    auto image = ImageOf(Machine(), disk);
    EXPECT_EQ(CheckTable(image, 512, style == kStyleMbr ? "dos" : "gpt"), "");
    DriveLayout layout = LayoutOf(disk);
    const PartitionEntry& e = layout.entries[0];
    EXPECT_EQ(e.startingOffset, kMiB);
    EXPECT_EQ(e.partitionLength, 20 * kMiB);
    if (style == kStyleMbr) EXPECT_EQ(e.mbr.partitionType, 0x07);
    else {
      EXPECT_EQ(e.gpt.attributes, 0u);
      EXPECT_EQ(GptNameText(e.gpt.name), "Basic data partition");
    }
    char letter = services.findDriveLetter(disk, kMiB, 20 * kMiB, true);
    ASSERT_NE(letter, 0);
    UnmountEverything(Machine());
    auto copy = RootPath() / "volume.img";
    ASSERT_TRUE(CopyRegion(image, kMiB, 20 * kMiB, copy));
    auto fsck = RunProcess({SbinTool("fsck.fat"), "-n", copy.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
    VolumeInformation info;
    ASSERT_EQ(ProbeVolumeFile(copy, 0, 20 * kMiB, &info), ERROR_SUCCESS);
    EXPECT_EQ(info.fileSystemName, "FAT");
  }
}

}  // namespace
}  // namespace kelvara::testing

namespace kelvara::testing {
namespace {

TEST_F(NewVolumeWorkerTest, FullMbrSlotsRefuseASecureVolumeBeforeItsHeaderIsWritten) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = AddVirtualDisk(128 * kMiB);
  auto image = ImageOf(Machine(), disk);
  auto made = RunProcess({"sfdisk", "--no-reread", "--no-tell-kernel", image.string()},
                         "label: dos\nstart=1M, size=10M, type=7\nstart=11M, size=10M, type=7\n"
                         "start=21M, size=10M, type=7\nstart=31M, size=40M, type=5\nstart=32M, size=10M, type=7\n");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto before = ReadImage(image, 0, 128 * kMiB);
  SecureRecorder rec;
  RecordingSink sink;
  NewVolumeRequest request = SecureRequest(disk, 71 * kMiB, 57 * kMiB, 40);
  NewVolumeWorker(request, rec.Services(disk), sink);
  ASSERT_TRUE(sink.hasError);
  EXPECT_EQ(sink.error.text, GetMessageText(327));
  EXPECT_TRUE(rec.steps.empty()) << rec.steps[0];
  EXPECT_TRUE(ReadImage(image, 0, 128 * kMiB) == before);
  EXPECT_EQ(request.password, "??????");
}

TEST_F(NewVolumeWorkerTest, EntryChecksWriteNothing) {
  uint32_t disk = AddVirtualDisk(64 * kMiB);
  InitialiseVirtualDisk(disk, kStyleGpt);
  auto image = ImageOf(Machine(), disk);
  auto before = ReadImage(image, 0, 64 * kMiB);
  struct Case {
    const char* what;
    bool admin, outdated, wholeDisk, outdatedAtCreate;
  } cases[] = {
      {"not admin mode", false, false, false, false},
      {"outdated before the dialog", true, true, false, false},
      {"the whole disk", true, false, true, false},
      {"outdated at the create button", true, false, false, true},
  };
  for (const auto& c : cases) {
    TestHost host;
    host.admin = c.admin;
    host.forceOutdated = c.outdated;
    RecordingSink sink;
    int dialogs = 0;
    DiskOpTarget region = TargetOf(disk, c.wholeDisk, 0, 64 * kMiB);
    bool ran = StartNewVolume(
        region, host,
        [&](NewVolumeDialogModel& m) {
          ++dialogs;
          m.SelectSecure(false);
          return m.Create(!c.outdatedAtCreate, 0x4).action == Action::kClose;
        },
        FastServices(), sink);
    EXPECT_FALSE(ran) << c.what;
    EXPECT_EQ(dialogs, c.outdatedAtCreate ? 1 : 0) << c.what;
    EXPECT_TRUE(host.popupTexts.empty()) << c.what;
  }
  EXPECT_TRUE(ReadImage(image, 0, 64 * kMiB) == before);
}

}  // namespace
}  // namespace kelvara::testing
