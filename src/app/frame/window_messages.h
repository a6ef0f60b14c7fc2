// The program's window messages as Qt events: each WM_APP message becomes a custom event type
// offset from QEvent::User by the message's distance from WM_APP, carrying both parameters.
#pragma once
#include <QEvent>
#include <cstdint>
#include <vector>

#include "platform/frame_sink.h"

namespace kelvara {

inline constexpr uint32_t WM_APP_POPUP_CONTROL = WM_APP + 1002;    // to the busy popup
inline constexpr uint32_t WM_APP_TRAY_NOTIFY = WM_APP + 1003;      // 0x83EB
inline constexpr uint32_t WM_APP_TOOLBAR_REFRESH = WM_APP + 1005;  // 0x83ED, to the toolbar pane
inline constexpr uint32_t WM_APP_DEVICE_CHANGE = WM_APP + 1010;    // WM_DEVICECHANGE, from the monitor thread
// wParam of the busy popup's control messages.
inline constexpr uint32_t kPopupClose = 0xFFE418;
inline constexpr uint32_t kPopupUpdating = 0xFFE419;  // text becomes message 206
inline constexpr uint32_t kPopupFormatting = 0xFFE417;  // text becomes message 358
inline constexpr uint32_t kPopupSetText = 0xFFE41A;  // text becomes message lParam

inline QEvent::Type EventTypeFor(uint32_t windowMessage) {
  return static_cast<QEvent::Type>(QEvent::User + static_cast<int>(windowMessage - WM_APP));
}

class WindowMessageEvent : public QEvent {
 public:
  WindowMessageEvent(uint32_t message, uint64_t wParam, uint64_t lParam)
      : QEvent(EventTypeFor(message)), message_(message), wParam_(wParam), lParam_(lParam) {}
  uint32_t Message() const { return message_; }
  uint64_t WParam() const { return wParam_; }
  uint64_t LParam() const { return lParam_; }

 private:
  uint32_t message_;
  uint64_t wParam_;
  uint64_t lParam_;
};

}  // namespace kelvara
