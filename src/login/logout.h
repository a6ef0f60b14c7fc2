// Logging out: one volume (after the confirmation dialog), a list of drive letters (the exit
// command and kelvaractl logout --all), each as a worker behind the busy popup that dismounts
// through the driver binding and then asks the main window to refresh. The disk-wide logout
// before a removal or an initialisation is disk/disk_logout.h, fed by AttachDriverServices.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "login/login_dialog.h"
#include "login/login_services.h"
#include "platform/frame_sink.h"

namespace kelvara {

inline constexpr uint32_t kMsgLogoutQuestion = 347;  // marked-up body of the confirmation
inline constexpr uint32_t kMsgLoggingOut = 351;      // "로그아웃 중입니다."
inline constexpr uint32_t kLogoutPauseMs = 500;      // between the letters of a list

// The confirmation dialog (resource 205, shared with the volume deletion) as the logout shows
// it: what the GUI lays out, in pixels.
struct ConfirmDialogLayout {
  uint32_t resourceId = 205;
  int heightPx = 200;
  uint32_t titleId = kMsgLogoutTitle;
  uint32_t acceptId = kMsgLogoutTitle;  // "로그아웃"
  uint32_t cancelId = kMsgCancel;       // "취소"
  int buttonWidthPx = 110;
  int buttonHeightPx = 34;
  int buttonsAboveBottomPx = 64;  // the buttons' top lies this far above the bottom edge
  bool checkBoxShown = false;
  uint32_t bodyId = kMsgLogoutQuestion;  // drawn as marked-up text
};
ConfirmDialogLayout LogoutConfirmLayout();

// The letters of a list: entry i is the letter of drive index i to log out, or 0.
using LogoutLetters = std::array<char, 26>;

struct LogoutOutcome {
  bool confirmed = false;  // one volume: the user accepted
  int attempted = 0;       // letters the worker tried
  int loggedOut = 0;       // dismounts that returned 0
  int32_t lastFailure = 0; // the result code of the last dismount that failed
  char lastFailedLetter = 0;
};

// Shows the confirmation; true only for the accept button.
using ConfirmFn = std::function<bool(const ConfirmDialogLayout& layout)>;

// Logout of one volume: the question, then the worker behind the busy popup (351, 348).
LogoutOutcome StartLogoutVolume(char letter, const ConfirmFn& confirm, const LoginServices& services, FrameSink& sink,
                                const RunWorkerFn& runWorker);
// The worker: dismounts the letter (the binding also announces the removal), waits 1 second,
// closes the busy popup and asks for a refresh; the dismount's device events are ignored
// meanwhile, as for a list. Holds the driver gate.
LogoutOutcome RunLogoutVolumeWorker(char letter, const LoginServices& services, FrameSink& sink);

// Logout of a list of letters behind the busy popup (351, 348).
LogoutOutcome StartLogoutLetters(const LogoutLetters& letters, const LoginServices& services, FrameSink& sink,
                                 const RunWorkerFn& runWorker);
// The worker: each listed letter dismounted with a 500 ms pause after it, the device events of
// the dismounts ignored meanwhile (FrameFlag::IgnoreDeviceEvents); then the flag is cleared, the
// busy popup closed and a refresh asked for. Holds the driver gate.
LogoutOutcome RunLogoutLettersWorker(const LogoutLetters& letters, const LoginServices& services, FrameSink& sink);

// Every letter the driver's mount table holds; false when it cannot be read.
bool MountedLetters(const LoginServices& services, LogoutLetters* letters);

}  // namespace kelvara
