/*
 * A flat list with single selection whose rows each carry a pointer to a VolumeSelection and whose
 * cells are painted by its own delegate. While painting, the delegate fetches the row's selection
 * and asks the colour rules set by the owner, so colours follow the selection's present data,
 * whereas texts and icon stay as AddItem got them. The list neither copies nor frees the
 * selections, so they must outlive their rows.
 */
#include "app/view/view_list.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include "app/text_drawing.h"

namespace kelvara {

namespace {
constexpr int kSelectionRole = Qt::UserRole + 1;
}

// Paints each cell: its background by the list's rules, the icon, the text; never the system
// highlight or focus frame.
class ViewList::Delegate : public QStyledItemDelegate {
 public:
  explicit Delegate(ViewList* list) : QStyledItemDelegate(list), list_(list) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The tree has top-level items only, so the model row is also the index that SelectionAt and
    // BackgroundOf expect.
    const int row = index.row();
    const int column = index.column();
    painter->save();
    painter->fillRect(option.rect, list_->BackgroundOf(row, column));
    QRect box = option.rect.adjusted(4, 0, -4, 0);
    const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    if (!icon.isNull()) {
      const QSize size = list_->iconSize();
      // Centres the icon vertically: a 32-pixel icon in a row of 40 starts 4 pixels down.
      // QRect::right() is the icon's last pixel, so the + 5 below leaves 4 free pixels before the
      // text.
      QRect iconBox(box.left(), box.top() + (box.height() - size.height()) / 2, size.width(), size.height());
      icon.paint(painter, iconBox);
      box.setLeft(iconBox.right() + 5);
    }
    QColor colour(Qt::black);
    if (const VolumeSelection* s = list_->SelectionAt(row); s && list_->textColour_) {
      QColor chosen = list_->textColour_(*s, column);
      if (chosen.isValid()) colour = chosen;
    }
    painter->setPen(colour);
    // Set before the text is shortened, because elidedText measures with the painter's current
    // font.
    painter->setFont(MakeKoreanFont(9, 400));
    painter->drawText(box, static_cast<int>(list_->ColumnAlignment(column) | Qt::AlignVCenter | Qt::TextSingleLine),
                      painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, box.width()));
    painter->restore();
  }

 private:
  ViewList* list_;
};

ViewList::ViewList(QWidget* parent, const std::vector<Column>& columns, int iconSize)
    : QTreeWidget(parent), columns_(columns) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setAllColumnsShowFocus(true);
  setIconSize(QSize(iconSize, iconSize));
  setItemDelegate(new Delegate(this));
  setFont(MakeKoreanFont(9, 400));
  setColumnCount(static_cast<int>(columns_.size()));
  QStringList headers;
  for (const Column& c : columns_) headers << c.header;
  setHeaderLabels(headers);
  header()->setStretchLastSection(false);
  header()->setFont(MakeKoreanFont(9, 400));
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
    setColumnWidth(i, columns_[i].width);
    headerItem()->setTextAlignment(i, columns_[i].alignment | Qt::AlignVCenter);
  }
}

QTreeWidgetItem* ViewList::AddItem(const VolumeSelection* selection, const QStringList& texts, const QIcon& icon) {
  auto* item = new QTreeWidgetItem(this, texts);
  // The address is kept as an integer in column 0 only; SelectionOf must read the same column and
  // role and cast it back.
  item->setData(0, kSelectionRole, QVariant::fromValue(reinterpret_cast<quintptr>(selection)));
  if (!icon.isNull()) item->setIcon(0, icon);
  return item;
}

const VolumeSelection* ViewList::SelectionOf(const QTreeWidgetItem* item) const {
  // topLevelItem returns null for an index out of range, so with this test SelectionAt answers
  // null for such an index, -1 included.
  if (!item) return nullptr;
  return reinterpret_cast<const VolumeSelection*>(item->data(0, kSelectionRole).value<quintptr>());
}

const VolumeSelection* ViewList::SelectionAt(int index) const { return SelectionOf(topLevelItem(index)); }

int ViewList::CurrentIndex() const {
  const QList<QTreeWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? -1 : indexOfTopLevelItem(selected.front());
}

void ViewList::SelectIndex(int index) {
  QTreeWidgetItem* item = topLevelItem(index);
  // The old selection goes first, so an index without a row, such as -1, simply deselects.
  // Clearing and selecting can each emit itemSelectionChanged, so callers that want no report
  // block the signals.
  clearSelection();
  if (!item) return;
  item->setSelected(true);
  // NoUpdate moves the keyboard position to the item without touching the selection just made.
  setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
  scrollToItem(item);
}

QColor ViewList::BackgroundOf(int index, int column) const {
  QTreeWidgetItem* item = topLevelItem(index);
  // Selected comes before the owner's rule, and the rule before the alternating column colours, so
  // a selected row has one colour throughout.
  if (item && item->isSelected()) return kListSelected;
  if (const VolumeSelection* s = SelectionAt(index); s && background_) {
    QColor chosen = background_(*s, column);
    if (chosen.isValid()) return chosen;
  }
  return column % 2 == 0 ? QColor(Qt::white) : kListOddColumn;
}

}  // namespace kelvara
