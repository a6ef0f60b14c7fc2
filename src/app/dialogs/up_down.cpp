// The up-down control beside a number edit.
#include "app/dialogs/up_down.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <algorithm>

namespace kelvara {

// A sign, a blank or a letter ends the reading: "1,2x3" gives 12 and "-5" gives 0.
int64_t LeadingNumber(const QString& text) {
  int64_t value = 0;
  // A copy of its own: remove() on a temporary would leave the loop reading a freed string.
  QString digits(text);
  digits.remove(QLatin1Char(','));
  for (QChar c : digits) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
    // The cap keeps the next round from overflowing: INT64_MAX / 20 times ten plus a digit is
    // still below INT64_MAX. Longer numbers end at the cap.
    value = std::min<int64_t>(value * 10 + (c.unicode() - '0'), INT64_MAX / 20);
  }
  return value;
}

QString WithThousandsSeparators(int64_t value) {
  QString digits = QString::number(value);
  // Commas go in from the right, so the positions still to come stay valid: "1234567" becomes
  // "1234,567" at 4, then "1,234,567" at 1.
  for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
  return digits;
}

UpDown::UpDown(QWidget* parent, QLineEdit* buddy, int64_t minimum, int64_t maximum)
    : QWidget(parent), buddy_(buddy), minimum_(minimum), maximum_(maximum) {
  up_ = new QToolButton(this);
  up_->setArrowType(Qt::UpArrow);
  up_->setAutoRepeat(true);
  down_ = new QToolButton(this);
  down_->setArrowType(Qt::DownArrow);
  down_->setAutoRepeat(true);
  connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
  connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
  buddy_->installEventFilter(this);
  Attach();
}

void UpDown::SetRange(int64_t minimum, int64_t maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
}

void UpDown::Attach() {
  const QRect edit = buddy_->geometry();
  // The geometry is in the coordinates of the edit's parent, so this control needs the same
  // parent.
  setGeometry(edit.right() + 1, edit.top(), 17, edit.height());
  const int half = edit.height() / 2;
  up_->setGeometry(0, 0, 17, half);
  // The lower button takes the odd pixel: a height of 23 gives 11 and 12.
  down_->setGeometry(0, half, 17, edit.height() - half);
}

void UpDown::Step(int direction) {
  if (!isEnabled()) return;
  // The minimum must not exceed the maximum, as std::clamp requires. With a range of 1 to 500,
  // "900" stepped down gives 500.
  const int64_t value = std::clamp<int64_t>(LeadingNumber(buddy_->text()) + direction, minimum_, maximum_);
  buddy_->setText(WithThousandsSeparators(value));
}

bool UpDown::eventFilter(QObject* watched, QEvent* event) {
  if (watched == buddy_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      Step(key == Qt::Key_Up ? 1 : -1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void UpDown::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    up_->setEnabled(isEnabled());
    down_->setEnabled(isEnabled());
  }
  QWidget::changeEvent(event);
}

}  // namespace kelvara
