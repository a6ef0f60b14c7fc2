// The password change dialog's model: three password fields (current, new, confirmation), the
// rule a new password must follow, and the change itself, which re-wraps the volume's master key
// under the new password (only the key block sector and its mirror are rewritten). The GUI draws
// the dialog and acts on the verdict each press of "변경" returns: the message to show with its
// title and icon, the fields to empty, the field that gets the focus, whether the dialog closes.
//
// Passwords live only in locked memory that is wiped: the fields' copies are overwritten with
// '?' as soon as a check has used them, the buffers handed to the key code are zeroed after.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "disk/disk_record.h"
#include "login/login_dialog.h"  // kMsgWrongPassword
#include "platform/win_error.h"
#include "securevol/secure_memory.h"

namespace kelvara {

// Catalogue ids of the dialog.
inline constexpr uint32_t kMsgPasswordChangeTitle = 430;       // "비밀번호 변경"
inline constexpr uint32_t kMsgEnterCurrentPassword = 434;
inline constexpr uint32_t kMsgEnterNewPassword = 435;
inline constexpr uint32_t kMsgEnterConfirmation = 436;
inline constexpr uint32_t kMsgPasswordsDiffer = 437;
inline constexpr uint32_t kMsgPasswordUnchanged = 438;
inline constexpr uint32_t kMsgPasswordRule = 385;
inline constexpr uint32_t kMsgPasswordRuleMarkup = 384;        // the rule as the dialog draws it
inline constexpr uint32_t kMsgPasswordNotChanged = 439;
inline constexpr uint32_t kMsgPasswordChanged = 440;

// Edit fields accept at most this many characters.
inline constexpr size_t kPasswordFieldChars = 16;
// The zeroed buffers the current and new password are copied into for the key code.
inline constexpr size_t kPasswordCopyBytes = 33;
inline constexpr size_t kMinNewPasswordChars = 6;

// True when a new password (UTF-8) is 6 to 16 bytes in the ANSI code page (CP949, the bytes the
// login checks and keeps) with characters from at least two of the classes letters ("a"-"z",
// "A"-"Z"), digits ("0"-"9") and everything else.
bool IsAcceptableNewPassword(std::string_view utf8);

// Characters (code points) of UTF-8 text.
size_t Utf8CharacterCount(std::string_view utf8);

// One password edit field's text (UTF-8), in locked memory. Set keeps the first 16 characters,
// as the edit control's limit does.
class PasswordFieldText {
 public:
  PasswordFieldText();
  PasswordFieldText(const PasswordFieldText&) = delete;
  PasswordFieldText& operator=(const PasswordFieldText&) = delete;

  void Set(std::string_view utf8);
  std::string_view Text() const;
  bool Empty() const { return length_ == 0; }
  // Zeroes the text.
  void Clear();
  // Every byte of the text becomes '?' (the length stays).
  void OverwriteWithMarks();

 private:
  SecureBuffer buffer_;
  size_t length_ = 0;
};

enum class PasswordChangeField { kNone, kCurrent, kNew, kConfirmation };

struct PasswordChangeVerdict {
  uint32_t message = 0;  // catalogue id to show; 0: none
  uint32_t caption = kMsgPasswordChangeTitle;
  uint32_t boxType = 0;  // icon bits (kBoxIconInformation or kBoxIconStop)
  PasswordChangeField focus = PasswordChangeField::kNone;
  bool clearCurrent = false;
  bool clearNew = false;
  bool clearConfirmation = false;
  bool closeDialog = false;  // after showing the message, when there is one
  bool changed = false;      // the key block was rewritten under the new password
  WinError error = ERROR_SUCCESS;  // why the header code failed, when it did
};

class PasswordChangeModel {
 public:
  // isCurrent re-reads the disk (IsSelectionCurrent when empty).
  explicit PasswordChangeModel(const VolumeSelection& selection,
                               std::function<bool(const VolumeSelection&)> isCurrent = nullptr);
  ~PasswordChangeModel();

  // The dialog's copies of its three fields; the GUI sets them from the controls before Change.
  PasswordFieldText current;
  PasswordFieldText newPassword;
  PasswordFieldText confirmation;

  // The "변경" button. Fields the verdict clears are cleared here too.
  PasswordChangeVerdict Change();

 private:
  VolumeSelection selection_;
  std::function<bool(const VolumeSelection&)> isCurrent_;
};

}  // namespace kelvara
