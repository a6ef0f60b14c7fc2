// SplitterBar: the bar between the disk map and the partition list. Dragging it tells the view
// how far the boundary moved (WM_APP_SPLITTER with kSplitterMove); a double-click asks for the
// automatic map height again (kSplitterAuto). It draws "JPGSPLITBAR" 136 stretched with the grip
// 135 centred; its height is the picture's.
#pragma once
#include <QWidget>
#include <cstdint>

#include "platform/frame_sink.h"

namespace kelvara {

inline constexpr uint32_t WM_APP_SPLITTER = WM_APP + 1000;  // 0x83E8, to the view
inline constexpr uint64_t kSplitterMove = 0xFFE417;          // lParam: vertical movement in pixels
inline constexpr uint64_t kSplitterAuto = 0xFFE418;          // with lParam kSplitterAutoTag
inline constexpr uint64_t kSplitterAutoTag = 0xFFE417;

class SplitterBar : public QWidget {
 public:
  // target receives the WM_APP_SPLITTER events.
  SplitterBar(QWidget* parent, QObject* target);
  static int BarHeight();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void Send(uint64_t wParam, int64_t lParam);
  QObject* target_;
  bool dragging_ = false;
  int dragY_ = 0;  // global y of the last movement sent
};

}  // namespace kelvara
