// PasswordEdit: the masked edit of every password field. It takes only what the ANSI code page
// (CP949) can write, and at most maxAnsiBytes of it, so a password typed here is the very byte
// string the login can repeat (16 bytes for volumes, 32 for the remote server). The text leaves
// the field only as CP949 bytes in locked memory, and Wipe overwrites it with '?' before clearing.
#pragma once
#include <cstddef>

#include "app/dark_edit.h"
#include "securevol/secure_memory.h"

class QObject;
class QValidator;

namespace kelvara {

inline constexpr size_t kVolumePasswordBytes = 16;
inline constexpr size_t kServerPasswordBytes = 32;

class PasswordEdit : public DarkEdit {
  Q_OBJECT
 public:
  PasswordEdit(QWidget* parent, size_t maxAnsiBytes);

  size_t MaxAnsiBytes() const { return maxBytes_; }
  // The text in CP949, NUL-terminated, in a zeroed locked buffer of maxAnsiBytes + 1 bytes;
  // *length gets the byte count.
  SecureBuffer AnsiText(size_t* length = nullptr) const;
  // Overwrites the text with '?' and empties the field.
  void Wipe();

 private:
  size_t maxBytes_;
};

// A validator that takes only text CP949 can write in at most maxAnsiBytes (for aliases too).
QValidator* MakeAnsiLimitValidator(QObject* parent, size_t maxAnsiBytes);

// The CP949 bytes of UTF-8 text written into out (capacity bytes with the terminator); false
// when the text cannot be written in CP949 or does not fit.
bool AnsiBytesOf(const QString& text, char* out, size_t capacity, size_t* written);

}  // namespace kelvara
