// The login worker: mounts the volume of a completed login request through the driver binding
// on its own thread, learns the letter the driver really used from its mount table, and hands
// the result to the main window through the frame sink (a pending balloon text on success, a
// pending error on failure), then asks for a refresh and wipes the request.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "login/login_dialog.h"
#include "login/login_services.h"
#include "platform/frame_sink.h"

namespace kelvara {

struct LoginWorkerOutcome {
  int32_t result = -1;    // 0 or the driver's result code
  char letter = 0;        // the letter the volume got (0 when it is not in the mount table)
  bool readOnly = false;  // the driver reports the volume read-only
  std::string fileSystem; // what the letter carries ("FAT32", …, "RAW"); "" when unknown
  std::string text;       // what was handed to the main window
  bool hidToTray = false; // the main window was asked to hide to the notification area
};

// The text of a successful login: "\n(X:) 드라이브에 로그인 되었습니다.\n" (+ "(*읽기 전용)\n"),
// and for a volume without a file system the line that says so (its letter takes no file until
// it is formatted).
std::string LoginSuccessText(char letter, bool readOnly, bool noFileSystem = false);
inline constexpr const char* kNoFileSystemSuffix = "(*파일 시스템이 없습니다. 포맷한 뒤에 사용하십시오.)\n";

// The request is cleared in every case. Holds the driver gate while it runs.
LoginWorkerOutcome RunLoginWorker(LoginRequest& request, const LoginServices& services, FrameSink& sink);

}  // namespace kelvara
