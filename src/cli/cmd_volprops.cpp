// kelvaractl passwd | alias | props: the password change and secure volume properties dialogs,
// headless. passwd runs the dialog's own model (same checks, same messages, same key code); props
// prints what the properties dialog shows; alias rewrites the header's alias sector.
#include <cstring>
#include <iostream>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "cli/cli.h"
#include "cli/volume_lookup.h"
#include "disk/inventory.h"
#include "disk/secure_volume_fields.h"
#include "driverctl/driver_binding.h"
#include "driverctl/driver_protocol.h"
#include "login/login_dialog.h"
#include "login/login_target.h"
#include "login/password_change.h"
#include "login/volume_properties.h"
#include "platform/disk_lock.h"
#include "platform/message_catalogue.h"
#include "platform/trusted_time.h"
#include "securevol/ansi_text.h"
#include "securevol/header_layout.h"
#include "securevol/random_source.h"
#include "securevol/secure_memory.h"

namespace kelvara::cli {
namespace {

const char* kPasswdUsage =
    "usage: kelvaractl passwd DISK:START|DISK:#N|ALIAS [--password-stdin]\n"
    "  Changes a secure volume's password. On a terminal it asks for the current password, the new\n"
    "  one and the new one again; with --password-stdin it reads two lines: current, then new.\n"
    "  A new password has 6 to 16 characters from at least two of: letters, digits, others.\n";
const char* kAliasUsage =
    "usage: kelvaractl alias DISK:START|DISK:#N|ALIAS TEXT\n"
    "  Rewrites a secure volume's alias (at most 256 bytes in the Korean code page; \"\" clears it).\n";
const char* kPropsUsage = "usage: kelvaractl props DISK:START|DISK:#N|ALIAS [--json]\n";

// What each of the dialog's messages reports, in the tool's own words.
std::string WhatItSays(uint32_t message) {
  switch (message) {
    case kMsgEnterCurrentPassword: return "the current password is empty";
    case kMsgEnterNewPassword: return "the new password is empty";
    case kMsgEnterConfirmation: return "the confirmation is empty";
    case kMsgPasswordsDiffer: return "the new password and its confirmation differ";
    case kMsgPasswordUnchanged: return "the new password is the current one";
    case kMsgPasswordRule: return "the new password breaks the rule";
    case kMsgWrongPassword: return "the current password is wrong";
    case kMsgPasswordNotChanged: return "the password cannot be changed";
    case kMsgPasswordChanged: return "the password has been changed";
    default: return "the password was not changed";
  }
}

// The catalogue's text on one line.
std::string MessageLine(uint32_t message) {
  std::string text = GetMessageText(message);
  for (size_t at; (at = text.find("\n\n")) != std::string::npos;) text.replace(at, 2, " ");
  for (auto& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// The letter under which the driver serves the volume (the disk map's rule), or 0.
uint8_t MountedLetterOf(const VolumeSelection& s) {
  driver::MountTable table{};
  if (!ReadDriverMounts(&table)) return 0;
  for (uint32_t i = 0; i < driver::kDriveCount; ++i)
    if ((table.mask & (1u << i)) && table.diskNumber[i] == s.disk.diskNumber && table.remoteAddress[i] == 0 &&
        table.regionStart[i] == MountedRegionStart(s.disk, s.record))
      return static_cast<uint8_t>('A' + i);
  return 0;
}

// The secure volume with the letter the driver serves it under.
bool FindSecureVolumeWithLetter(const std::string& text, VolumeSelection* out, int* status) {
  if (!FindSecureVolume(text, out, status)) return false;
  out->record.driveLetter = MountedLetterOf(*out);
  return true;
}

std::string VolumeText(const VolumeSelection& s) {
  return "disk " + std::to_string(s.disk.diskNumber) + " at " + std::to_string(s.record.startingOffset);
}

// Reads one secret into a field and wipes the line it came in.
bool ReadField(const std::string& prompt, bool fromStdin, PasswordFieldText* field, size_t* characters) {
  auto text = ReadSecret(prompt, fromStdin);
  if (!text) return false;
  *characters = Utf8CharacterCount(*text);
  field->Set(*text);
  SecureWipe(text->data(), text->size());
  return true;
}

int Passwd(Args& args) {
  bool fromStdin = args.Flag("--password-stdin");
  auto pos = args.Finish(1, 1);
  VolumeSelection selection;
  int status = kExitFailed;
  if (!FindSecureVolumeWithLetter(pos[0], &selection, &status)) return status;

  PasswordChangeModel model(selection);
  size_t currentChars = 0, newChars = 0, confirmChars = 0;
  auto noInput = [&] {
    return Fail(fromStdin ? "expected two lines on standard input: the current password, then the new one"
                          : NoSecretText(false));
  };
  if (!ReadField("Current password: ", fromStdin, &model.current, &currentChars)) return noInput();
  if (!ReadField("New password: ", fromStdin, &model.newPassword, &newChars)) return noInput();
  if (fromStdin) {
    model.confirmation.Set(model.newPassword.Text());
    confirmChars = newChars;
  } else if (!ReadField("New password again: ", false, &model.confirmation, &confirmChars)) {
    return noInput();
  }
  // The dialog's fields cannot take more than 16 characters; here a longer one is refused rather
  // than cut without a word. Only 16 bytes of a password count, so the new one must fit in them.
  if (currentChars > kPasswordFieldChars || newChars > kPasswordFieldChars || confirmChars > kPasswordFieldChars)
    return Fail("a password has at most 16 characters", ERROR_INVALID_PARAMETER);
  if (!model.newPassword.Empty()) {
    SecureBuffer ansi(kPasswordCopyBytes);
    size_t bytes = 0;
    bool converted = !ansi.Empty() && Utf8ToAnsi(model.newPassword.Text(), reinterpret_cast<char*>(ansi.Data()),
                                                 ansi.Size(), &bytes);
    if (!converted) return Fail("the new password cannot be written in the Korean code page (CP949)", ERROR_INVALID_PARAMETER);
    if (bytes > kMaxPasswordBytes)
      return Fail("the new password is longer than 16 bytes in the Korean code page (CP949)", ERROR_INVALID_PARAMETER);
  }

  PasswordChangeVerdict verdict = model.Change();
  if (verdict.changed) {
    Done(VolumeText(selection) + ": " + MessageLine(verdict.message));
    return kExitOk;
  }
  if (verdict.message == 0) return Fail("the disk changed since it was read; nothing was written", ERROR_INVALID_DATA);
  bool withCode = verdict.message == kMsgPasswordNotChanged;
  return FailWith(WhatItSays(verdict.message), MessageLine(verdict.message), withCode ? verdict.error : ERROR_SUCCESS);
}

int Alias(Args& args) {
  auto pos = args.Finish(2, 2);
  std::string ansi;
  if (!Utf8ToAnsi(pos[1], &ansi)) return Fail("the alias cannot be written in the Korean code page (CP949)", ERROR_INVALID_PARAMETER);
  if (ansi.size() > kMaxAliasBytes) return Fail("the alias is longer than 256 bytes", ERROR_INVALID_PARAMETER);
  VolumeSelection selection;
  int status = kExitFailed;
  if (!FindSecureVolumeWithLetter(pos[0], &selection, &status)) return status;
  if (ansi == std::string(selection.record.alias, strnlen(selection.record.alias, kMaxAliasBytes))) {
    Done("the alias is unchanged; nothing was written");
    return kExitOk;
  }
  // The volume was read just now; the disk is read once more right before the write, under the
  // disk's lock.
  DiskWriteLock lock(selection.disk.diskNumber);
  if (!IsSelectionCurrent(selection)) return Fail("the disk changed since it was read; nothing was written", ERROR_INVALID_DATA);
  WinError err = ERROR_SUCCESS;
  if (!WriteVolumeAlias(LocationOfSelection(selection), ansi, &err)) return Fail("cannot write the alias", err);
  Done("alias of " + VolumeText(selection) + (ansi.empty() ? " cleared" : " set to '" + pos[1] + "'"));
  return kExitOk;
}

// The text without the catalogue's inline tags ("<009,700,064,065,069>"): five three-digit
// numbers in angle brackets switch the font, and a terminal or a script has no use for them.
std::string Unmarked(const std::string& value) {
  static const std::regex kTag("<[0-9]{3},[0-9]{3},[0-9]{3},[0-9]{3},[0-9]{3}>");
  return std::regex_replace(value, kTag, "");
}

// ISO 8601 local time of an OLE Automation date ("2024-05-01T13:45:10"), or null.
nlohmann::json IsoTime(double oleDate) {
  SystemTime t;
  if (!OleDateToSystemTime(oleDate, &t)) return nullptr;
  char text[64];  // room for any field values, though a valid date needs 20
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

int Props(Args& args) {
  bool json = args.Flag("--json");
  auto pos = args.Finish(1, 1);
  VolumeSelection selection;
  int status = kExitFailed;
  if (!FindSecureVolumeWithLetter(pos[0], &selection, &status)) return status;
  VolumePropertiesModel model(selection);
  std::vector<PropertyRow> rows = model.Rows();
  uint8_t letter = selection.record.driveLetter;
  if (json) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& row : rows)
      values.push_back({{"label", Unmarked(GetMessageText(row.label))}, {"value", Unmarked(row.value)}});
    nlohmann::json j = {
        {"title", model.Title()},
        {"disk", selection.disk.diskNumber},
        {"startingOffset", selection.record.startingOffset},
        {"partitionLength", selection.record.partitionLength},
        {"partitionNumber", selection.record.partitionNumber},
        {"driveLetter", letter ? nlohmann::json(std::string(1, static_cast<char>(letter)) + ":") : nlohmann::json(nullptr)},
        {"cipherId", selection.record.cipherId},
        {"cipherName", CipherDisplayName(selection.record.cipherId)},
        {"encryptionRatio", selection.record.encryptionRatio},
        {"creationTime", IsoTime(selection.record.creationTime)},
        {"volumeId", std::string(selection.record.volumeId, strnlen(selection.record.volumeId, kVolumeIdLength))},
        {"alias", model.StoredAlias()},
        {"values", values},
    };
    std::cout << j.dump(2) << "\n";
    return kExitOk;
  }
  std::cout << model.Title() << " — " << VolumeText(selection) << "\n";
  std::vector<std::vector<std::string>> table;
  for (const auto& row : rows) table.push_back({Unmarked(GetMessageText(row.label)), Unmarked(row.value)});
  table.push_back({GetMessageText(kMsgLabelAlias), model.StoredAlias()});
  PrintTable({"항목", "값"}, table);
  return kExitOk;
}

CommandRegistrar passwdCommand{{"passwd", "change a secure volume's password", kPasswdUsage, Passwd}};
CommandRegistrar aliasCommand{{"alias", "set a secure volume's alias", kAliasUsage, Alias}};
CommandRegistrar propsCommand{{"props", "show a secure volume's properties", kPropsUsage, Props}};

}  // namespace
}  // namespace kelvara::cli
