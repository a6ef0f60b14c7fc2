#include "disk/new_volume.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "disk/partition_edit.h"
#include "platform/block_device.h"
#include "platform/disk_lock.h"
#include "platform/message_catalogue.h"

namespace kelvara {

// The driver's dismount answer while the volume is in use.
constexpr int kDismountBusy = 157;

namespace {

constexpr uint32_t kMsgCannotOpen = 309;
constexpr uint32_t kMsgLayoutUnreadable = 316;
constexpr uint32_t kMsgCannotCreate = 323;
constexpr uint32_t kMsgUnsupportedStyle = 324;
constexpr uint32_t kMsgMbrFull = 327;
constexpr uint32_t kMsgGptFull = 328;
constexpr uint32_t kMsgTooSmall = 325;
constexpr uint32_t kMsgTooLarge = 326;
constexpr uint32_t kMsgInitialAlias = 337;
constexpr uint32_t kMsgEnterPassword = 338;
constexpr uint32_t kMsgPasswordsDiffer = 339;
constexpr uint32_t kMsgHeaderFailed = 340;
constexpr uint32_t kMsgNoFreeLetter = 359;
constexpr uint32_t kMsgPasswordRule = 385;
constexpr uint32_t kDriverKeyBlockSize = 128;

std::atomic<bool> gCloserIdle{true};
std::atomic<bool> gCloserDismissed{false};

void Fail(FrameSink& sink, const std::string& text, WinError code) {
  LeavePendingError(sink, JoinMessages(text, GetMessageText(kMsgCannotCreate)), kMsgNewVolumeTitle, code);
}

// The partition stays; say why the volume has no file system yet.
void ReportUnfinished(FrameSink& sink, const std::string& reason) {
  LeavePendingError(sink,
                    JoinMessages(reason + "\n새 파티션은 디스크에 남아 있습니다.", GetMessageText(kMsgCannotCreate)),
                    kMsgNewVolumeTitle, ERROR_SUCCESS);
}

std::string BlockDeviceNameOf(PhysicalDrive& disk) {
  auto* block = dynamic_cast<BlockDeviceDrive*>(&disk);
  return block ? block->Info().name : std::string();
}

NewVolumeDialogModel::Outcome Message(NewVolumeDialogModel::Action action, uint32_t id, uint32_t box,
                                      NewVolumeDialogModel::Focus focus, std::string text = {}) {
  NewVolumeDialogModel::Outcome o;
  o.action = action;
  o.messageId = id;
  o.message = text.empty() ? GetMessageText(id) : std::move(text);
  o.boxType = box;
  o.focus = focus;
  return o;
}

}  // namespace

void OverwriteSecret(std::string& text) { std::fill(text.begin(), text.end(), '?'); }

bool IsPasswordStrongEnough(const std::string& password) {
  if (password.size() <= 5 || password.size() > kMaxPasswordChars) return false;
  bool letter = false, digit = false, other = false;
  for (unsigned char c : password) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    else if (c >= '0' && c <= '9') digit = true;
    else other = true;
  }
  return int{letter} + int{digit} + int{other} >= 2;
}

void NewVolumeDialogModel::Initialise(const DiskOpTarget& region) {
  region_ = region;
  uint64_t mb = region.length / kMiB;
  maxMb_ = mb > 2 ? mb - 2 : 0;
  secure_ = true;
  cipherIndex_ = 1;
  sizeText = std::to_string(maxMb_);
  alias = GetMessageText(kMsgInitialAlias);
  password.clear();
  confirmation.clear();
}

