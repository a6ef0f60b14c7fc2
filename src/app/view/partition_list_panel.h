// PartitionListPanel: the admin view's list of every disk and record (list control 1002), eight
// columns from the catalogue. A whole-disk item shows the disk's icon and caption; a record its
// title, file system, sizes, free percentage, kind, status and sector size. The first column of a
// secure volume and the kind column of a logical record have colours of their own.
#pragma once
#include <QWidget>
#include <functional>

#include "app/view/view_list.h"

namespace kelvara {

inline constexpr int kListControlId = 1002;

// What the panels tell the view about their items.
struct ListItemCallbacks {
  std::function<void(const VolumeSelection*)> selected;       // the user picked an item
  std::function<void(const VolumeSelection*, const QPoint&)> contextMenu;  // global position
  std::function<void(const VolumeSelection*)> doubleClicked;
};

class PartitionListPanel : public QWidget {
 public:
  PartitionListPanel(QWidget* view, ListItemCallbacks callbacks);
  ViewList* List() const { return list_; }
  void Clear();
  // The texts of the eight columns for a selection (whole disk or record).
  static QStringList ColumnTexts(const VolumeSelection& selection);

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  ViewList* list_;
  ListItemCallbacks callbacks_;
};

}  // namespace kelvara
