/*
 * Turns a selected secure volume, a password and a few option boxes into a login request, and runs
 * the login worker on it. StartLogin screens the selection, lets the dialog fill the request, then
 * hands it to the worker. OnOk screens a local selection again, because the disk can change while
 * the dialog is open, and checks the password against the header on disk or the one fetched from
 * the remote server. The request carries the key block from OnOk to the worker, and StartLogin
 * clears it whether or not the login went ahead. The settings store keeps the option boxes from
 * one dialog to the next.
 */
#include "login/login_dialog.h"

#include <cstdio>
#include <cstring>

#include "disk/disk_operation.h"
#include "disk/secure_volume_fields.h"
#include "driverctl/driver_protocol.h"
#include "driverctl/key_check.h"
#include "login/login_worker.h"
#include "platform/message_catalogue.h"
#include "remote/remote_login.h"
#include "securevol/header_recovery.h"

namespace kelvara {
namespace {

// The extra byte is the terminator: SetPassword writes no NUL itself and relies on the wiped
// buffer for it, even with all 16 bytes in use.
constexpr size_t kPasswordCapacity = kMaxPasswordBytes + 1;

// A missing value counts as off, and so does one with the top bit set: 0xFFFFFFFF reads as -1.
bool SettingSet(RegistryStore& store, const char* name) {
  uint32_t value = 0;
  return store.ReadDword(name, &value) && static_cast<int32_t>(value) > 0;
}

// Off is stored as the absence of the value, which SettingSet reads back as false.
void WriteFlag(RegistryStore& store, const char* name, bool on) {
  if (on) store.WriteDword(name, 1);
  else store.DeleteSetting(name);
}

// A CP949 lead byte: the byte after it belongs to the same character.
bool IsLeadByte(uint8_t b) { return b >= 0x81 && b <= 0xFE; }

// A volume that does not open although its mirror copies would open it: the user is told that
// it can be repaired, and with which command. True when that was shown.
bool ShowRepairHint(LoginHost& host, const SecureVolumeLocation& where, const char* password) {
  // password is null when the callers could not read the header at all, and the typed one when the
  // header did not open with it.
  if (!HeaderRepairableFromMirror(where, password, KeyCheckSectorOpens)) return false;
  char command[80];
  // Disk 1 with a partition at byte 1048576 gives "kelvaractl volume repair 1:1048576". The
  // longest numbers make 56 characters, so 80 are enough.
  snprintf(command, sizeof command, "kelvaractl volume repair %u:%llu", where.diskNumber,
           static_cast<unsigned long long>(where.partitionStartByte));
  std::string text = GetMessageText(kMsgHeaderRepairable);
  // Replaced by hand rather than used as a format string, so a catalogue text without "%s" is
  // simply shown as it is.
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, command);
  host.ShowMessage(text, GetMessageText(kMsgLoginTitle), kBoxIconInformation);
  return true;
}

}  // namespace

