// PartitionCell: one record of a disk row in the map, drawn from its CellModel: the background of
// the row's state, the usage bar in the skin of its kind, the title and the second line, and the
// frame of its kind. Clicks, double-clicks and the context menu go to the map's item handler.
#pragma once
#include <QWidget>

#include "app/view/disk_map_model.h"

namespace kelvara {

class MapItemHandler;

class PartitionCell : public QWidget {
 public:
  PartitionCell(QWidget* row, RowModel* rowModel, CellModel* model, MapItemHandler* handler);
  CellModel* Model() const { return model_; }
  void SetSelected(bool selected);
  bool Selected() const { return selected_; }
  bool Hovered() const { return hovered_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void DrawUsageBar(QPainter& painter) const;

  RowModel* row_;
  CellModel* model_;
  MapItemHandler* handler_;
  bool selected_ = false;
  bool hovered_ = false;
};

}  // namespace kelvara
