// The message box is as wide as every dialog; its height follows the wrapped text.
#include "app/message_box.h"

#include <QFontMetrics>
#include <algorithm>

#include "app/gdi_compat.h"
#include "app/resources.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"
#include "platform/message_catalogue.h"

namespace kelvara {

namespace {
constexpr int kTextLeft = 76;
constexpr int kTextTopGap = 22;
constexpr int kIconLeft = 26;
constexpr int kMinTextHeight = 40;
constexpr int kButtonGap = 22;
constexpr int kBottomGap = 18;
// The system's own button captions of a message box.
constexpr const char* kYesText = "예";
constexpr const char* kNoText = "아니요";

int MeasureText(const QString& text, int width) {
  const QFontMetrics fm(MakeKoreanFont(9, 400));
  return fm.boundingRect(QRect(0, 0, width, 100000), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text)
      .height();
}
}  // namespace

QString MessageTextWithError(const QString& text, WinError code) {
  if (code == 0) return text;
  const std::string system = SystemErrorText(code);
  if (system.empty()) return text;
  return text + "\n\n*" + QString::fromStdString(system);
}

QRect MessageBoxDialog::TextRect(int dialogWidth, int textHeight) {
  return QRect(kTextLeft, HeaderHeight() + kTextTopGap, dialogWidth - kTextLeft - 24,
               std::max(textHeight, kMinTextHeight));
}

MessageBoxDialog::MessageBoxDialog(QWidget* owner, const QString& text, const QString& caption, uint32_t type)
    : SkinDialog(owner, 200, 7, caption), text_(text), type_(type) {
  const int width = HeaderWidth();
  textHeight_ = MeasureText(text_, TextRect(width, 0).width());
  const QRect textRect = TextRect(width, textHeight_);
  const int buttonsTop = textRect.bottom() + 1 + kButtonGap;
  SetDialogHeight(buttonsTop + kActionButtonHeight + kBottomGap);

  struct Spec {
    int answer;
    QString caption;
  };
  std::vector<Spec> specs;
  switch (type & 0x0F) {
    case MB_OKCANCEL:
      specs = {{IDOK, QString::fromStdString(GetMessageText(9))}, {IDCANCEL, QString::fromStdString(GetMessageText(10))}};
      cancelAnswer_ = IDCANCEL;
      break;
    case MB_YESNO:
      specs = {{IDYES, kYesText}, {IDNO, kNoText}};
      cancelAnswer_ = IDNO;  // closing a question answers it with No
      break;
    case MB_YESNOCANCEL:
      specs = {{IDYES, kYesText}, {IDNO, kNoText}, {IDCANCEL, QString::fromStdString(GetMessageText(10))}};
      cancelAnswer_ = IDCANCEL;
      break;
    default:
      specs = {{IDOK, QString::fromStdString(GetMessageText(9))}};
      cancelAnswer_ = IDOK;
  }
  const int count = static_cast<int>(specs.size());
  const int span = count * kActionButtonWidth + (count - 1) * 10;
  int x = width / 2 - span / 2;
  for (const Spec& spec : specs) {
    auto* button = new SkinButton(this);
    button->SetSkin(172, 172, 171, 0, 0, 0, 0, false, 0);
    button->setText(spec.caption);
    button->setGeometry(x, buttonsTop, kActionButtonWidth, kActionButtonHeight);
    RegisterControl(button, spec.answer);
    const int answer = spec.answer;
    connect(button, &QAbstractButton::clicked, this, [this, answer] { Finish(answer); });
    buttons_.emplace_back(button, answer);
    x += kActionButtonWidth + 10;
  }
}

void MessageBoxDialog::Finish(int answer) {
  answer_ = answer;
  done(answer);
}

void MessageBoxDialog::OnCancel() { Finish(cancelAnswer_); }

void MessageBoxDialog::OnEnter() { Finish(buttons_.front().second); }

void MessageBoxDialog::PaintContents(QPainter& painter) {
  const QRect textRect = TextRect(width(), textHeight_);
  const int iconType = static_cast<int>(type_ & 0xF0);
  if (iconType) {
    const QPixmap icon = LoadIconPixmap(static_cast<uint32_t>(iconType), 32, kResMessageIcon);
    if (!icon.isNull()) painter.drawPixmap(QRect(kIconLeft, textRect.top() + 2, 32, 32), icon);
  }
  // A short text sits level with the icon's middle.
  QRect drawn = textRect;
  if (textHeight_ < kMinTextHeight) drawn.setTop(textRect.top() + (kMinTextHeight - textHeight_) / 2);
  DrawLabel(painter, drawn, text_, 9, kLabelColor, 400, kAlignWordBreak);
}

int ShowMessage(QWidget* owner, const QString& text, const QString& caption, uint32_t type, WinError code) {
  const QString title = caption.isEmpty() ? QString::fromStdString(GetMessageText(7)) : caption;
  MessageBoxDialog box(owner, MessageTextWithError(text, code), title, type);
  box.exec();
  return box.Answer();
}

}  // namespace kelvara
