// Drawing and behaviour of the skinned button.
#include "app/skin_button.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <algorithm>

#include "app/control_id.h"
#include "app/gdi_compat.h"
#include "app/resources.h"
#include "app/text_drawing.h"

namespace kelvara {

SkinButton::SkinButton(QWidget* parent, uint32_t controlStyle)
    : QAbstractButton(parent),
      kind_(KindFromStyle(controlStyle)),
      face_(kKoreanFace),
      textColor_(kSysButtonText),
      highlightColor_(kSysButtonText) {
  setCheckable(false);  // the check state is kept here, not by QAbstractButton
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  if (const QCursor* hand = HandCursor()) setCursor(*hand);
}

SkinButton::~SkinButton() = default;

SkinButtonKind SkinButton::KindFromStyle(uint32_t style) {
  if ((style & 0x3) == 0x3) return SkinButtonKind::CheckBox;
  if ((style & BS_AUTORADIOBUTTON) == BS_AUTORADIOBUTTON) return SkinButtonKind::Radio;
  return SkinButtonKind::Push;
}

void SkinButton::ClearSlots() {
  normal_ = pressed_ = hover_ = disabled_ = focus_ = QPixmap();
  mask_ = QImage();
}

void SkinButton::SetSkin(uint32_t normal, uint32_t pressed, uint32_t hover, uint32_t disabled, uint32_t focus,
                         uint32_t mask, int fitMode, bool frame, int focusInset) {
  auto load = [](uint32_t id) { return id ? LoadBitmapResource(id) : QImage(); };
  SetSkinImages(load(normal), load(pressed), load(hover), load(disabled ? disabled : normal), load(focus),
                load(mask), fitMode, frame, focusInset);
}

void SkinButton::SetSkinImages(const QImage& normal, const QImage& pressed, const QImage& hover,
                               const QImage& disabled, const QImage& focus, const QImage& mask, int fitMode,
                               bool frame, int focusInset) {
  ClearSlots();
  auto pix = [](const QImage& image) { return image.isNull() ? QPixmap() : QPixmap::fromImage(image); };
  normal_ = pix(normal);
  pressed_ = pix(pressed);
  hover_ = pix(hover);
  disabled_ = pix(disabled.isNull() ? normal : disabled);
  focus_ = pix(focus);
  fitMode_ = std::clamp(fitMode, 0, 2);
  frame_ = frame;
  focusInset_ = std::max(focusInset, 0);
  if (!mask.isNull()) {
    mask_ = mask.convertToFormat(QImage::Format_RGB32);
    outline_ = RegionFromMask(mask_);
    hasOutline_ = true;
    if (fitMode_ == 0) resize(mask_.size());
    // An empty outline leaves nothing of the button: it is neither drawn nor hit (see paintEvent
    // and hitButton), since an empty widget mask would mean "no mask" to Qt.
    if (outline_.isEmpty()) clearMask(); else setMask(outline_);
  } else {
    hasOutline_ = false;
    outline_ = QRegion();
    clearMask();
  }
  update();
}

QRegion SkinButton::RegionFromMask(const QImage& source) {
  const QImage mask = source.convertToFormat(QImage::Format_RGB32);
  QRegion region;
  QVector<QRect> runs;
  runs.reserve(40);
  for (int y = 0; y < mask.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
    int x = 0;
    while (x < mask.width()) {
      while (x < mask.width() && (row[x] & 0xFFFFFF) == 0xFFFFFF) ++x;
      const int start = x;
      while (x < mask.width() && (row[x] & 0xFFFFFF) != 0xFFFFFF) ++x;
      if (x > start) {
        if (runs.size() == runs.capacity()) runs.reserve(runs.capacity() + 40);
        runs.push_back(QRect(start, y, x - start, 1));
      }
    }
  }
  region.setRects(runs.constData(), static_cast<int>(runs.size()));
  return region;
}

void SkinButton::SetIcon(uint32_t iconId) {
  icon_ = iconId ? LoadIconPixmap(iconId, 48) : QPixmap();
  update();
}

void SkinButton::SetIconPixmap(const QPixmap& icon) {
  icon_ = icon.isNull() ? QPixmap() : icon.scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  update();
}

void SkinButton::SetTooltip(const QString& text) { setToolTip(text); }

void SkinButton::SetTextAlignment(Qt::Alignment horizontal, Qt::Alignment vertical) {
  hAlign_ = horizontal & Qt::AlignHorizontal_Mask;
  vAlign_ = vertical & Qt::AlignVertical_Mask;
  update();
}

void SkinButton::SetCheck(bool checked) {
  checked_ = checked && kind_ != SkinButtonKind::Push;
  if (kind_ == SkinButtonKind::Radio && checked_) {
    // The other members of the group let go of their check at once, so whoever reads the group
    // right after this call sees exactly one checked button.
    for (QWidget* other : DialogGroup(this)) {
      if (other == this) continue;
      QEvent uncheck(static_cast<QEvent::Type>(kUncheckEventType));
      QCoreApplication::sendEvent(other, &uncheck);
    }
  }
  update();
}

bool SkinButton::event(QEvent* e) {
  if (e->type() == kUncheckEventType) {
    if (checked_) {
      checked_ = false;
      update();
    }
    return true;
  }
  return QAbstractButton::event(e);
}

QPoint SkinButton::IconPosition() const {
  const bool selected = isDown();
  if (!text().isEmpty()) return selected ? QPoint(5, 3) : QPoint(4, 2);
  return selected ? QPoint(-1, 3) : QPoint(-2, 2);
}

bool SkinButton::hitButton(const QPoint& pos) const {
  if (hasOutline_) return outline_.contains(pos);
  return rect().contains(pos);
}

void SkinButton::DrawEdge(QPainter& painter, const QRect& r, bool sunken) const {
  // Two-pixel three-dimensional edge: outer and inner rings.
  const QColor outerTL = sunken ? kSys3dShadow : kSys3dLight;
  const QColor outerBR = sunken ? kSys3dHighlight : kSys3dDarkShadow;
  const QColor innerTL = sunken ? kSys3dDarkShadow : kSys3dHighlight;
  const QColor innerBR = sunken ? kSys3dLight : kSys3dShadow;
  auto ring = [&](const QRect& q, const QColor& tl, const QColor& br) {
    painter.fillRect(QRect(q.left(), q.top(), q.width(), 1), tl);
    painter.fillRect(QRect(q.left(), q.top(), 1, q.height()), tl);
    painter.fillRect(QRect(q.left(), q.bottom(), q.width(), 1), br);
    painter.fillRect(QRect(q.right(), q.top(), 1, q.height()), br);
  };
  ring(r, outerTL, outerBR);
  ring(r.adjusted(1, 1, -1, -1), innerTL, innerBR);
}

void SkinButton::DrawSkinBitmap(QPainter& painter, const QRect& r, const QPixmap& bitmap) const {
  if (bitmap.isNull()) return;
  if (fitMode_ == 2) {
    painter.drawTiledPixmap(r, bitmap);
    return;
  }
  if (!mask_.isNull()) {
    // Transparent composition: where the mask is white the background stays, where it is black
    // the state bitmap shows (dst ^= S; dst &= M; dst ^= S).
    const QPixmap mask = QPixmap::fromImage(mask_);
    const QRect stateRect = fitMode_ == 1 ? r : QRect(r.topLeft(), bitmap.size());
    const QRect maskRect = fitMode_ == 1 ? r : QRect(r.topLeft(), mask.size());
    painter.save();
    painter.setClipRect(r, Qt::IntersectClip);
    painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    painter.drawPixmap(stateRect, bitmap);
    painter.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
    painter.drawPixmap(maskRect, mask);
    painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    painter.drawPixmap(stateRect, bitmap);
    painter.restore();
    return;
  }
  if (fitMode_ == 1) {
    painter.drawPixmap(r, bitmap);
  } else {
    const QSize cut(std::min(bitmap.width(), r.width()), std::min(bitmap.height(), r.height()));
    painter.drawPixmap(r.topLeft(), bitmap, QRect(QPoint(0, 0), cut));
  }
}

void SkinButton::paintEvent(QPaintEvent*) {
  // Pushed-state correction while the mouse is held: the state follows the cursor; the change
  // brings its own repaint.
  if (pressing_) {
    const bool over = hitButton(lastMousePos_);
    if (over != isDown()) {
      setDown(over);
      return;
    }
  }

  QPainter painter(this);
  if (hasOutline_) {
    if (outline_.isEmpty()) return;
    painter.setClipRegion(outline_);
  }
  QFont font(face_);
  font.setPixelSize(12);
  font.setWeight(bold_ ? QFont::Bold : QFont::Normal);
  font.setStyleStrategy(QFont::PreferAntialias);
  painter.setFont(font);
  painter.setBackgroundMode(Qt::TransparentMode);

  const QRect item = rect();
  QRect textRect = item.adjusted(focusInset_ + 2, 0, -(focusInset_ + 2), 0).translated(textOffset_);
  if (!icon_.isNull()) textRect.setTop(40);
  const QPoint iconPos = IconPosition();
  const QString caption = text();

  if (!isEnabled()) {
    if (!icon_.isNull()) {
      QIcon icon(icon_);
      painter.drawPixmap(iconPos, icon.pixmap(48, 48, QIcon::Disabled));
    } else if (!disabled_.isNull()) {
      DrawSkinBitmap(painter, item, disabled_);
    } else {
      painter.fillRect(item, kSysButtonFace);
    }
    if (frame_) DrawEdge(painter, item, false);
    // Embossed, always on one line.
    QString oneLine = caption;
    oneLine.replace('\n', ' ');
    const int flags = static_cast<int>(hAlign_ | vAlign_) | Qt::TextSingleLine;
    const QRect light = checked_ ? textRect.translated(1, 1) : textRect;
    painter.setPen(kSys3dHighlight);
    painter.drawText(light, flags, oneLine);
    painter.setPen(kSysGrayText);
    painter.drawText(light.translated(-1, -1), flags, oneLine);
    return;
  }

  QColor color = textColor_;
  if (!isDown() && !checked_) {
    if (normal_.isNull()) {
      painter.fillRect(item, kSysButtonFace);
    } else if (hovering_ && !hover_.isNull()) {
      DrawSkinBitmap(painter, item, hover_);
      color = highlightColor_;
    } else if (hasFocus() && !focus_.isNull()) {
      DrawSkinBitmap(painter, item, focus_);
    } else {
      DrawSkinBitmap(painter, item, normal_);
    }
    if (frame_) DrawEdge(painter, item, false);
  } else {
    if (pressed_.isNull()) {
      painter.fillRect(item, kSysButtonFace);
    } else {
      DrawSkinBitmap(painter, item, pressed_);
    }
    textRect.translate(1, 1);
    if (frame_) DrawEdge(painter, item, true);
    color = highlightColor_;
  }

  if (hasFocus() && focusInset_ > 0) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = item.adjusted(focusInset_, focusInset_, -focusInset_, -focusInset_);
    QPen dotted(kSysButtonText, 1, Qt::DotLine);
    painter.save();
    painter.setPen(dotted);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(option.rect.adjusted(0, 0, -1, -1));
    painter.restore();
  }