NewVolumeDialogModel::Outcome NewVolumeDialogModel::Create(bool selectionCurrent, uint32_t logicalDrives) {
  if (!selectionCurrent) return Message(Action::kCancel, 0, 0, Focus::kNone, " ");
  bool freeLetter = false;
  for (int i = 'D' - 'A'; i <= 'Z' - 'A'; ++i)
    if (!(logicalDrives & (1u << i))) freeLetter = true;
  if (!freeLetter) return Message(Action::kCancel, kMsgNoFreeLetter, kBoxIconStop, Focus::kNone);

  std::string digits;
  for (char c : sizeText)
    if (c != ',') digits += c;
  uint64_t mb = 0;
  bool valid = !digits.empty() && digits.size() <= 19;
  for (char c : digits) {
    if (c < '0' || c > '9') valid = false;
    else mb = mb * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!valid) mb = 0;
  if (mb < kMinVolumeMb) {
    sizeText = std::to_string(kMinVolumeMb);
    return Message(Action::kStay, kMsgTooSmall, kBoxIconStop, Focus::kSize);
  }
  if (mb > maxMb_) {
    sizeText = std::to_string(maxMb_);
    return Message(Action::kStay, kMsgTooLarge, kBoxIconStop, Focus::kSize,
                   FormatMessageText(kMsgTooLarge, static_cast<long long>(maxMb_)));
  }
  request_ = NewVolumeRequest{};
  request_.target = region_;
  request_.start = region_.start;
  request_.size = mb * kMiB;
  request_.secure = false;
  if (secure_) {
    request_.secure = true;
    if (password.empty()) return Message(Action::kStay, kMsgEnterPassword, kBoxIconInformation, Focus::kPassword);
    if (confirmation.empty())
      return Message(Action::kStay, kMsgEnterPassword, kBoxIconInformation, Focus::kConfirmation);
    if (password != confirmation) {
      OverwriteSecret(password);
      OverwriteSecret(confirmation);
      password.clear();
      confirmation.clear();
      Outcome refused = Message(Action::kStay, kMsgPasswordsDiffer, kBoxIconInformation, Focus::kPassword);
      refused.clearPasswords = true;
      return refused;
    }
    if (!IsPasswordStrongEnough(password)) {
      OverwriteSecret(password);
      OverwriteSecret(confirmation);
      password.clear();
      confirmation.clear();
      Outcome refused = Message(Action::kStay, kMsgPasswordRule, kBoxIconInformation, Focus::kPassword);
      refused.clearPasswords = true;
      return refused;
    }
    OverwriteSecret(confirmation);
    confirmation.clear();
    request_.alias = alias.substr(0, kMaxAliasChars);
    request_.password = password;
  }
  request_.cipher = cipherIndex_ == 0 ? kNewVolumeAria : cipherIndex_ == 2 ? kNewVolumeBlowfish : kNewVolumeAesNi;
  request_.ratio = 0;
  Outcome ok;
  ok.action = Action::kClose;
  return ok;
}

bool StartNewVolume(const DiskOpTarget& region, DiskOpHost& host,
                    const std::function<bool(NewVolumeDialogModel&)>& runDialog, const DiskOpServices& services,
                    FrameSink& sink) {
  if (!host.IsAdminMode() || region.wholeDisk || region.remote || region.partitionNumber != 0) return false;
  sink.SetFrameFlag(FrameFlag::DiskWorkBusy, true);
  struct Clear {
    FrameSink& s;
    ~Clear() { s.SetFrameFlag(FrameFlag::DiskWorkBusy, false); }
  } clear{sink};
  if (!host.IsSelectionCurrent(region)) return false;
  NewVolumeDialogModel dialog;
  dialog.Initialise(region);
  bool ok = runDialog && runDialog(dialog);
  // From the last look at the disk to the last write, no other program changes it.
  std::unique_ptr<DiskWriteLock> lock = ok ? std::make_unique<DiskWriteLock>(region.diskNumber) : nullptr;
  if (!ok || !host.IsSelectionCurrent(region)) {
    OverwriteSecret(dialog.password);
    OverwriteSecret(dialog.Request().password);
    return false;
  }
  NewVolumeRequest request = dialog.Request();
  OverwriteSecret(dialog.password);
  OverwriteSecret(dialog.alias);
  OverwriteSecret(dialog.Request().password);
  // The lock goes with the worker: what the frame opens after the refresh is not part of it.
  host.RunWorker(
      [&] {
        NewVolumeWorker(request, services, sink);
        lock.reset();
      },
      kMsgNewVolumeBusy, kMsgBusyTitle);
  OverwriteSecret(request.password);
  return true;
}