LoginOptions ReadLoginOptions(RegistryStore& store) {
  LoginOptions o;
  o.fixedDisk = SettingSet(store, setting::kFixedDisk);
  o.readOnly = SettingSet(store, setting::kReadOnly);
  o.tray = SettingSet(store, setting::kTray);
  char letter[2] = {};
  if (store.ReadValue(RegRoot::LocalMachine, kKelvaraKey, setting::kDefaultLetter, letter, sizeof letter)) {
    char c = letter[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // A stored 'e' has become 'E' by now; a letter refused here leaves the default at 0,
    // automatic.
    if (driver::IsMountableLetter(c)) o.defaultLetter = c;
  }
  return o;
}

// With C, D and E in use (mask 0x1C) bits 3 and 4 are set, so the answer is 'F'. A to C are never
// offered.
char FirstFreeLetter(uint32_t logicalDrives) {
  for (char c = 'D'; c <= 'Z'; ++c)
    if (!(logicalDrives >> (c - 'A') & 1)) return c;
  return 0;
}

LoginRequest::LoginRequest() : driverKeyBlock(sizeof(DriverKeyBlock)) { std::memset(&selection, 0, sizeof selection); }

// Called by StartLogin on both ways out of the dialog, so that no key outlives the login.
void LoginRequest::Clear() {
  std::memset(&selection, 0, sizeof selection);
  driverKeyBlock.Wipe();
  regionStart = dataLength = 0;
  bytesPerSector = 0;
  driveLetter = 0;
  tray = fixedDisk = false;
}

// The buffer must hold a whole DriverKeyBlock, since the cast checks nothing. Call it after the
// password check, which supplies the cipher and the ratio.
void CompleteDriverKeyBlock(uint8_t* driverKeyBlock, uint8_t cipherId, uint8_t encryptionRatio, bool readOnly) {
  auto* dkb = reinterpret_cast<DriverKeyBlock*>(driverKeyBlock);
  dkb->magic = kKeyBlockMagic;
  dkb->iterations = kPbkdf2Iterations;
  dkb->passwordBlockLength = kPasswordBlockLength;
  dkb->cipherId = cipherId;
  dkb->encryptionRatio = encryptionRatio;
  dkb->readOnly = readOnly ? 1 : 0;
}

SecureVolumeLocation LocationOfSelection(const VolumeSelection& s) { return SecureVolumeLocationOf(s.disk, s.record); }

LoginDialogModel::LoginDialogModel(const VolumeSelection& selection, LoginHost& host, RegistryStore& store,
                                   std::function<uint32_t()> logicalDrives)
    : selection_(selection), host_(host), store_(store), logicalDrives_(std::move(logicalDrives)),
      password_(kPasswordCapacity) {
  diskReadOnly_ = selection_.disk.readOnly != 0;
  LoginOptions options = ReadLoginOptions(store_);
  fixedDiskChecked = options.fixedDisk;
  // A read-only disk forces the box on, whatever the store says.
  readOnlyChecked = options.readOnly || diskReadOnly_;
  trayChecked = options.tray;

  uint32_t inUse = logicalDrives_ ? logicalDrives_() : 0;
  // The automatic item must stay at index 0: LetterOfItem turns that index into 0, and
  // SelectLetterByName starts its search behind it.
  letterItems_.push_back(GetMessageText(kMsgAutomaticLetter));
  for (char c = 'D'; c <= 'Z'; ++c) {
    if (inUse >> (c - 'A') & 1) continue;
    char item[3] = {c, ':', 0};
    letterItems_.push_back(item);
  }
  selectedLetter_ = 0;
  // A stored letter that is now in use is missing from the list, so the selection stays on
  // automatic.
  if (options.defaultLetter) SelectLetterByName(options.defaultLetter);
}

LoginDialogModel::~LoginDialogModel() { password_.Wipe(); }

// An index outside the list, such as -1 for no selection, keeps the previous choice.
void LoginDialogModel::SelectLetter(int index) {
  if (index >= 0 && index < static_cast<int>(letterItems_.size())) selectedLetter_ = index;
}

bool LoginDialogModel::SelectLetterByName(char letter) {
  for (size_t i = 1; i < letterItems_.size(); ++i)
    if (letterItems_[i][0] == letter) {
      selectedLetter_ = static_cast<int>(i);
      return true;
    }
  return false;
}

char LoginDialogModel::LetterOfItem(int index) const {
  if (index <= 0 || index >= static_cast<int>(letterItems_.size())) return 0;
  return letterItems_[static_cast<size_t>(index)][0];
}

// The wipe comes first, so that a shorter password leaves no tail of a longer one behind it.
void LoginDialogModel::SetPassword(std::string_view ansi) {
  password_.Wipe();
  if (password_.Empty()) return;
  // The field takes at most 16 bytes and never half of a double-byte character.
  size_t n = 0;
  while (n < ansi.size() && ansi[n] != '\0') {
    size_t width = IsLeadByte(static_cast<uint8_t>(ansi[n])) && n + 1 < ansi.size() ? 2 : 1;
    // After 15 single bytes a double-byte character would end at 17, so it is dropped whole and 15
    // bytes are kept.
    if (n + width > kMaxPasswordBytes) break;
    n += width;
  }
  std::memcpy(password_.Data(), ansi.data(), n);
}

size_t LoginDialogModel::PasswordLength() const {
  return password_.Empty() ? 0 : strnlen(reinterpret_cast<const char*>(password_.Data()), kMaxPasswordBytes);
}

void LoginDialogModel::ClearPassword() { password_.Wipe(); }

void LoginDialogModel::SaveOptions(char chosenLetter) {
  WriteFlag(store_, setting::kFixedDisk, fixedDiskChecked);
  // On a read-only disk the read-only box was forced on, not chosen. Saving it would switch the
  // option on for other disks too, so it and the tray option keep their stored values.
  if (!diskReadOnly_) {
    WriteFlag(store_, setting::kReadOnly, readOnlyChecked);
    WriteFlag(store_, setting::kTray, trayChecked);
  }
  // chosenLetter is the user's pick, not the letter automatic resolved to; automatic removes the
  // value, so the next dialog starts on automatic again.
  if (chosenLetter) {
    store_.WriteValue(RegRoot::LocalMachine, kKelvaraKey, setting::kDefaultLetter, REG_SZ, &chosenLetter, 1);
  } else {
    store_.DeleteSetting(setting::kDefaultLetter);
  }
}

// The request is written only after the last check has passed, so any verdict but kCloseOk leaves
// it as it was.
LoginDialogVerdict LoginDialogModel::OnOk(LoginRequest* request) {
  LoginDialogVerdict verdict;
  auto closeCancelled = [&] {
    password_.Wipe();
    // StartLogin reads this flag to ask for a refresh, which a plain cancel by the user does not
    // cause.
    closedByCheck_ = true;
    verdict.action = LoginDialogAction::kCloseCancelled;
    return verdict;
  };
  auto show = [&](uint32_t text, uint32_t caption, uint32_t box) {
    host_.ShowMessage(GetMessageText(text), GetMessageText(caption), box);
  };
  const bool remote = selection_.remote != 0;
  const SecureVolumeLocation where = LocationOfSelection(selection_);

  if (selection_.IsWholeDisk()) return closeCancelled();
  if (!remote) {
    if (!host_.IsSelectionCurrent(selection_)) return closeCancelled();
    // Without a password this only asks whether a secure header can be read there.
    if (!ReadSecureHeader(where, nullptr, nullptr, nullptr)) {
      ShowRepairHint(host_, where, nullptr);
      return closeCancelled();
    }
  }
  // The letters are asked for again, as drives may have come or gone since the list was built.
  const uint32_t inUse = logicalDrives_ ? logicalDrives_() : 0;
  const char firstFree = FirstFreeLetter(inUse);
  if (!firstFree) {
    show(kMsgNoFreeLetter, kMsgLoginTitle, kBoxIconInformation);
    return closeCancelled();
  }
  if (PasswordLength() == 0) {
    show(kMsgEnterPassword, kMsgPasswordTitle, kBoxIconInformation);
    verdict.focusPassword = true;
    return verdict;
  }
  const char chosen = LetterOfItem(selectedLetter_);
  const char letter = chosen ? chosen : firstFree;

  // The check works on a copy, because the repair hint below still needs the typed password from
  // password_.
  SecureBuffer password(kPasswordCapacity);
  SecureBuffer block(sizeof(DriverKeyBlock));
  if (password.Empty() || block.Empty()) return closeCancelled();
  std::memcpy(password.Data(), password_.Data(), kPasswordCapacity);
  char* pw = reinterpret_cast<char*>(password.Data());
  SecureHeaderInfo info;
  // Leaves the action at kStayOpen, so the user can type again in the emptied field.
  auto wrongPassword = [&] {
    show(kMsgWrongPassword, kMsgLoginTitle, kBoxIconStop);
    password_.Wipe();
    verdict.clearPassword = true;
    verdict.focusPassword = true;
    return verdict;
  };
  const uint32_t sectorSize = selection_.disk.bytesPerSector;
  if (remote) {
    std::vector<uint8_t> reply;
    switch (host_.FetchRemoteHeader(selection_, kRemoteHeaderWaitMs, &reply)) {
      case RemoteHeaderFetch::kReply: break;
      case RemoteHeaderFetch::kNoBuffer:
        show(kMsgRemoteHeaderFailed, kMsgLoginTitle, kBoxIconStop);
        return closeCancelled();
      case RemoteHeaderFetch::kNotSent:
      case RemoteHeaderFetch::kTimedOut: return closeCancelled();
    }
    RemoteHeaderCheck check = CheckRemoteHeader(reply, selection_.record, sectorSize, pw, &info, block.Data());
    // Wiped before the result is looked at, so each way out below is covered.
    SecureWipe(reply.data(), reply.size());
    if (check == RemoteHeaderCheck::kNotSecureHeader) return closeCancelled();
    if (check == RemoteHeaderCheck::kWrongPassword) return wrongPassword();
  } else {
    WinError error = ERROR_SUCCESS;
    if (!ReadSecureHeader(where, pw, &info, block.Data(), &error)) {
      // If the mirror copies open with this password, the header is at fault and not the typing,
      // so the dialog offers the repair instead of another try.
      if (ShowRepairHint(host_, where, reinterpret_cast<const char*>(password_.Data()))) return closeCancelled();
      return wrongPassword();
    }
  }
  OverwritePassword(pw);
  password_.Wipe();

  const uint32_t bps = info.bytesPerSector ? info.bytesPerSector : sectorSize;
  // diskReadOnly_ is tested again because readOnlyChecked is a public field that can be set past
  // SetReadOnlyChecked.
  CompleteDriverKeyBlock(block.Data(), info.cipherId, info.encryptionRatio, readOnlyChecked || diskReadOnly_);
  request->selection = selection_;
  // The key check sector lies right before the data: data starting at byte 1048576 with 512-byte
  // sectors gives 1048064.
  request->regionStart = info.dataStartByte - bps;
  request->dataLength = info.dataLengthBytes;
  request->bytesPerSector = bps;
  request->driverKeyBlock = std::move(block);
  request->driveLetter = letter;
  request->tray = trayChecked;
  request->fixedDisk = fixedDiskChecked;
  // Reached only on success, so a cancelled or failed attempt changes no stored option.
  SaveOptions(chosen);
  verdict.action = LoginDialogAction::kCloseOk;
  return verdict;
}

LoginCommandResult StartLogin(const VolumeSelection& selection, LoginHost& host, RegistryStore& store,
                              const LoginServices& services, FrameSink& sink, const RunLoginDialogFn& runDialog,
                              const RunWorkerFn& runWorker, LoginWorkerOutcome* outcome) {
  if (selection.IsWholeDisk()) return LoginCommandResult::kNotStarted;
  if (!selection.remote) {
    if (!host.IsSelectionCurrent(selection)) return LoginCommandResult::kNotStarted;
    if (!ReadSecureHeader(LocationOfSelection(selection), nullptr, nullptr, nullptr)) {
      ShowRepairHint(host, LocationOfSelection(selection), nullptr);
      return LoginCommandResult::kNotStarted;
    }
  }
  LoginRequest request;
  LoginDialogAction action;
  bool closedByCheck = false;
  {
    // The inner scope destroys the model, and with it the typed password, before the worker
    // starts; closedByCheck has to be copied out first.
    LoginDialogModel model(selection, host, store, services.logicalDrives);
    action = runDialog(model, &request);
    closedByCheck = model.ClosedByCheck();
  }
  if (action != LoginDialogAction::kCloseOk) {
    request.Clear();
    if (closedByCheck) sink.PostFrameCommand(kFrameRefresh);
    return LoginCommandResult::kCancelled;
  }
  LoginWorkerOutcome result;
  // The worker uses request and result by reference, so runWorker must not return before it has
  // ended; the request is cleared right afterwards.
  runWorker([&] { result = RunLoginWorker(request, services, sink); }, kMsgLoggingIn, kMsgBusyTitle);
  request.Clear();
  if (outcome) *outcome = result;
  return LoginCommandResult::kWorkerRan;
}

}  // namespace kelvara
