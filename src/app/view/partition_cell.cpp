/*
 * Paints one record of the disk map and hands mouse input on it to the item handler. SkinOf
 * chooses picture ids by kind, DrawUsageBar lays those pictures out as a bar, and paintEvent
 * stacks background, bar, texts and frame, so each later layer covers the earlier ones. The cell
 * keeps plain pointers to its row and model and reads them again on each paint, so both must
 * outlive it. The selected and hover flags are its own state, and a change to either asks for a
 * repaint.
 */
#include "app/view/partition_cell.h"

#include <QMouseEvent>
#include <QPainter>

#include "app/resources.h"
#include "app/skin_picture.h"
#include "app/text_drawing.h"
#include "app/view/disk_row.h"

namespace kelvara {

namespace {

// The bar pictures of one kind of cell: cap (both ends), used fill, free fill, end of the used
// part. A plain kind has no free fill and no end.
struct BarSkin {
  const char* type;
  uint32_t cap;
  uint32_t used;
  uint32_t free;
  uint32_t end;
};
// The ids belong to the type string beside them and mean nothing without it. kBasic breaks out to
// the last return, which also serves a value outside the enumeration, so a cell always gets a
// skin.
BarSkin SkinOf(CellKind kind) {
  switch (kind) {
    case CellKind::kLogical: return {"JPGDRIVEFREE_EXT", 156, 157, 158, 155};
    case CellKind::kSecure: return {"JPGDRIVEFREE_SEC", 190, 189, 193, 194};
    case CellKind::kUnallocated: return {"JPGDRIVEFREE_UNALO", 161, 160, 0, 0};
    case CellKind::kDynamic: return {"JPGDRIVEFREE_LDM", 178, 177, 0, 0};
    case CellKind::kBasic: break;
  }
  return {"JPGDRIVEFREE", 152, 153, 154, 151};
}

constexpr int kBarX = 6;
constexpr int kBarY = 5;
const QColor kSecureTitle(255, 87, 6);
const QColor kCellFrame(255, 191, 140);
const QColor kDynamicFrame(136, 141, 144);
const QColor kLogicalFrame(177, 202, 101);

void DrawTextAt(QPainter& painter, int x, int y, const QString& text, int weight) {
  painter.setFont(MakeKoreanFont(9, weight));
  painter.drawText(QRect(x, y, 4096, 64), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

}  // namespace

PartitionCell::PartitionCell(QWidget* row, RowModel* rowModel, CellModel* model, MapItemHandler* handler)
    : QWidget(row), row_(rowModel), model_(model), handler_(handler) {
  setAttribute(Qt::WA_Hover, true);
}

void PartitionCell::SetSelected(bool selected) {
  // Setting the same state again costs no repaint, so a caller may apply the selection to every
  // cell.
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void PartitionCell::DrawUsageBar(QPainter& painter) const {
  const BarSkin skin = SkinOf(model_->kind);
  const SkinSet& skins = Skins();
  const SkinPicture& cap = skins.Get(skin.type, skin.cap);
  const int capWidth = cap.Width();
  const int barHeight = cap.Height();
  const int barWidth = width() - 2 * kBarX;
  // A cell of 12 pixels or less, or a cap picture without height, gets no bar.
  if (barWidth <= 0 || barHeight <= 0) return;
  const int innerX = kBarX + capWidth;
  // With a width of 212 and caps of 5, barWidth is 200, innerX 11 and inner 190. A bar narrower
  // than its two caps has an inner width of 0, not a negative one.
  const int inner = std::max(0, barWidth - 2 * capWidth);
  cap.Draw(painter, kBarX, kBarY, capWidth, barHeight);
  if (!skin.free) {
    skins.Get(skin.type, skin.used).Draw(painter, innerX, kBarY, inner, barHeight);
  } else {
    skins.Get(skin.type, skin.free).Draw(painter, innerX, kBarY, inner, barHeight);
    // The free fill already covers the whole inner width and the used part goes over its left end.
    // The limit of 100 keeps the unsigned subtraction below from wrapping. With 25 percent free
    // and inner 190, used is 75 * 190 / 100 = 142, rounded down.
    const uint32_t freePercent = std::min<uint32_t>(model_->selection.freePercent, 100);
    const int used = static_cast<int>((100 - freePercent) * static_cast<uint32_t>(inner) / 100);
    if (used >= 1) {
      skins.Get(skin.type, skin.used).Draw(painter, innerX, kBarY, used, barHeight);
      const SkinPicture& end = skins.Get(skin.type, skin.end);
      // The end piece finishes where the used part finishes. If the used part is narrower than the
      // picture, say 3 against 8 pixels, it starts at innerX and is squeezed to 3, so it never
      // reaches over the left cap.
      const int endX = std::max(innerX, innerX + used - end.Width());
      end.Draw(painter, endX, kBarY, std::min(end.Width(), used), barHeight);
    }
  }
  cap.Draw(painter, innerX + inner, kBarY, capWidth, barHeight);
}

void PartitionCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const SkinPicture& background = Skins().Get("JPGPANEUP", PaneBackgroundId(row_->remote, selected_));
  background.Draw(painter, 0, 0, width(), height());
  if (hovered_ && !selected_) {
    // Under the pointer: a hint of the selected background.
    painter.save();
    painter.setOpacity(0.45);
    Skins().Get("JPGPANEUP", PaneBackgroundId(row_->remote, true)).Draw(painter, 0, 0, width(), height());
    painter.restore();
  }
  DrawUsageBar(painter);

  const PartitionRecord& r = model_->selection.record;
  QString title = QString::fromStdString(model_->title);
  if (model_->dynamicDisk) title = QString("%1 (%2)").arg(title, QString::fromStdString(model_->status));
  if (model_->kind == CellKind::kSecure) {
    painter.setPen(kSecureTitle);
    if (r.driveLetter == 0) painter.drawPixmap(1, 4, LoadIconPixmap(196, 16));
  } else {
    painter.setPen(Qt::black);
  }
  DrawTextAt(painter, 8, 26, title, 700);
  painter.setPen(Qt::black);
  DrawTextAt(painter, 8, 44, QString::fromStdString(model_->secondLine), 400);

  if (model_->kind == CellKind::kLogical) {
    painter.setPen(kLogicalFrame);
    painter.drawRect(0, 0, width() - 1, height() - 1);
    // drawRect with a one-pixel pen covers one pixel more than the size it is given, hence the -1
    // above and the -3 here. At width 100 the two frames span columns 0 to 99 and 1 to 98, a
    // border two pixels thick.
    painter.drawRect(1, 1, width() - 3, height() - 3);
  } else {
    painter.setPen(model_->dynamicDisk ? kDynamicFrame : kCellFrame);
    painter.drawRect(0, 0, width() - 1, height() - 1);
  }
}

void PartitionCell::mousePressEvent(QMouseEvent* event) {
  // Every button is passed on, so the handler tells selecting from opening a context menu. A
  // double-click counts only with the left button.
  if (handler_) handler_->OnMapItemPressed(row_, model_, event->button(), event->globalPosition().toPoint());
}

void PartitionCell::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && handler_) handler_->OnMapItemDoubleClicked(row_, model_);
}

void PartitionCell::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void PartitionCell::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

}  // namespace kelvara