void NewVolumeWorker(NewVolumeRequest& request, const DiskOpServices& services, FrameSink& sink,
                     NewVolumeResult* result) {
  NewVolumeResult local;
  NewVolumeResult& out = result ? *result : local;
  sink.WaitForBusyPopup();
  uint32_t number = request.target.diskNumber;
  std::unique_ptr<FormatPromptCloser> closer;
  auto end = [&] {
    OverwriteSecret(request.password);
    EndDiskWork(sink);
    closer.reset();
  };

  std::unique_ptr<PhysicalDrive> disk;
  if (WinError err = PhysicalDrive::Open(number, kDriveReadWrite, kShareReadWrite, &disk)) {
    Fail(sink, FormatMessageText(kMsgCannotOpen, number, err), err);
    return end();
  }
  DriveLayout layout;
  if (WinError err = GetDriveLayout(*disk, &layout)) {
    disk.reset();
    Fail(sink, FormatMessageText(kMsgLayoutUnreadable, number, err), err);
    return end();
  }
  uint32_t sector = disk->Geometry().bytesPerSector;
  request.start = (request.target.start + kMiB) / sector * sector;

  // Whether the entry can be added at all is known before anything is written: a header is not
  // left behind in free space when the table then refuses the entry.
  {
    DriveLayout trial = layout;
    uint32_t refusal = 0;
    if (layout.style == kStyleMbr) {
      if (!InsertMbrEntry(trial, MakeMbrEntry(trial, request.start, request.size, request.secure, sector)))
        refusal = kMsgMbrFull;
    } else if (layout.style == kStyleGpt) {
      if (!InsertGptEntry(trial, MakeGptEntry(trial, request.start, request.size, request.secure, Guid{})))
        refusal = kMsgGptFull;
    } else {
      refusal = kMsgUnsupportedStyle;
    }
    if (refusal) {
      disk.reset();
      LeavePendingError(sink, GetMessageText(refusal), kMsgNewVolumeTitle, ERROR_SUCCESS);
      return end();
    }
  }

  std::vector<uint8_t> keyBlock(kDriverKeyBlockSize, 0);
  if (request.secure) {
    if (!services.createSecureHeader) {
      disk.reset();
      LeavePendingError(sink, FormatMessageText(kMsgHeaderFailed, ERROR_NOT_SUPPORTED), kMsgNewVolumeTitle,
                        ERROR_NOT_SUPPORTED);
      return end();
    }
    char volumeId[33] = {};
    if (request.target.volumeId.size() == 32) std::memcpy(volumeId, request.target.volumeId.data(), 32);
    std::vector<char> password(request.password.begin(), request.password.end());
    password.push_back('\0');
    // Until its entry is written the header lies in free space: should this worker die before
    // then, the next operation on the disk wipes it.
    DiskWriteLock::NoteUncoveredHeader(number, request.start);
    WinError err = ERROR_SUCCESS;
    int ok = services.createSecureHeader(*disk, request.target, request.start, request.size, request.alias,
                                         password.data(), request.cipher, request.ratio, &err, keyBlock.data(),
                                         volumeId);
    std::fill(password.begin(), password.end(), '?');
    std::memset(volumeId, 0, sizeof volumeId);
    if (!ok) {
      std::vector<uint8_t> zero(sector, 0);
      WriteAt(*disk, request.start, zero.data(), sector);
      disk.reset();
      DiskWriteLock::ForgetUncoveredHeader(number);
      std::fill(keyBlock.begin(), keyBlock.end(), 0);
      LeavePendingError(sink, FormatMessageText(kMsgHeaderFailed, err), kMsgNewVolumeTitle, err);
      return end();
    }
  }

  closer = std::make_unique<FormatPromptCloser>(BlockDeviceNameOf(*disk));
  uint32_t mask = services.logicalDrives ? services.logicalDrives() : 0;
  bool added = false;
  if (layout.style == kStyleMbr) {
    added = AddMbrPartition(*disk, layout, request.start, request.size, request.secure, sink);
  } else if (layout.style == kStyleGpt) {
    Guid id = services.randomGuid ? services.randomGuid() : Guid{};
    added = AddGptPartition(*disk, layout, request.start, request.size, request.secure, id, sink);
  } else {
    disk.reset();
    std::fill(keyBlock.begin(), keyBlock.end(), 0);
    LeavePendingError(sink, GetMessageText(kMsgUnsupportedStyle), kMsgNewVolumeTitle, ERROR_SUCCESS);
    return end();
  }
  OverwriteSecret(request.password);
  if (!added) {
    disk.reset();
    std::fill(keyBlock.begin(), keyBlock.end(), 0);
    return end();  // the header stays noted: the next operation on the disk wipes it
  }
  DiskWriteLock::ForgetUncoveredHeader(number);
  disk.reset();
  out.partitionWritten = true;
  out.partitionStart = request.start;
  // After the refresh the frame selects the new item and, for a secure volume, opens its properties.
  sink.SelectAfterRefresh(number, request.start, request.secure);

  if (!request.secure) {
    WaitForNewDriveLetter(mask, services);
    char letter = services.findDriveLetter
                      ? services.findDriveLetter(number, request.target.start, request.target.length, false)
                      : 0;
    if (!letter) {
      ReportUnfinished(sink, "새 볼륨에 드라이브 레터가 할당되지 않아 포맷하지 못했습니다.");
      return end();
    }
    out.letter = letter;
    sink.SetBusyText(kMsgFormatting);
    out.formatted = services.runFormat && services.runFormat(letter, request.size, false);
    if (!out.formatted) {
      char reason[160];
      std::snprintf(reason, sizeof reason, "(%c:) 드라이브를 포맷할 수 없습니다.", letter);
      ReportUnfinished(sink, reason);
    }
    return end();
  }

  uint64_t keyCheckStart = request.start + kMiB - sector;
  uint64_t dataLength = request.size - kMiB;
  // The formatting mount is this worker's own: should the worker die before its dismount, the
  // driver takes the volume down instead of leaving it mounted and decrypted.
  std::shared_ptr<void> claim =
      services.claimOwnMount ? services.claimOwnMount(number, keyCheckStart, request.cipher) : nullptr;
  int mounted = services.mountVolume
                    ? services.mountVolume('Q', number, keyBlock.data(), keyCheckStart, dataLength, false, sector)
                    : static_cast<int>(ERROR_NOT_SUPPORTED);
  std::fill(keyBlock.begin(), keyBlock.end(), 0);
  if (mounted != 0) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "새 보안 볼륨을 마운트 할 수 없습니다.(%d)", mounted);
    ReportUnfinished(sink, reason);
    return end();
  }
  // Up to 1 s for the mount to show in the driver's table.
  auto mountedLetter = [&] {
    char found = 0;
    std::vector<MountedSecureVolume> table;
    if (services.readMountTable && services.readMountTable(&table)) {
      for (const auto& m : table)
        if (m.diskNumber == number && m.regionStart == keyCheckStart && m.remoteAddress == 0 && m.remotePort == 0)
          found = m.letter;
    }
    return found;
  };
  char letter = 0;
  WaitForEvent(services, 1000, [&] { return (letter = mountedLetter()) != 0; });
  if (letter < 'A' || letter > 'Z') {
    ReportUnfinished(sink, "새 보안 볼륨의 드라이브 레터를 찾을 수 없습니다.");
    return end();
  }
  out.letter = letter;
  sink.SetBusyText(kMsgFormatting);
  // The file system is chosen for what the volume holds: its data area, not the partition.
  out.formatted = services.runFormat && services.runFormat(letter, dataLength, true);
  // Up to 3 s for the formatted volume to be let go (the dismount no longer answers busy), then
  // up to 1 s for the letter to leave the driver's table.
  if (services.dismountDrive)
    WaitForEvent(services, 3000, [&] { return services.dismountDrive(letter) != kDismountBusy; });
  WaitForEvent(services, 1000, [&] { return mountedLetter() == 0; });
  if (!out.formatted) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "(%c:) 드라이브를 포맷할 수 없습니다.", letter);
    ReportUnfinished(sink, reason);
  }
  end();
}

