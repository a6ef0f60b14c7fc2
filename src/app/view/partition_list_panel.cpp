/*
 * Fills the admin list and reports what the user does in it. Rows arrive as WM_APP_VIEW_ITEM
 * events: an add carries a VolumeSelection pointer, which becomes a row and gets its row index
 * written back, and a select highlights the row at a given index. User actions go the other way,
 * from the list's signals through the callbacks. The changes made here run under a QSignalBlocker,
 * so they do not come back through the selected callback. Rows hold the pointer and not a copy, so
 * a selection must live until its row is cleared.
 */
#include "app/view/partition_list_panel.h"

#include <QContextMenuEvent>
#include <cstring>

#include "app/frame/window_messages.h"
#include "app/resources.h"
#include "platform/drive_layout.h"
#include "platform/message_catalogue.h"

namespace kelvara {

namespace {
QString Text(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }
constexpr uint32_t kMsgPrimary = 24;
constexpr uint32_t kMsgLogical = 25;
constexpr uint32_t kMsgDynamic = 27;
const QColor kSecureFirstColumn(255, 202, 174);
const QColor kLogicalKindColumn(213, 227, 166);
constexpr int kKindColumn = 5;

// strnlen stops at the array size, so a text that fills its array without a terminating zero is
// still read within bounds.
QString Field(const char* text, size_t size) { return QString::fromUtf8(text, static_cast<int>(strnlen(text, size))); }

// Dynamic is tested before logical, so a logical record on a dynamic MBR disk reads as dynamic. A
// GPT record is never called logical, and any other partition style leaves the column empty.
QString KindText(const VolumeSelection& s) {
  switch (s.disk.partitionStyle) {
    case kStyleGpt: return Text(s.disk.dynamic ? kMsgDynamic : kMsgPrimary);
    case kStyleMbr:
      if (s.disk.dynamic) return Text(kMsgDynamic);
      return Text(s.record.logical ? kMsgLogical : kMsgPrimary);
    default: return {};
  }
}
}  // namespace

PartitionListPanel::PartitionListPanel(QWidget* view, ListItemCallbacks callbacks)
    : QWidget(view), callbacks_(std::move(callbacks)) {
  list_ = new ViewList(this,
                       {{Text(13), Qt::AlignLeft, 150}, {Text(14), Qt::AlignLeft, 80}, {Text(15), Qt::AlignRight, 100},
                        {Text(16), Qt::AlignRight, 100}, {Text(17), Qt::AlignRight, 100}, {Text(18), Qt::AlignLeft, 70},
                        {Text(19), Qt::AlignLeft, 170}, {"B/S", Qt::AlignRight, 60}},
                       20);
  list_->setObjectName("partitionList");
  list_->setProperty("controlId", kListControlId);
  // An invalid colour means no opinion and leaves the cell to the list's own column colours.
  // Whole-disk items leave first, before the record's fields are looked at.
  list_->SetBackgroundRule([](const VolumeSelection& s, int column) -> QColor {
    if (s.IsWholeDisk()) return {};
    if (column == 0 && s.record.secureVolume) return kSecureFirstColumn;
    if (column == kKindColumn && s.record.logical) return kLogicalKindColumn;
    return {};
  });
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    // The signal also comes when the selection becomes empty. CurrentIndex is then -1 and the
    // callback is skipped, so it never gets a null selection from here.
    if (callbacks_.selected && list_->CurrentIndex() >= 0) callbacks_.selected(list_->SelectionAt(list_->CurrentIndex()));
  });
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // The position is in viewport coordinates, as itemAt and mapToGlobal both need. A click below
    // the last row finds no item and opens nothing.
    QTreeWidgetItem* item = list_->itemAt(at);
    if (item && callbacks_.contextMenu) callbacks_.contextMenu(list_->SelectionOf(item), list_->viewport()->mapToGlobal(at));
  });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (callbacks_.doubleClicked) callbacks_.doubleClicked(list_->SelectionOf(item));
  });
}

void PartitionListPanel::Clear() {
  QSignalBlocker block(list_);
  list_->clear();
}

QStringList PartitionListPanel::ColumnTexts(const VolumeSelection& s) {
  const QString status = s.statusText ? QString::fromStdString(s.statusText) : QString();
  if (s.IsWholeDisk()) {
    const QString caption = s.titleText ? QString::fromStdString(s.titleText) : QString();
    // The entries must keep the order of the constructor's headers. A whole disk fills only the
    // first column and the status, at index 6.
    return {QString("  --- %1 ---").arg(caption), {}, {}, {}, {}, {}, status, {}};
  }
  QString title = s.titleText ? QString::fromStdString(s.titleText) : QString();
  if (title.isEmpty()) title = "(*:)";
  return {title,
          Field(s.fileSystemName, sizeof s.fileSystemName),
          Field(s.sizeText, sizeof s.sizeText),
          Field(s.freeText, sizeof s.freeText),
          QString("%1 %").arg(s.freePercent),
          KindText(s),
          status,
          QString::number(s.disk.bytesPerSector)};
}

bool PartitionListPanel::event(QEvent* event) {
  if (event->type() == EventTypeFor(WM_APP_VIEW_ITEM)) {
    auto* message = static_cast<WindowMessageEvent*>(event);
    if (message->WParam() == kViewItemAdd) {
      auto* selection = reinterpret_cast<VolumeSelection*>(message->LParam());
      QIcon icon;
      // Records keep a null icon, which AddItem does not set, so icons mark the whole-disk rows.
      if (selection->IsWholeDisk())
        icon = (selection->disk.noTable || selection->disk.offline) ? LoadIconResource(168) : LoadIconResource(148);
      selection->listPanel = this;
      // Read before AddItem, the count is the index the new row will get: with 5 rows present it
      // is 5. kViewItemSelect addresses rows by this number.
      selection->listIndex = static_cast<uint32_t>(list_->Count());
      QSignalBlocker block(list_);
      list_->AddItem(selection, ColumnTexts(*selection), icon);
    } else if (message->WParam() == kViewItemSelect) {
      QSignalBlocker block(list_);
      list_->SelectIndex(static_cast<int>(message->LParam()));
      list_->viewport()->update();
    }
    return true;
  }
  return QWidget::event(event);
}

void PartitionListPanel::resizeEvent(QResizeEvent*) { list_->setGeometry(rect()); }

}  // namespace kelvara
