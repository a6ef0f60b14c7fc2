// Dialog header, frame, separator, close and action buttons, and the dialog base.
#include "app/dialog_look.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include "app/control_id.h"
#include "app/gdi_compat.h"
#include "app/skin_button.h"
#include "app/skin_picture.h"
#include "app/text_drawing.h"
#include "platform/message_catalogue.h"

namespace kelvara {

// Every SkinDialog takes its width from here, so the fallback keeps dialogs at a usable size when
// the header picture is empty.
int HeaderWidth() {
  const SkinPicture& header = HeaderPicture();
  return header.IsEmpty() ? 446 : header.Width();
}

int HeaderHeight() {
  const SkinPicture& header = HeaderPicture();
  return header.IsEmpty() ? 55 : header.Height();
}

void DrawDialogHeader(QPainter& painter, const QString& titleText, uint32_t titleId) {
  const SkinPicture& header = HeaderPicture();
  header.Draw(painter, 0, 0, header.Width(), header.Height());
  const QString title = titleText.isEmpty() ? QString::fromStdString(GetMessageText(titleId)) : titleText;
  // QRect built from two points includes both, hence the - 1: with a 446 x 55 header the title
  // area ends at pixel (445, 54). The colour value has red in its low byte, as in a Windows
  // COLORREF.
  DrawLabel(painter, QRect(QPoint(22, 14), QPoint(HeaderWidth() - 1, HeaderHeight() - 1)), title, 11,
            ColorFromColorRef(0x0000FF), 700, kAlignLeft);
}

void SetupCloseButton(SkinButton* button) {
  button->SetSkin(176, 176, 175, 0, 0, 0, 0, false, 0);
  button->setText(QString());
  button->setGeometry(kCloseButtonRect);
  button->SetTooltip(QString::fromStdString(GetMessageText(8)));
}

void SetupActionButton(SkinButton* button, uint32_t captionId) {
  button->SetSkin(172, 172, 171, 0, 0, 0, 0, false, 0);
  button->setText(QString::fromStdString(GetMessageText(captionId)));
  button->resize(kActionButtonWidth, kActionButtonHeight);
}

void PlaceActionButtonPair(SkinButton* first, SkinButton* second, int dialogWidth, int y) {
  // The pair spans 110 + 10 + 110 = 230 pixels, and 115 is half of that. In a 446-pixel dialog the
  // buttons start at 108 and 228, leaving 108 pixels free on either side.
  const int x = dialogWidth / 2 - 115;
  first->setGeometry(x, y, kActionButtonWidth, kActionButtonHeight);
  second->setGeometry(x + 120, y, kActionButtonWidth, kActionButtonHeight);
}

void DrawFrameRect(QPainter& painter, const QRect& r, const QColor& color, bool square) {
  if (r.width() <= 0 || r.height() <= 0) return;
  // The right and bottom values are the last pixels inside the rectangle, so the frame never
  // spills over its edge: left 0 and width 446 give 445.
  const int l = r.left(), t = r.top(), right = r.left() + r.width() - 1, bottom = r.top() + r.height() - 1;
  if (square) {
    painter.fillRect(QRect(l, t, r.width(), 1), color);
    painter.fillRect(QRect(l, bottom, r.width(), 1), color);
    painter.fillRect(QRect(l, t, 1, r.height()), color);
    painter.fillRect(QRect(right, t, 1, r.height()), color);
  } else {
    // At a width of 2 or less the top and bottom sides consist of corner pixels alone, so nothing
    // is left to draw. The height test below does the same for the vertical sides.
    if (r.width() > 2) {
      painter.fillRect(QRect(l + 1, t, r.width() - 2, 1), color);
      painter.fillRect(QRect(l + 1, bottom, r.width() - 2, 1), color);
    }
    if (r.height() > 2) {
      painter.fillRect(QRect(l, t + 1, 1, r.height() - 2), color);
      painter.fillRect(QRect(right, t + 1, 1, r.height() - 2), color);
    }
  }
}

void DrawLine(QPainter& painter, int x1, int y1, int x2, int y2, const QColor& color) {
  // The caller's pen and render hints must survive this call, so each way out has to pass through
  // restore().
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  // A pen of width 0 is cosmetic in Qt and stays one pixel wide under any scaling.
  painter.setPen(QPen(color, 0));
  // The end point itself is not drawn, as with a device-context line.
  if (x1 == x2 && y1 == y2) {
    painter.restore();
    return;
  }
  if (y1 == y2) {
    // QPainter includes both end points, so the end moves one pixel back towards the start. From
    // 20 to 426 the last pixel drawn is 425; from 426 to 20 it is 21.
    painter.drawLine(QPoint(x1, y1), QPoint(x2 > x1 ? x2 - 1 : x2 + 1, y2));
  } else if (x1 == x2) {
    painter.drawLine(QPoint(x1, y1), QPoint(x2, y2 > y1 ? y2 - 1 : y2 + 1));
  } else {
    painter.drawLine(QPoint(x1, y1), QPoint(x2, y2));
  }
  painter.restore();
}

void DrawSeparator(QPainter& painter, int left, int y, int width) {
  DrawLine(painter, left, y, width - left, y, QColor(193, 193, 198));
  DrawLine(painter, left, y + 1, width - left, y + 1, QColor(234, 234, 238));
  DrawLine(painter, left, y + 2, width - left, y + 2, QColor(234, 234, 238));
}

SkinDialog::SkinDialog(QWidget* parent, int height, uint32_t titleId, const QString& titleText)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), titleText_(titleText), titleId_(titleId) {
  // The size is fixed, so the user cannot resize the dialog. SetDialogHeight is the way to change
  // it later.
  setFixedSize(HeaderWidth(), height);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kDialogBackground);
  setPalette(pal);
  setAutoFillBackground(true);
  setFont(MakeKoreanFont(9, 400));
  // The header draws the title; the window title carries it too, for window lists and lookups.
  setWindowTitle(titleText.isEmpty() ? QString::fromStdString(GetMessageText(titleId)) : titleText);
  closeButton_ = new SkinButton(this);
  // This connects the click to OnCancel. The call happens at click time, so an override in a
  // derived dialog takes effect although the connection is made in the base constructor.
  RegisterControl(closeButton_, kCloseButtonId);
  SetupCloseButton(closeButton_);
}