FormatPromptCloser::FormatPromptCloser(std::string blockDeviceName, std::filesystem::path rulesFolder)
    : name_(std::move(blockDeviceName)), rulesFolder_(std::move(rulesFolder)) {
  bool expected = true;
  if (!gCloserIdle.compare_exchange_strong(expected, false)) return;  // another instance runs
  gCloserDismissed = false;
  thread_ = std::thread([this] { Run(); });
}

FormatPromptCloser::~FormatPromptCloser() { Stop(); }

void FormatPromptCloser::Stop() {
  if (!thread_.joinable()) return;
  gCloserIdle = true;
  thread_.join();
}

bool FormatPromptCloser::Idle() { return gCloserIdle; }

void FormatPromptCloser::Run() {
  // Only a block device is seen by the desktop; udisks then leaves the disk's partitions alone.
  bool ruleWritten = false;
  std::error_code ec;
  const std::filesystem::path ruleFile = rulesFolder_ / "90-kelvara-new-volume.rules";
  if (!name_.empty() && ::geteuid() == 0 && std::filesystem::is_directory(rulesFolder_, ec)) {
    std::ofstream rule(ruleFile);
    rule << "# Written by Kelvara while it creates a volume; removed when it is done.\n"
         << "SUBSYSTEM==\"block\", ENV{DEVTYPE}==\"partition\", KERNELS==\"" << name_
         << "\", ENV{UDISKS_IGNORE}=\"1\"\n";
    ruleWritten = static_cast<bool>(rule);
  }
  while (!gCloserIdle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ruleWritten) std::filesystem::remove(ruleFile, ec);
  gCloserDismissed = true;
}

}  // namespace kelvara
