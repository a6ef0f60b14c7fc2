// The password change dialog's model (see password_change.h). The checks run in the dialog's
// order; the current password is checked against the header before anything is written, and the
// change itself rewrites only the key block (the master key and the data area stay as they are).
#include "login/password_change.h"

#include <cstring>
#include <optional>

#include "disk/disk_operation.h"
#include "disk/inventory.h"
#include "login/login_dialog.h"
#include "login/volume_properties.h"
#include "platform/disk_lock.h"
#include "securevol/ansi_text.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

// Room for 16 characters of up to four UTF-8 bytes and a terminator.
constexpr size_t kFieldBytes = kPasswordFieldChars * 4 + 1;

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ConstantTimeEqual(a.data(), b.data(), a.size());
}

// The field's text in the ANSI code page, NUL-terminated, in a zeroed 33-byte locked buffer.
bool AnsiCopy(const PasswordFieldText& field, SecureBuffer* out) {
  *out = SecureBuffer(kPasswordCopyBytes);
  if (out->Empty()) return false;
  size_t written = 0;
  if (!Utf8ToAnsi(field.Text(), reinterpret_cast<char*>(out->Data()), out->Size(), &written)) {
    out->Wipe();
    return false;
  }
  // What the login keeps of a password: 16 bytes, never half of a double-byte character.
  const size_t kept = AnsiPrefixLength(std::string_view(reinterpret_cast<const char*>(out->Data()), written),
                                       kMaxPasswordBytes);
  SecureWipe(out->Data() + kept, out->Size() - kept);
  return true;
}

}  // namespace

size_t Utf8CharacterCount(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += !IsContinuationByte(c);
  return n;
}

bool IsAcceptableNewPassword(std::string_view utf8) {
  // Counted as the login counts: bytes in the ANSI code page, at most the 16 it keeps.
  char ansi[kPasswordCopyBytes];
  size_t bytes = 0;
  bool written = Utf8ToAnsi(utf8, ansi, sizeof ansi, &bytes);
  SecureWipe(ansi, sizeof ansi);
  if (!written || bytes < kMinNewPasswordChars || bytes > kMaxPasswordBytes) return false;
  bool letter = false, digit = false, other = false;
  for (unsigned char c : utf8) {
    if (IsContinuationByte(c)) continue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    else if (c >= '0' && c <= '9') digit = true;
    else other = true;
  }
  return int(letter) + int(digit) + int(other) >= 2;
}

PasswordFieldText::PasswordFieldText() : buffer_(kFieldBytes) {}

void PasswordFieldText::Set(std::string_view utf8) {
  Clear();
  if (buffer_.Empty()) return;
  size_t characters = 0, n = 0;
  while (n < utf8.size()) {
    if (!IsContinuationByte(static_cast<unsigned char>(utf8[n])) && characters++ == kPasswordFieldChars) break;
    ++n;
  }
  if (n > kFieldBytes - 1) n = kFieldBytes - 1;  // only malformed text is that long
  std::memcpy(buffer_.Data(), utf8.data(), n);
  length_ = n;
}

std::string_view PasswordFieldText::Text() const {
  if (buffer_.Empty()) return {};
  return {reinterpret_cast<const char*>(buffer_.Data()), length_};
}

void PasswordFieldText::Clear() {
  buffer_.Wipe();
  length_ = 0;
}

void PasswordFieldText::OverwriteWithMarks() {
  if (!buffer_.Empty()) std::memset(buffer_.Data(), '?', length_);
}

PasswordChangeModel::PasswordChangeModel(const VolumeSelection& selection,
                                         std::function<bool(const VolumeSelection&)> isCurrent)
    : selection_(selection), isCurrent_(std::move(isCurrent)) {
  if (!isCurrent_) isCurrent_ = [](const VolumeSelection& s) { return IsSelectionCurrent(s); };
}

PasswordChangeModel::~PasswordChangeModel() {
  current.Clear();
  newPassword.Clear();
  confirmation.Clear();
}

PasswordChangeVerdict PasswordChangeModel::Change() {
  PasswordChangeVerdict v;
  auto markAll = [this] {
    current.OverwriteWithMarks();
    newPassword.OverwriteWithMarks();
    confirmation.OverwriteWithMarks();
  };
  auto apply = [this](PasswordChangeVerdict& verdict) {
    if (verdict.clearCurrent) current.Clear();
    if (verdict.clearNew) newPassword.Clear();
    if (verdict.clearConfirmation) confirmation.Clear();
    return verdict;
  };

  // From the check of the disk to the header's last write, no other program changes the disk.
  std::optional<DiskWriteLock> lock;
  if (!selection_.remote) lock.emplace(selection_.disk.diskNumber);
  if (selection_.IsWholeDisk() || !isCurrent_(selection_)) {
    v.closeDialog = true;
    v.clearCurrent = v.clearNew = v.clearConfirmation = true;
    return apply(v);
  }
  v.boxType = kBoxIconInformation;
  if (current.Empty()) {
    v.message = kMsgEnterCurrentPassword, v.focus = PasswordChangeField::kCurrent;
    return v;
  }
  if (newPassword.Empty()) {
    v.message = kMsgEnterNewPassword, v.focus = PasswordChangeField::kNew;
    return v;
  }
  if (confirmation.Empty()) {
    v.message = kMsgEnterConfirmation, v.focus = PasswordChangeField::kConfirmation;
    return v;
  }
  uint32_t refusal = 0;
  if (!SameText(newPassword.Text(), confirmation.Text())) refusal = kMsgPasswordsDiffer;
  else if (SameText(current.Text(), newPassword.Text())) refusal = kMsgPasswordUnchanged;
  else if (!IsAcceptableNewPassword(newPassword.Text())) refusal = kMsgPasswordRule;
  if (refusal) {
    markAll();
    v.message = refusal, v.focus = PasswordChangeField::kNew;
    v.clearNew = v.clearConfirmation = true;
    return apply(v);
  }

  SecureVolumeLocation where = LocationOfSelection(selection_);
  SecureBuffer check;
  bool right = AnsiCopy(current, &check) &&
               ReadSecureHeader(where, reinterpret_cast<char*>(check.Data()), nullptr, nullptr, &v.error) == 1;
  check.Wipe();
  if (!right) {
    v.message = kMsgWrongPassword, v.boxType = kBoxIconStop, v.focus = PasswordChangeField::kCurrent;
    v.clearCurrent = v.clearNew = v.clearConfirmation = true;
    return apply(v);
  }

  SecureBuffer oldCopy, newCopy;
  bool copied = AnsiCopy(current, &oldCopy);
  copied = AnsiCopy(newPassword, &newCopy) && copied;
  markAll();
  v.error = ERROR_SUCCESS;
  int changed = 0;
  if (copied)
    changed = ChangeVolumePassword(where, reinterpret_cast<char*>(oldCopy.Data()), reinterpret_cast<char*>(newCopy.Data()),
                                   &v.error);
  else
    v.error = oldCopy.Empty() || newCopy.Empty() ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
  oldCopy.Wipe();
  newCopy.Wipe();
  if (!changed) {
    if (v.error == ERROR_SUCCESS) v.error = ERROR_GEN_FAILURE;
    v.message = kMsgPasswordNotChanged, v.boxType = kBoxIconStop;
    return v;
  }
  v.message = kMsgPasswordChanged, v.changed = true, v.closeDialog = true;
  return v;
}

}  // namespace kelvara
