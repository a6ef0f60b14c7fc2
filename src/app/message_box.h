// The skinned message box behind ShowMessage: the common dialog look with the caption in the
// header, an icon by type, the text, and OK / OK-Cancel / Yes-No / Yes-No-Cancel buttons.
#pragma once
#include <QString>
#include <cstdint>
#include <vector>

#include "app/dialog_look.h"
#include "app/gdi_compat.h"
#include "platform/win_error.h"

class QWidget;

namespace kelvara {

class SkinButton;

// The text ShowMessage shows: the system's Korean text for a non-zero error code is appended
// after "\n\n*" when there is one.
QString MessageTextWithError(const QString& text, WinError code);

class MessageBoxDialog : public SkinDialog {
  Q_OBJECT
 public:
  // type: the MB_ button and icon values. An empty caption becomes message 7.
  MessageBoxDialog(QWidget* owner, const QString& text, const QString& caption, uint32_t type);

  // The answer (IDOK, IDCANCEL, IDYES, IDNO) once the box has closed.
  int Answer() const { return answer_; }
  const QString& Text() const { return text_; }
  uint32_t IconType() const { return type_ & 0xF0; }
  // The buttons left to right with their answers.
  const std::vector<std::pair<SkinButton*, int>>& Buttons() const { return buttons_; }

  static QRect TextRect(int dialogWidth, int textHeight);

 protected:
  void PaintContents(QPainter& painter) override;
  void OnCancel() override;
  void OnEnter() override;

 private:
  void Finish(int answer);

  QString text_;
  uint32_t type_;
  int textHeight_ = 0;
  int answer_ = IDCANCEL;
  int cancelAnswer_ = IDCANCEL;
  std::vector<std::pair<SkinButton*, int>> buttons_;
};

// Shows the box modally and returns the button pressed.
int ShowMessage(QWidget* owner, const QString& text, const QString& caption, uint32_t type, WinError code = 0);

}  // namespace kelvara
