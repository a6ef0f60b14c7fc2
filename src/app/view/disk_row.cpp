/*
 * Draws the header of one disk and places the cells of its records to the right of it. The
 * constructor makes one PartitionCell per CellModel in model order, so both lists can be matched
 * by index. Each resize runs LayoutCells, which has the model compute the widths and then sets the
 * cells side by side. A press on the header is passed to the handler with a null cell.
 */
#include "app/view/disk_row.h"

#include <QMouseEvent>
#include <QPainter>

#include "app/resources.h"
#include "app/skin_picture.h"
#include "app/text_drawing.h"
#include "app/view/partition_cell.h"

namespace kelvara {

namespace {
constexpr int kHeaderWidth = 100;
constexpr int kCellTop = 5;
const QColor kRowFrame(180, 180, 180);
const QColor kRemoteCaption(20, 20, 20);

void DrawTextAt(QPainter& painter, int x, int y, const QString& text, int weight) {
  painter.setFont(MakeKoreanFont(9, weight));
  painter.drawText(QRect(x, y, 4096, 64), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}
}  // namespace

int DiskRowHeight() {
  const int h = Skins().Get("JPGPANEUP", 145).Height();
  // Without a usable picture height, rows fall back to 70 pixels, so layout and scrolling never
  // work with a zero row height.
  return h > 0 ? h : 70;
}

uint32_t PaneBackgroundId(bool remote, bool selected) {
  if (remote) return selected ? 224 : 225;
  return selected ? 146 : 145;
}

DiskRow::DiskRow(QWidget* map, RowModel* model, MapItemHandler* handler)
    : QWidget(map), model_(model), handler_(handler) {
  resize(map->width(), 10);
  for (auto& cell : model_->cells) cells_.push_back(new PartitionCell(this, model_, cell.get(), handler_));
}

void DiskRow::SetSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void DiskRow::LayoutCells() {
  // The qualification is needed: the member of the same name hides the free function that fills in
  // the model widths.
  kelvara::LayoutCells(model_, width());
  int x = kHeaderWidth;
  const int cellHeight = std::max(0, height() - 10);
  for (PartitionCell* cell : cells_) {
    const int w = cell->Model()->width;
    // The cell is 2 pixels narrower than its share while x advances by the full share: a share of
    // 120 at x 100 covers 100 to 217, and the next cell starts at 220.
    cell->setGeometry(x, kCellTop, std::max(0, w - 2), cellHeight);
    x += w;
  }
}

void DiskRow::resizeEvent(QResizeEvent*) { LayoutCells(); }

void DiskRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Skins().Get("JPGPANEUP", PaneBackgroundId(model_->remote, selected_)).Draw(painter, 0, 0, width(), height());
  painter.setPen(kRowFrame);
  painter.drawRect(0, 0, width() - 1, height() - 1);

  const DiskHeader& disk = model_->disk.header;
  if (model_->remote) {
    painter.drawPixmap(6, 7, LoadIconPixmap(221, 16));
  } else if (disk.noTable || disk.offline) {
    painter.drawPixmap(8, 5, LoadIconPixmap(168, 20));
  } else {
    painter.drawPixmap(10, 7, LoadIconPixmap(148, 16));
  }
  painter.setPen(model_->remote ? kRemoteCaption : QColor(Qt::black));
  DrawTextAt(painter, model_->remote ? 26 : 35, 10, QString::fromStdString(model_->caption), 700);
  painter.setPen(Qt::black);
  if (model_->remote) {
    painter.setFont(MakeKoreanFont(9, 400));
    painter.drawText(QRect(0, 33, kHeaderWidth, 18), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                     QString::fromStdString("[" + model_->serverAddress + "]"));
  } else {
    DrawTextAt(painter, 16, 33, QString::fromStdString(model_->kindText), 400);
  }
  DrawTextAt(painter, 16, 51, QString::fromStdString(model_->sizeText), 400);
}

void DiskRow::mousePressEvent(QMouseEvent* event) {
  // The gaps around the cells belong to the row, so presses there arrive here and must not select
  // the disk.
  if (event->position().x() >= kHeaderWidth) return;
  if (handler_) handler_->OnMapItemPressed(model_, nullptr, event->button(), event->globalPosition().toPoint());
}

}  // namespace kelvara
