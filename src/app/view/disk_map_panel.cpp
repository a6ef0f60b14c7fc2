/*
 * Stacks the disk rows vertically and shifts them by the scroll bar's value. Line, page, thumb and
 * wheel input all act on the bar, and its valueChanged signal runs PlaceRows, which turns the
 * value into row coordinates. A resize or a LayoutRows call first works out the range from the row
 * count and panel height, then places the rows. AddRow gives a row no position, so LayoutRows has
 * to follow it.
 */
#include "app/view/disk_map_panel.h"

#include <QPainter>
#include <QWheelEvent>

namespace kelvara {

namespace {
constexpr int kRowX = 4;
constexpr int kRowGap = 4;
}  // namespace

DiskMapPanel::DiskMapPanel(QWidget* view) : QWidget(view), scroll_(new QScrollBar(Qt::Vertical, this)) {
  scroll_->hide();
  // The signal arrives before the bar applies its new slider position to the value. ScrollLines
  // therefore starts from the old value, and a step moves one line, not two.
  connect(scroll_, &QScrollBar::actionTriggered, this, [this](int action) {
    // Lines and pages as the map counts them; a dragged thumb snaps to a whole line.
    switch (action) {
      case QAbstractSlider::SliderSingleStepAdd: ScrollLines(1); break;
      case QAbstractSlider::SliderSingleStepSub: ScrollLines(-1); break;
      case QAbstractSlider::SliderPageStepAdd: ScrollPages(1); break;
      case QAbstractSlider::SliderPageStepSub: ScrollPages(-1); break;
      case QAbstractSlider::SliderToMinimum: scroll_->setSliderPosition(scroll_->minimum()); break;
      case QAbstractSlider::SliderToMaximum: scroll_->setSliderPosition(scroll_->maximum()); break;
      case QAbstractSlider::SliderMove: OnThumbMoved(scroll_->sliderPosition()); break;
      default: return;
    }
  });
  connect(scroll_, &QScrollBar::valueChanged, this, [this] { PlaceRows(); });
}

DiskRow* DiskMapPanel::AddRow(RowModel* model, MapItemHandler* handler) {
  auto* row = new DiskRow(this, model, handler);
  rows_.push_back(row);
  row->show();
  return row;
}

void DiskMapPanel::Clear() {
  for (DiskRow* row : rows_) delete row;
  // Must precede setValue, whose valueChanged signal makes PlaceRows walk rows_ and would meet
  // deleted rows.
  rows_.clear();
  scroll_->setValue(0);
}

int DiskMapPanel::ContentHeight() const {
  return kRowGap + static_cast<int>(rows_.size()) * (DiskRowHeight() + kRowGap);
}

void DiskMapPanel::UpdateScrollRange() {
  const int line = ScrollLine();
  const int overflow = ContentHeight() - height();
  if (overflow <= 0 || rows_.empty()) {
    scroll_->setValue(0);
    scroll_->hide();
    return;
  }
  scroll_->setRange(0, overflow);
  scroll_->setSingleStep(line);
  // Whole lines only, but at least one: with a line of 80, a height of 250 gives 240 and a height
  // of 50 gives 80.
  scroll_->setPageStep(std::max(line, height() / line * line));
  scroll_->setGeometry(width() - scroll_->sizeHint().width(), 0, scroll_->sizeHint().width(), height());
  scroll_->show();
}

void DiskMapPanel::LayoutRows() {
  UpdateScrollRange();
  PlaceRows();
}

void DiskMapPanel::PlaceRows() {
  const int clientWidth = width() - (scroll_->isVisible() ? scroll_->width() : 0);
  const int rowHeight = DiskRowHeight();
  int y = kRowGap - scroll_->value();
  for (DiskRow* row : rows_) {
    row->setGeometry(kRowX, y, std::max(0, clientWidth - 6), rowHeight);
    y += rowHeight + kRowGap;
  }
}

void DiskMapPanel::ScrollLines(int lines) { scroll_->setValue(scroll_->value() + lines * ScrollLine()); }

void DiskMapPanel::ScrollPages(int pages) { scroll_->setValue(scroll_->value() + pages * scroll_->pageStep()); }

void DiskMapPanel::OnThumbMoved(int position) {
  // With a line of 80, position 199 snaps to 160. The maximum is exempt because it need not be a
  // multiple of the line, and the bottom could not be reached otherwise.
  if (position < scroll_->maximum()) position = position / ScrollLine() * ScrollLine();
  scroll_->setSliderPosition(position);
}

void DiskMapPanel::resizeEvent(QResizeEvent*) { LayoutRows(); }

void DiskMapPanel::wheelEvent(QWheelEvent* event) {
  const int notches = event->angleDelta().y() / 120;
  if (notches != 0 && scroll_->isVisible()) ScrollLines(-notches);
  event->accept();
}

void DiskMapPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

}  // namespace kelvara