void SkinDialog::SetTitle(const QString& text, uint32_t id) {
  titleText_ = text;
  titleId_ = id;
  setWindowTitle(text.isEmpty() ? QString::fromStdString(GetMessageText(id)) : text);
  // The header is painted from titleText_ and titleId_, so the new title shows only after a
  // repaint.
  update();
}

void SkinDialog::SetDialogHeight(int height) { setFixedSize(HeaderWidth(), height); }

// Uses the current size, so set the final height first. Without a valid area the dialog stays
// where it is.
void SkinDialog::CentreWindow() {
  QRect area;
  if (QWidget* owner = parentWidget()) {
    area = QRect(owner->window()->mapToGlobal(QPoint(0, 0)), owner->window()->size());
  } else if (const QScreen* screen = this->screen()) {
    area = screen->availableGeometry();
  }
  // QRect::center() rounds down for even sizes, which the added pixel makes up for. Over an owner
  // 1000 wide at x = 0 the centre is 499, and 499 - 223 + 1 = 277 leaves 277 pixels on both sides
  // of a 446-wide dialog.
  if (area.isValid()) move(area.center() - QPoint(width() / 2, height() / 2) + QPoint(1, 1));
}

// The dialog owns the button as its Qt parent. The button gets a size but no position, and for ids
// other than 2 and 1006 its click is not connected here.
SkinButton* SkinDialog::AddActionButton(int id, uint32_t captionId) {
  auto* button = new SkinButton(this);
  SetupActionButton(button, captionId);
  RegisterControl(button, id);
  return button;
}

// Call this once per button: a second call with id 2 or 1006 adds another connection, and one
// click would then run OnCancel twice. Controls that are not a SkinButton only receive the id.
void SkinDialog::RegisterControl(QWidget* control, int id) {
  SetControlId(control, id);
  if (id == kCloseButtonId || id == kCancelButtonId) {
    if (auto* button = qobject_cast<SkinButton*>(control)) {
      connect(button, &QAbstractButton::clicked, this, [this] { OnCancel(); });
    }
  }
}

QWidget* SkinDialog::Control(int id) { return FindControl(this, id); }

void SkinDialog::PaintContents(QPainter&) {}

void SkinDialog::OnCancel() { reject(); }

void SkinDialog::OnEnter() {}

// The order matters: the header picture would cover the frame's top edge if it came later, and the
// contents may paint over both.
void SkinDialog::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  DrawDialogHeader(painter, titleText_, titleId_);
  DrawFrameRect(painter, rect(), kDialogFrameColor, true);
  PaintContents(painter);
}

void SkinDialog::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && e->position().y() < kDragBandHeight) {
    // Let the window system move the window where it can; otherwise follow the mouse.
    if (windowHandle() && windowHandle()->startSystemMove()) return;
    dragging_ = true;
    // Remembers where the window was grabbed, relative to its position. Grabbed at (350, 220) with
    // the window at (300, 200), the offset is (50, 20), so moving the mouse to (400, 260) puts the
    // window at (350, 240).
    dragOffset_ = e->globalPosition().toPoint() - pos();
    return;
  }
  QDialog::mousePressEvent(e);
}

void SkinDialog::mouseMoveEvent(QMouseEvent* e) {
  if (dragging_ && (e->buttons() & Qt::LeftButton)) {
    move(e->globalPosition().toPoint() - dragOffset_);
    return;
  }
  QDialog::mouseMoveEvent(e);
}

void SkinDialog::mouseReleaseEvent(QMouseEvent* e) {
  if (dragging_ && e->button() == Qt::LeftButton) {
    dragging_ = false;
    return;
  }
  QDialog::mouseReleaseEvent(e);
}

// QDialog would handle these keys itself, with Enter clicking a default button and Escape calling
// reject(). Catching them here sends both through the virtual handlers, and other keys go straight
// to QWidget, past QDialog's handling.
void SkinDialog::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Escape:
      OnCancel();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      OnEnter();
      return;
    default:
      QWidget::keyPressEvent(e);
  }
}

}  // namespace kelvara
