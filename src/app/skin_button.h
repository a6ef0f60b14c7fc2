// SkinButton: the owner-drawn push button, check box or radio button of every window. Its looks
// come from up to five state bitmaps (normal, pressed, hover, disabled, focus), an optional mask
// that gives it a non-rectangular outline, and an optional 48x48 icon; it shows a tooltip and
// the hand cursor. The behaviour (pressed state, clicks) is QAbstractButton's; the check state
// is the button's own, changed only by the rules below.
#pragma once
#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <cstdint>

namespace kelvara {

enum class SkinButtonKind { Push = 0, CheckBox = 2, Radio = 4 };

// The message a radio button that becomes checked sends to the other controls of its group.
inline constexpr int kUncheckEventType = 1000 /* QEvent::User */ + 0x500;

class SkinButton : public QAbstractButton {
  Q_OBJECT
 public:
  // controlStyle: the button style of the control it stands for (BS_* values); it decides the kind.
  explicit SkinButton(QWidget* parent = nullptr, uint32_t controlStyle = 0);
  ~SkinButton() override;

  static SkinButtonKind KindFromStyle(uint32_t style);
  SkinButtonKind Kind() const { return kind_; }

  // Bitmap resource ids, 0 for none; a disabled id of 0 takes the normal one. fitMode is clamped
  // into 0 (own size), 1 (stretched), 2 (tiled); a negative focus inset counts as 0.
  void SetSkin(uint32_t normal, uint32_t pressed, uint32_t hover, uint32_t disabled, uint32_t focus,
               uint32_t mask, int fitMode, bool frame, int focusInset);
  // The same with the pictures in hand (null images for empty slots; a null disabled image takes
  // the normal one).
  void SetSkinImages(const QImage& normal, const QImage& pressed, const QImage& hover, const QImage& disabled,
                     const QImage& focus, const QImage& mask, int fitMode, bool frame, int focusInset);
  // Loads icon resource id at 48x48; 0 removes the icon.
  void SetIcon(uint32_t iconId);
  void SetIconPixmap(const QPixmap& icon);
  void SetTooltip(const QString& text);

  // set-check / get-check: a push button is never checked.
  void SetCheck(bool checked);
  bool GetCheck() const { return checked_; }

  void SetFontFace(const QString& face) { face_ = face; update(); }
  void SetBold(bool bold) { bold_ = bold; update(); }
  void SetTextColor(const QColor& c) { textColor_ = c; update(); }
  void SetHighlightColor(const QColor& c) { highlightColor_ = c; update(); }
  // Horizontal and vertical text alignment (Qt::AlignLeft/HCenter/Right, Qt::AlignTop/VCenter/Bottom).
  void SetTextAlignment(Qt::Alignment horizontal, Qt::Alignment vertical);
  void SetTextOffset(int x, int y) { textOffset_ = QPoint(x, y); update(); }

  bool IsHovering() const { return hovering_; }
  bool IsPressing() const { return pressing_; }
  bool HasOutline() const { return hasOutline_; }
  QRegion OutlineRegion() const { return outline_; }
  int FitMode() const { return fitMode_; }
  // Where the icon is drawn in the button's current state.
  QPoint IconPosition() const;

  // The outline from a mask bitmap: every pixel that is not pure white, as one-pixel-high runs.
  static QRegion RegionFromMask(const QImage& mask);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void DrawSkinBitmap(QPainter& painter, const QRect& rect, const QPixmap& bitmap) const;
  void DrawEdge(QPainter& painter, const QRect& rect, bool sunken) const;
  void ClearSlots();

  SkinButtonKind kind_;
  bool checked_ = false;
  bool hovering_ = false;
  bool pressing_ = false;
  QPoint lastMousePos_;
  QPixmap icon_;
  QString face_;
  bool bold_ = false;
  QColor textColor_;
  QColor highlightColor_;
  Qt::Alignment hAlign_ = Qt::AlignHCenter;
  Qt::Alignment vAlign_ = Qt::AlignVCenter;
  QPoint textOffset_;
  QPixmap normal_, pressed_, hover_, disabled_, focus_;
  QImage mask_;
  int fitMode_ = 1;
  bool frame_ = false;
  int focusInset_ = 0;
  bool hasOutline_ = false;
  QRegion outline_;
};

}  // namespace kelvara
