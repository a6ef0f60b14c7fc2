// DiskMapPanel: the vertically scrollable list of DiskRows at the top of the admin view. Rows sit
// at x 4, 4 pixels apart; scrolling goes by lines of row height + 10 and pages of whole lines,
// and is off when every row fits. The wheel scrolls one line per notch.
#pragma once
#include <QScrollBar>
#include <QWidget>
#include <vector>

#include "app/view/disk_row.h"

namespace kelvara {

class DiskMapPanel : public QWidget {
 public:
  explicit DiskMapPanel(QWidget* view);
  // Appends a row for the model (the caller keeps the model alive while the row lives).
  DiskRow* AddRow(RowModel* model, MapItemHandler* handler);
  void Clear();
  const std::vector<DiskRow*>& Rows() const { return rows_; }
  // Sets the scroll range for the rows and places them for the current size and position.
  void LayoutRows();

  int ScrollLine() const { return DiskRowHeight() + 10; }
  int ScrollPosition() const { return scroll_->value(); }
  QScrollBar* ScrollBar() const { return scroll_; }
  // Scroll requests: by lines (negative up), by pages, to the top or the bottom.
  void ScrollLines(int lines);
  void ScrollPages(int pages);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  int ContentHeight() const;
  void UpdateScrollRange();
  void PlaceRows();
  void OnThumbMoved(int position);

  QScrollBar* scroll_;
  std::vector<DiskRow*> rows_;
};

}  // namespace kelvara
