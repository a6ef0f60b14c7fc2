// The masked password edit with its CP949 byte limit.
#include "app/dialogs/password_edit.h"

#include <QValidator>
#include <vector>

#include "securevol/ansi_text.h"

namespace kelvara {

namespace {

// Refuses an edit that leaves text CP949 cannot write or that is longer than the byte limit.
class AnsiLimitValidator : public QValidator {
 public:
  // Limits typed text by its length in CP949 bytes and hands it out in that encoding. The
  // validator and PasswordEdit::AnsiText both convert through AnsiBytesOf with a buffer of the
  // limit plus one byte, so text accepted while typing also fits when it is read.
  AnsiLimitValidator(QObject* parent, size_t maxBytes) : QValidator(parent), maxBytes_(maxBytes) {}
  State validate(QString& input, int&) const override {
    std::vector<char> bytes(maxBytes_ + 1, 0);
    size_t written = 0;
    bool fits = AnsiBytesOf(input, bytes.data(), bytes.size(), &written);
    SecureWipe(bytes.data(), bytes.size());
    // Invalid, and not Intermediate, makes the line edit refuse the keystroke or paste outright.
    return fits ? Acceptable : Invalid;
  }

 private:
  size_t maxBytes_;
};

}  // namespace

QValidator* MakeAnsiLimitValidator(QObject* parent, size_t maxAnsiBytes) {
  return new AnsiLimitValidator(parent, maxAnsiBytes);
}

bool AnsiBytesOf(const QString& text, char* out, size_t capacity, size_t* written) {
  QByteArray utf8 = text.toUtf8();
  bool ok = Utf8ToAnsi(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), out, capacity, written);
  // Runs whether or not the conversion worked, so the UTF-8 copy never outlives the call.
  SecureWipe(utf8.data(), static_cast<size_t>(utf8.size()));
  return ok;
}

PasswordEdit::PasswordEdit(QWidget* parent, size_t maxAnsiBytes) : DarkEdit(parent), maxBytes_(maxAnsiBytes) {
  setEchoMode(QLineEdit::Password);
  // A coarse limit in characters; the validator does the exact one. With 16 bytes, 16 Latin
  // letters fit but only 8 Hangul syllables.
  setMaxLength(static_cast<int>(maxAnsiBytes));
  setValidator(MakeAnsiLimitValidator(this, maxAnsiBytes));
  setContextMenuPolicy(Qt::NoContextMenu);
}

SecureBuffer PasswordEdit::AnsiText(size_t* length) const {
  SecureBuffer buffer(maxBytes_ + 1);
  size_t written = 0;
  if (!buffer.Empty() && !AnsiBytesOf(text(), reinterpret_cast<char*>(buffer.Data()), buffer.Size(), &written)) {
    // A failed conversion may leave part of the text, so the caller gets a wiped buffer and length
    // 0.
    buffer.Wipe();
    written = 0;
  }
  if (length) *length = written;
  return buffer;
}

void PasswordEdit::Wipe() {
  // setText also drops the undo history, so clear removes only question marks.
  setText(QString(text().size(), QLatin1Char('?')));
  clear();
}

}  // namespace kelvara