  painter.setPen(color);
  if (caption.contains('\n')) {
    textRect.setTop(textRect.top() + 4);
    painter.drawText(textRect, static_cast<int>(hAlign_ | Qt::AlignTop), caption);
  } else {
    painter.drawText(textRect, static_cast<int>(hAlign_ | vAlign_) | Qt::TextSingleLine, caption);
  }
  if (!icon_.isNull()) painter.drawPixmap(QRect(iconPos, QSize(48, 48)), icon_);
}

void SkinButton::mouseMoveEvent(QMouseEvent* e) {
  lastMousePos_ = e->position().toPoint();
  if (pressing_) {
    QAbstractButton::mouseMoveEvent(e);  // the pushed state follows the cursor
    return;
  }
  if (!hovering_ && rect().contains(lastMousePos_)) {
    hovering_ = true;
    update();
  }
  QAbstractButton::mouseMoveEvent(e);
}

void SkinButton::leaveEvent(QEvent* e) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void SkinButton::mousePressEvent(QMouseEvent* e) {
  lastMousePos_ = e->position().toPoint();
  if (e->button() == Qt::LeftButton) {
    hovering_ = false;
    QAbstractButton::mousePressEvent(e);
    pressing_ = isDown();
    update();
    return;
  }
  QAbstractButton::mousePressEvent(e);
}

void SkinButton::mouseReleaseEvent(QMouseEvent* e) {
  lastMousePos_ = e->position().toPoint();
  if (e->button() == Qt::LeftButton && pressing_ && kind_ != SkinButtonKind::Push && hitButton(lastMousePos_)) {
    SetCheck(kind_ == SkinButtonKind::CheckBox ? !checked_ : true);
  }
  if (e->button() == Qt::LeftButton) pressing_ = false;
  QAbstractButton::mouseReleaseEvent(e);
  update();
}

void SkinButton::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

void SkinButton::focusOutEvent(QFocusEvent* e) {
  if (pressing_) {
    pressing_ = false;
    setDown(false);
  }
  QAbstractButton::focusOutEvent(e);
}

void SkinButton::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && !e->isAutoRepeat()) {
    if (kind_ == SkinButtonKind::CheckBox) SetCheck(!checked_);
    else if (kind_ == SkinButtonKind::Radio) SetCheck(true);
  }
  QAbstractButton::keyPressEvent(e);
}

}  // namespace kelvara
