// SecureVolumePanel: the normal view, a list of the secure volumes only (list control 1002) with
// their place, alias, size and drive letter, and the lock icon of their state. Without any
// secure volume it shows icon 128 and message 222 in its centre instead.
#pragma once
#include <QWidget>

#include "app/view/partition_list_panel.h"
#include "app/view/view_list.h"

namespace kelvara {

class SecureVolumePanel : public QWidget {
 public:
  SecureVolumePanel(QWidget* view, ListItemCallbacks callbacks);
  ViewList* List() const { return list_; }
  void Clear();
  static QStringList ColumnTexts(const VolumeSelection& selection);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ShowListOrNotice();
  ViewList* list_;
  ListItemCallbacks callbacks_;
};

}  // namespace kelvara
