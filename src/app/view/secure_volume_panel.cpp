/*
 * Shares one area between a list and a notice: the list covers the panel while it has rows, and
 * hiding it uncovers what paintEvent draws. Rows arrive as WM_APP_VIEW_ITEM events with a
 * VolumeSelection pointer that must outlive its row, and the user's actions leave through the
 * callbacks. Whatever changes the number of rows must call ShowListOrNotice afterwards. The panel
 * does not filter, so the sender has to add secure volumes only.
 */
#include "app/view/secure_volume_panel.h"

#include <QPainter>
#include <cstring>

#include "app/frame/window_messages.h"
#include "app/resources.h"
#include "app/text_drawing.h"
#include "platform/message_catalogue.h"
#include "securevol/ansi_text.h"

namespace kelvara {

namespace {
QString Text(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }
constexpr uint32_t kMsgNoSecureVolumes = 222;
constexpr int kDriveColumn = 3;
const QColor kDriveText(11, 102, 173);
}  // namespace

SecureVolumePanel::SecureVolumePanel(QWidget* view, ListItemCallbacks callbacks)
    : QWidget(view), callbacks_(std::move(callbacks)) {
  list_ = new ViewList(this,
                       {{Text(98), Qt::AlignLeft, 100}, {Text(334), Qt::AlignLeft, 160}, {Text(15), Qt::AlignRight, 95},
                        {Text(99), Qt::AlignRight, 70}},
                       32);
  list_->setObjectName("secureVolumeList");
  list_->setProperty("controlId", kListControlId);
  // An invalid colour keeps the delegate's black, so only the drive column differs.
  list_->SetTextColourRule([](const VolumeSelection&, int column) -> QColor {
    return column == kDriveColumn ? kDriveText : QColor();
  });
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    // An emptied selection gives index -1 and is not reported.
    if (callbacks_.selected && list_->CurrentIndex() >= 0) callbacks_.selected(list_->SelectionAt(list_->CurrentIndex()));
  });
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* item = list_->itemAt(at);
    if (item && callbacks_.contextMenu) callbacks_.contextMenu(list_->SelectionOf(item), list_->viewport()->mapToGlobal(at));
  });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (callbacks_.doubleClicked) callbacks_.doubleClicked(list_->SelectionOf(item));
  });
  // The list starts empty and has to be hidden at once, or it would cover the notice until the
  // first message.
  ShowListOrNotice();
}

void SecureVolumePanel::Clear() {
  QSignalBlocker block(list_);
  list_->clear();
  ShowListOrNotice();
}

QStringList SecureVolumePanel::ColumnTexts(const VolumeSelection& s) {
  // The alias may fill its array without a terminating zero, so its length is bounded by the
  // array. It is converted from ANSI to UTF-8 before Qt decodes it as UTF-8.
  const std::string alias = AnsiToUtf8(std::string_view(s.record.alias, strnlen(s.record.alias, sizeof s.record.alias)));
  const uint8_t letter = s.record.driveLetter;
  // Both 0 and kWholeDiskLetter stand for no letter to show and leave the column empty; 'E' gives
  // "(E:)".
  return {QString("%1 %2").arg(Text(11)).arg(s.disk.diskNumber),
          alias.empty() ? QString("(*)") : QString::fromStdString(alias),
          QString::fromUtf8(s.sizeText, static_cast<int>(strnlen(s.sizeText, sizeof s.sizeText))),
          letter && letter != kWholeDiskLetter ? QString("(%1:)").arg(QChar(letter)) : QString()};
}

void SecureVolumePanel::ShowListOrNotice() {
  list_->setVisible(list_->Count() > 0);
  update();
}

bool SecureVolumePanel::event(QEvent* event) {
  if (event->type() == EventTypeFor(WM_APP_VIEW_ITEM)) {
    auto* message = static_cast<WindowMessageEvent*>(event);
    // Blocks the list's signals for both kinds of message, so a selection set by the program is
    // not reported as a user's pick.
    QSignalBlocker block(list_);
    if (message->WParam() == kViewItemAdd) {
      auto* selection = reinterpret_cast<VolumeSelection*>(message->LParam());
      // The drive letter alone decides the state. Icon and texts are worked out once, here, so a
      // letter that changes later shows only after the row is added again.
      const bool loggedIn = selection->record.driveLetter != 0;
      selection->listIndex = static_cast<uint32_t>(list_->Count());
      list_->AddItem(selection, ColumnTexts(*selection), LoadIconResource(loggedIn ? 215 : 214));
      ShowListOrNotice();
    } else if (message->WParam() == kViewItemSelect) {
      list_->SelectIndex(static_cast<int>(message->LParam()));
      list_->viewport()->update();
    }
    return true;
  }
  return QWidget::event(event);
}

void SecureVolumePanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (list_->Count() > 0) return;
  // Icon and notice, centred as one block.
  const QString notice = Text(kMsgNoSecureVolumes);
  const QFontMetrics metrics(MakeKoreanFont(9, 400));
  const QStringList lines = notice.split('\n');
  int textWidth = 0;
  for (const QString& line : lines) textWidth = std::max(textWidth, metrics.horizontalAdvance(line));
  const int lineHeight = metrics.height() + 3;
  // Icon, a gap of 10 and the text lines. With a line height of 18 and two lines this is 78; in a
  // panel 278 high the block starts at 100 and the text at 142, which is top + 42.
  const int blockHeight = 32 + 10 + lineHeight * static_cast<int>(lines.size());
  const int top = (height() - blockHeight) / 2;
  painter.drawPixmap((width() - 32) / 2, top, LoadIconPixmap(128, 32));
  MarkupRenderer renderer;
  const int left = (width() - textWidth) / 2;
  renderer.Draw(painter, left, left, top + 42, notice);
}

// The geometry is set even while the list is hidden, so it already fits when the first row shows
// it.
void SecureVolumePanel::resizeEvent(QResizeEvent*) { list_->setGeometry(rect()); }

}  // namespace kelvara
