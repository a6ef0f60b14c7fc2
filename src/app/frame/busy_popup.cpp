/*
 * Shows a modal window with a moving mark while a worker runs, and lets other threads steer it.
 * ShowBusyPopup puts the popup on the stack, records its address in the application and blocks in
 * its event loop; a later call with show = false takes that address and posts the close message.
 * Messages sent before the address is recorded reach nothing, so workers first wait for it.
 */
#include "app/frame/busy_popup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <chrono>
#include <thread>

#include "app/dialog_look.h"
#include "app/frame/application.h"
#include "app/frame/window_messages.h"
#include "app/gdi_compat.h"
#include "app/skin_picture.h"
#include "app/text_drawing.h"
#include "platform/message_catalogue.h"

namespace kelvara {

namespace {
constexpr uint32_t kMsgUpdating = 206;    // "프로그램 업데이트 중입니다."
constexpr uint32_t kMsgFormatting = 358;  // "포맷 중입니다."

int PopupWidth() {
  // The width follows the header picture, or is 446 without it; the track and the text area derive
  // from the same value.
  const SkinPicture& header = Skins().Get("JPG", 170);
  return header.IsEmpty() ? 446 : header.Width();
}
}  // namespace

BusyPopup::BusyPopup(QWidget* owner, uint32_t textId, uint32_t titleId)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint), textId_(textId), titleId_(titleId) {
  band_.LoadFromResource("JPG", 198);
  track_.LoadFromResource("JPG", 200);
  mark_.LoadFromResource("JPG", 199);
  setModal(true);
  setFixedSize(PopupWidth(), kBusyPopupHeight);
  setWindowTitle(QString::fromStdString(GetMessageText(titleId)));
  connect(&timer_, &QTimer::timeout, this, &BusyPopup::Step);
  timer_.start(kBusyTimerPeriodMs);
  // Centred on the screen of its owner (or the primary one).
  QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
  if (screen) move(screen->geometry().center() - rect().center());
}

QRect BusyPopup::TrackRect() {
  // The picture is measured on the first call and the size kept, as Step and paintEvent ask for it
  // at each tick.
  static const QSize size = [] {
    SkinPicture track;
    return track.LoadFromResource("JPG", 200) ? QSize(track.Width(), track.Height()) : QSize(322, 14);
  }();
  return QRect((PopupWidth() - size.width()) / 2, 160, size.width(), size.height());
}

QRect BusyPopup::TextRect() { return QRect(30, 78, PopupWidth() - 60, 64); }

void BusyPopup::Step() {
  int markWidth = mark_.IsEmpty() ? kBusyMarkStep : mark_.Width();
  markOffset_ += kBusyMarkStep;
  // The mark starts over once it would stick out. With a track of 322 and a mark of 14, offset 308
  // still fits and 322 becomes 0.
  if (markOffset_ + markWidth > TrackRect().width()) markOffset_ = 0;
  update(TrackRect());
}

void BusyPopup::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kDialogBackground);
  band_.Draw(painter, 0, 0, band_.Width(), band_.Height());
  DrawLabel(painter, QRect(44, 14, width() - 60, 24), QString::fromStdString(GetMessageText(titleId_)), 11,
            QColor(255, 255, 255), 700, kAlignLeft);

  // The text, centred in its area; a text with a line break is laid out on two lines.
  QString text = QString::fromStdString(GetMessageText(textId_));
  QRect area = TextRect();
  QStringList lines = text.split('\n');
  int lineHeight = 20;
  // Two lines take 40 of the 64 pixels, so the first starts 12 below the top of the area; a single
  // line starts 22 below.
  int y = area.top() + (area.height() - lineHeight * static_cast<int>(lines.size())) / 2;
  for (const QString& line : lines) {
    DrawLabel(painter, QRect(area.left(), y, area.width(), lineHeight), line, 10, kLabelColor, 700, kAlignCenter);
    y += lineHeight;
  }

  QRect track = TrackRect();
  track_.Draw(painter, track.left(), track.top(), track.width(), track.height());
  mark_.Draw(painter, track.left() + markOffset_, track.top(), mark_.Width(), mark_.Height());
  DrawFrameRect(painter, rect(), kDialogFrameColor, true);
}

void BusyPopup::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape do nothing: only the worker ends the popup.
  event->accept();
}

bool BusyPopup::event(QEvent* event) {
  if (event->type() == EventTypeFor(WM_APP_POPUP_CONTROL)) {
    auto* message = static_cast<WindowMessageEvent*>(event);
    switch (message->WParam()) {
      case kPopupClose:
        // The timer stops before accept(), because a close is refused below while it runs.
        timer_.stop();
        accept();
        break;
      case kPopupUpdating:
        textId_ = kMsgUpdating;
        update(TextRect());
        break;
      case kPopupFormatting:
        textId_ = kMsgFormatting;
        update(TextRect());
        break;
      case kPopupSetText:
        textId_ = static_cast<uint32_t>(message->LParam());
        update(TextRect());
        break;
      default:
        break;
    }
    return true;
  }
  if (event->type() == QEvent::Close && isVisible() && timer_.isActive()) {
    // The close box does not exist; a close from outside (window manager) is refused.
    event->ignore();
    return true;
  }
  return QDialog::event(event);
}

void ShowBusyPopup(bool show, uint32_t textId, QWidget* owner, uint32_t titleId) {
  Application* app = Application::Instance();
  if (!app) return;
  if (show) {
    // A second popup is not stacked on the first; the call returns at once.
    if (app->busyPopup.load()) return;
    QWidget* parent = owner ? owner : QApplication::activeWindow();
    BusyPopup popup(parent, textId, titleId);
    // The address is recorded before exec() so that waiting workers see it. A close posted in
    // between stays queued until the popup's loop runs.
    app->busyPopup.store(&popup);
    popup.exec();
    BusyPopup* expected = &popup;
    // The closing call has usually cleared the pointer already, and another popup may be recorded
    // by now, so it is reset just when it still holds this popup's address.
    app->busyPopup.compare_exchange_strong(expected, nullptr);
    return;
  }
  // The exchange hands the pointer to one caller, so two closing calls post one message.
  BusyPopup* popup = app->busyPopup.exchange(nullptr);
  if (popup) QCoreApplication::postEvent(popup, new WindowMessageEvent(WM_APP_POPUP_CONTROL, kPopupClose, kPopupClose));
}

bool WaitForBusyPopupShown(unsigned pollMs, unsigned maxPolls) {
  Application* app = Application::Instance();
  if (!app) return false;
  for (unsigned i = 0; i < maxPolls; ++i) {
    if (app->busyPopup.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  // One more look after the last sleep. The defaults give up after 1800 times 100 ms, which is
  // three minutes.
  return app->busyPopup.load() != nullptr;
}

}  // namespace kelvara
