// The busy popup (dialog resource 197): the modal "처리중..." window the main thread shows while a
// worker runs. Header band, a marked-up text, and a progress mark that steps 14 pixels every
// 250 ms along its track. Workers close it or change its text only through posted control
// messages; it ignores Enter and Escape.
#pragma once
#include <QDialog>
#include <QTimer>
#include <cstdint>

#include "app/skin_picture.h"

namespace kelvara {

inline constexpr int kBusyPopupHeight = 220;
inline constexpr int kBusyMarkStep = 14;
inline constexpr int kBusyTimerId = 500;
inline constexpr int kBusyTimerPeriodMs = 250;

class BusyPopup : public QDialog {
  Q_OBJECT
 public:
  BusyPopup(QWidget* owner, uint32_t textId, uint32_t titleId);

  uint32_t TextId() const { return textId_; }
  uint32_t TitleId() const { return titleId_; }
  // The mark's offset from the track's left edge.
  int MarkOffset() const { return markOffset_; }
  // One tick of the animation timer.
  void Step();
  static QRect TrackRect();
  static QRect TextRect();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  uint32_t textId_;
  uint32_t titleId_;
  int markOffset_ = 0;
  QTimer timer_;
  // "JPG" 198 (the band), 200 (the track) and 199 (the mark).
  SkinPicture band_, track_, mark_;
};

// show = true: creates the popup (owner: the given window, else the main window), records it in
// the application and runs it modally; returns once it has closed. Nothing when one is shown.
// show = false: posts the close control to the recorded popup and forgets it.
void ShowBusyPopup(bool show, uint32_t textId, QWidget* owner, uint32_t titleId);

// What workers do before they go on: poll the recorded popup every 100 ms, at most 1800 times.
// True when it exists.
bool WaitForBusyPopupShown(unsigned pollMs = 100, unsigned maxPolls = 1800);

}  // namespace kelvara
