// DiskRow: one disk of the map. The first 100 pixels are the disk header (icon, caption, style
// and bus or the server's address, size); the cells of its records follow from x 100, sized by
// the model's width rules. The row owns its cell windows; the RowModel belongs to the view.
#pragma once
#include <QPoint>
#include <QWidget>
#include <vector>

#include "app/view/disk_map_model.h"

namespace kelvara {

class PartitionCell;

// Who hears of clicks in the map: the disk view. cell null: the disk header.
class MapItemHandler {
 public:
  virtual ~MapItemHandler() = default;
  virtual void OnMapItemPressed(RowModel* row, CellModel* cell, Qt::MouseButton button, const QPoint& globalPos) = 0;
  virtual void OnMapItemDoubleClicked(RowModel* row, CellModel* cell) = 0;
};

// The row height of the whole view: the height of the pane picture "JPGPANEUP" 145.
int DiskRowHeight();

class DiskRow : public QWidget {
 public:
  DiskRow(QWidget* map, RowModel* model, MapItemHandler* handler);
  RowModel* Model() const { return model_; }
  const std::vector<PartitionCell*>& Cells() const { return cells_; }
  // The whole disk is the current item (the header is drawn selected).
  void SetSelected(bool selected);
  // Places the cells for the row's current width.
  void LayoutCells();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  RowModel* model_;
  MapItemHandler* handler_;
  std::vector<PartitionCell*> cells_;
  bool selected_ = false;
};

// The pane background by remote and selected state ("JPGPANEUP" 145, 146, 225, 224).
uint32_t PaneBackgroundId(bool remote, bool selected);

}  // namespace kelvara
