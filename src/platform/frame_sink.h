// What a worker thread may do towards the main window. Workers never show a window: they leave
// texts and flags for the frame and post WM_APP_FRAME_COMMAND codes; the frame handles them on
// the main thread. The GUI implements this with posted events to its frame; tests record.
#pragma once
#include <cstdint>
#include <string>

namespace kelvara {

inline constexpr uint32_t WM_APP = 0x8000;
inline constexpr uint32_t WM_APP_FRAME_COMMAND = WM_APP + 1001;
// wParam of every WM_APP_FRAME_COMMAND; a message without it is ignored.
inline constexpr uint32_t kFrameCommandTag = 0xFFE417;

// Frame command codes (lParam) that workers post.
inline constexpr uint32_t kFrameRefresh = 1002;
inline constexpr uint32_t kFrameCloseBusyPopup = 34270;
inline constexpr uint32_t kFrameShowPendingBalloon = 34271;
inline constexpr uint32_t kFrameRefreshFinished = 34272;
inline constexpr uint32_t kFrameShowPendingError = 34273;
inline constexpr uint32_t kFrameStartupFinished = 34275;
inline constexpr uint32_t kFrameModeSwitchFinished = 34276;

// Flags of the application object that workers set before they post.
enum class FrameFlag {
  DiskWorkBusy,        // a disk operation runs: device-change refreshes wait
  IgnoreDeviceEvents,  // a logout dismounts: its device events are not refreshes
  UpdateRunning,       // the update check started the new version: the program ends
};

// The pending error the frame shows on kFrameShowPendingError.
struct PendingError {
  std::string text;
  std::string caption;     // empty: the program's own title
  uint32_t errorCode = 0;  // 0: no system text appended
  uint32_t boxType = 0;    // message-box type bits (icon, buttons)
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Posts WM_APP_FRAME_COMMAND with kFrameCommandTag and code; never waits for its handling.
  virtual void PostFrameCommand(uint32_t code) = 0;
  virtual void SetPendingBalloon(const std::string& text) = 0;
  virtual void SetPendingError(const PendingError& error) = 0;
  virtual void SetFrameFlag(FrameFlag flag, bool value) = 0;
  // Replaces the text of the busy popup being shown by catalogue message textId.
  virtual void SetBusyText(uint32_t textId) = 0;
  // Returns once the busy popup the worker runs behind is shown (at once when none is coming).
  virtual void WaitForBusyPopup() = 0;
  // After the next refresh, select the item at this disk and byte offset (a new volume) and,
  // when openSecureProperties, open its secure volume properties. Sinks without a view ignore it.
  virtual void SelectAfterRefresh(uint32_t /*diskNumber*/, uint64_t /*byteOffset*/, bool /*openSecureProperties*/) {}
};

}  // namespace kelvara
