// ViewList: the report-style list control of the partition list and of the secure-volume list:
// full-row selection, no system highlight, and the background of every cell chosen by the
// owning panel (the selected row RGB 149, 198, 245, else white and RGB 247, 247, 247 by column,
// with the panels' own exceptions). Each item carries the VolumeSelection it shows.
// WM_APP_VIEW_ITEM is what the view sends a list panel: add an item, or select one.
#pragma once
#include <QTreeWidget>
#include <functional>

#include "disk/disk_record.h"
#include "platform/frame_sink.h"

namespace kelvara {

inline constexpr uint32_t WM_APP_VIEW_ITEM = WM_APP + 1002;  // 0x83EA, to a list panel
inline constexpr uint64_t kViewItemAdd = 0xFFE417;           // lParam: a VolumeSelection*
inline constexpr uint64_t kViewItemSelect = 0xFFE418;        // lParam: the item index

inline const QColor kListSelected(149, 198, 245);
inline const QColor kListOddColumn(247, 247, 247);

class ViewList : public QTreeWidget {
 public:
  struct Column {
    QString header;
    Qt::Alignment alignment;
    int width;
  };
  // The colour of a cell (item index, column, selected); an invalid colour: the default rule.
  using BackgroundRule = std::function<QColor(const VolumeSelection&, int column)>;
  using TextColourRule = std::function<QColor(const VolumeSelection&, int column)>;

  ViewList(QWidget* parent, const std::vector<Column>& columns, int iconSize);
  void SetBackgroundRule(BackgroundRule rule) { background_ = std::move(rule); }
  void SetTextColourRule(TextColourRule rule) { textColour_ = std::move(rule); }

  // Adds an item showing the selection with these column texts.
  QTreeWidgetItem* AddItem(const VolumeSelection* selection, const QStringList& texts, const QIcon& icon);
  const VolumeSelection* SelectionAt(int index) const;
  const VolumeSelection* SelectionOf(const QTreeWidgetItem* item) const;
  int CurrentIndex() const;
  void SelectIndex(int index);
  int Count() const { return topLevelItemCount(); }
  QColor BackgroundOf(int index, int column) const;
  Qt::Alignment ColumnAlignment(int column) const { return columns_[column].alignment; }

 private:
  class Delegate;
  std::vector<Column> columns_;
  BackgroundRule background_;
  TextColourRule textColour_;
};

}  // namespace kelvara
