/*
 * Turns mouse drags into relative movements for the target. The bar does not move itself: it sends
 * each difference, and the target has to lay out the panes. A left press starts a drag; a release
 * or a double-click ends it.
 */
#include "app/view/splitter_bar.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>

#include "app/frame/window_messages.h"
#include "app/skin_picture.h"

namespace kelvara {

SplitterBar::SplitterBar(QWidget* parent, QObject* target) : QWidget(parent), target_(target) {
  setCursor(Qt::SizeVerCursor);
}

int SplitterBar::BarHeight() {
  const int h = Skins().Get("JPGSPLITBAR", 136).Height();
  return h > 0 ? h : 8;
}

void SplitterBar::Send(uint64_t wParam, int64_t lParam) {
  // sendEvent delivers before it returns, so the event can live on the stack. An upward movement
  // is negative and travels as its unsigned bit pattern, so the receiver must cast it back to
  // signed.
  WindowMessageEvent event(WM_APP_SPLITTER, wParam, static_cast<uint64_t>(lParam));
  QCoreApplication::sendEvent(target_, &event);
}

void SplitterBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Skins().Get("JPGSPLITBAR", 136).Draw(painter, 0, 0, width(), height());
  const SkinPicture& grip = Skins().Get("JPGSPLITBAR", 135);
  grip.Draw(painter, (width() - grip.Width()) / 2, (height() - grip.Height()) / 2, grip.Width(), grip.Height());
}

void SplitterBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  dragging_ = true;
  dragY_ = static_cast<int>(event->globalPosition().y());
}

void SplitterBar::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  // Global coordinates stay valid while the bar itself moves under the pointer. Going from 500 to
  // 507 and then 504 sends 7 and -3.
  const int y = static_cast<int>(event->globalPosition().y());
  if (y == dragY_) return;
  const int moved = y - dragY_;
  dragY_ = y;
  Send(kSplitterMove, moved);
}

void SplitterBar::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

void SplitterBar::mouseDoubleClickEvent(QMouseEvent*) {
  dragging_ = false;
  Send(kSplitterAuto, static_cast<int64_t>(kSplitterAutoTag));
}

}  // namespace kelvara
