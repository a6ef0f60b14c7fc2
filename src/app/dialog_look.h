// The common look of the program's dialogs: the dark header band with its title, the thin frame,
// the close button, the centred pair of action buttons, the drawing helpers, and SkinDialog, the
// base of every dialog (frameless, the header's width, moved by dragging its top 46 pixels).
#pragma once
#include <QColor>
#include <QDialog>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QString>
#include <cstdint>

namespace kelvara {

class SkinButton;

inline constexpr int kCloseButtonId = 2;    // the cancel control
inline constexpr int kCancelButtonId = 1006;  // the "취소" button of dialogs that have one
inline constexpr int kDragBandHeight = 46;
inline const QColor kDialogFrameColor(114, 112, 126);
inline const QColor kDialogBackground(246, 247, 250);
inline const QRect kCloseButtonRect(412, 12, 25, 24);
inline constexpr int kActionButtonWidth = 110;
inline constexpr int kActionButtonHeight = 34;

// Width and height of the header picture ("JPG" 170: 446 x 55).
int HeaderWidth();
int HeaderHeight();

// The header picture at (0, 0) and the title (titleText, or the catalogue text of titleId when
// titleText is empty) in 11-point bold red from (22, 14).
void DrawDialogHeader(QPainter& painter, const QString& titleText, uint32_t titleId);
// The close button's skin, place (412, 12, 25 x 24), empty caption and tooltip "닫기".
void SetupCloseButton(SkinButton* button);
// An action button: its skin, 110 x 34, the caption of captionId.
void SetupActionButton(SkinButton* button, uint32_t captionId);
// Places a pair of action buttons centred in a dialog of dialogWidth at y.
void PlaceActionButtonPair(SkinButton* first, SkinButton* second, int dialogWidth, int y);

// One-pixel frame. square: the full rectangle along its inner edge; otherwise the four sides
// without the corner pixels.
void DrawFrameRect(QPainter& painter, const QRect& rect, const QColor& color, bool square);
void DrawLine(QPainter& painter, int x1, int y1, int x2, int y2, const QColor& color);
// The dialog separator: a line from (left, y) to (width - left, y) and two lighter ones below.
void DrawSeparator(QPainter& painter, int left, int y, int width);

class SkinDialog : public QDialog {
  Q_OBJECT
 public:
  // height: the dialog's own height; the width is the header's. titleId/titleText as for
  // DrawDialogHeader.
  SkinDialog(QWidget* parent, int height, uint32_t titleId, const QString& titleText = QString());

  SkinButton* CloseButton() const { return closeButton_; }
  // A skinned action button with control id and caption; id 1006 closes the dialog.
  SkinButton* AddActionButton(int id, uint32_t captionId);
  // Gives a control its id; a button with id 2 or 1006 closes the dialog like the close button.
  void RegisterControl(QWidget* control, int id);
  QWidget* Control(int id);

  void SetTitle(const QString& text, uint32_t id);
  // Changes the dialog's own height (the width stays the header's).
  void SetDialogHeight(int height);
  // Centres the dialog over its owner window, or over the screen without one.
  void CentreWindow();

 protected:
  // The dialog's own drawing below the header; the header and frame are already drawn.
  virtual void PaintContents(QPainter& painter);
  // Escape, the close button and button 1006.
  virtual void OnCancel();
  // The Enter key: nothing unless a dialog gives it an action.
  virtual void OnEnter();

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  SkinButton* closeButton_ = nullptr;
  QString titleText_;
  uint32_t titleId_;
  bool dragging_ = false;
  QPoint dragOffset_;
};

}  // namespace kelvara
