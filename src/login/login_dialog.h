// Logging in to a secure volume, the main window's side: the login command's checks, the login
// dialog's model (letter list, option boxes, the checks of its OK button and the login request
// it fills), and the command that runs the dialog and then the login worker behind the busy
// popup. The GUI draws the dialog from the model; kelvaractl drives the model directly.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/disk_record.h"
#include "login/login_services.h"
#include "platform/frame_sink.h"
#include "platform/registry_store.h"
#include "securevol/header_layout.h"
#include "securevol/secure_header.h"
#include "securevol/secure_memory.h"

namespace kelvara {

// Catalogue messages of the login.
inline constexpr uint32_t kMsgCancel = 10;               // "취소"
inline constexpr uint32_t kMsgLoginTitle = 93;           // "로그인"
inline constexpr uint32_t kMsgLogoutTitle = 94;          // "로그아웃"
inline constexpr uint32_t kMsgEnterPassword = 338;       // "비밀번호를 입력해 주십시요."
inline constexpr uint32_t kMsgPasswordTitle = 341;       // "비밀번호 입력"
inline constexpr uint32_t kMsgReadOnlyBox = 342;         // "읽기전용으로 로그인"
inline constexpr uint32_t kMsgTrayBox = 343;             // "로그인 후, 트레이로 최소화"
inline constexpr uint32_t kMsgAutomaticLetter = 344;     // "자동"
inline constexpr uint32_t kMsgWrongPassword = 345;         // the wrong-password text, also of the password change
inline constexpr uint32_t kMsgCannotLogin = 346;         // "로그인 할 수 없습니다.(%d)"
inline constexpr uint32_t kMsgLoggingIn = 350;           // "로그인 중입니다."
inline constexpr uint32_t kMsgLoggedIn = 352;            // "\n(%c:) 드라이브에 로그인 되었습니다.\n"
inline constexpr uint32_t kMsgReadOnlySuffix = 353;      // "(*읽기 전용)\n"
inline constexpr uint32_t kMsgFixedDiskBox = 357;        // "로컬 디스크로 로그인"
inline constexpr uint32_t kMsgNoFreeLetter = 359;        // "비어있는 드라이브 레터가 없습니다."
inline constexpr uint32_t kMsgRemoteHeaderFailed = 452;  // "원격지의 보안영역에 로그인 할 수 없습니다."
inline constexpr uint32_t kMsgHeaderRepairable = 470;    // the header can be repaired from its copies: "%s" the command

inline constexpr uint32_t kRemoteHeaderWaitMs = 15000;

// The login options of the settings store. A value counts as set when it reads above 0.
struct LoginOptions {
  bool fixedDisk = false;
  bool readOnly = false;
  bool tray = false;
  char defaultLetter = 0;  // 'C'..'Z', or 0 for automatic
};
LoginOptions ReadLoginOptions(RegistryStore& store);

// The first letter from D to Z whose bit is clear in the mask, or 0.
char FirstFreeLetter(uint32_t logicalDrives);

// What the dialog hands to the worker; lives in the main window's login context until the
// worker has finished with it, and wipes its key block when it goes.
struct LoginRequest {
  LoginRequest();
  VolumeSelection selection;
  uint64_t regionStart = 0;  // the key check sector: data area start − sector size
  uint64_t dataLength = 0;
  uint32_t bytesPerSector = 0;
  SecureBuffer driverKeyBlock;  // 128 bytes, completed
  char driveLetter = 0;
  bool tray = false;
  bool fixedDisk = false;
  // Zeroes the selection and the key block.
  void Clear();
};

// The rest of the driver key block after a password check: magic, iterations 1004, cipher and
// ratio from the header, the read-only flag. (The check left the password block and its length.)
void CompleteDriverKeyBlock(uint8_t* driverKeyBlock, uint8_t cipherId, uint8_t encryptionRatio, bool readOnly);

// The secure-volume location of a selected partition.
SecureVolumeLocation LocationOfSelection(const VolumeSelection& selection);

// How a fetch of a remote volume's header ended.
enum class RemoteHeaderFetch { kReply, kNoBuffer, kNotSent, kTimedOut };

// The main window's side of the login dialog and command (main thread only).
class LoginHost {
 public:
  virtual ~LoginHost() = default;
  // Re-reads the disk: false when it no longer looks as it did when the item was selected.
  virtual bool IsSelectionCurrent(const VolumeSelection& selection) = 0;
  // A message box (boxType: icon bits).
  virtual void ShowMessage(const std::string& text, const std::string& caption, uint32_t boxType) = 0;
  // For a volume listed from a remote server: asks the server for the header sectors and
  // waits for them at most timeoutMs; *reply gets the header reply on kReply.
  virtual RemoteHeaderFetch FetchRemoteHeader(const VolumeSelection& selection, uint32_t timeoutMs,
                                              std::vector<uint8_t>* reply) = 0;
};

// What the dialog does after its OK button.
enum class LoginDialogAction {
  kStayOpen,         // a message was shown; the dialog stays (see clearPassword/focusPassword)
  kCloseOk,          // the login request is filled
  kCloseCancelled,   // a check failed: the dialog closes without a login
};

struct LoginDialogVerdict {
  LoginDialogAction action = LoginDialogAction::kStayOpen;
  bool clearPassword = false;
  bool focusPassword = false;
};

class LoginDialogModel {
 public:
  // logicalDrives: the letters in use (bit 0 for A:) when the dialog opens.
  LoginDialogModel(const VolumeSelection& selection, LoginHost& host, RegistryStore& store,
                   std::function<uint32_t()> logicalDrives);
  ~LoginDialogModel();
  LoginDialogModel(const LoginDialogModel&) = delete;
  LoginDialogModel& operator=(const LoginDialogModel&) = delete;

  // The letter list: "자동", then "%c:" for every free letter from D to Z.
  const std::vector<std::string>& LetterItems() const { return letterItems_; }
  int SelectedLetterIndex() const { return selectedLetter_; }
  void SelectLetter(int index);
  // Selects the item of a letter; false when it is not in the list.
  bool SelectLetterByName(char letter);

  bool fixedDiskChecked = false;
  bool readOnlyChecked = false;
  bool trayChecked = false;
  bool ReadOnlyBoxEnabled() const { return !diskReadOnly_; }
  bool DiskReadOnly() const { return diskReadOnly_; }
  // The box cannot be cleared while the disk is read-only.
  void SetReadOnlyChecked(bool checked) { readOnlyChecked = diskReadOnly_ ? true : checked; }

  // The password field (ANSI bytes); at most 16 are kept.
  void SetPassword(std::string_view ansi);
  size_t PasswordLength() const;
  void ClearPassword();

  // The OK button: the checks in the dialog's order, messages through the host, and on success
  // the request filled and the options saved.
  LoginDialogVerdict OnOk(LoginRequest* request);
  // True once OnOk closed the dialog because a check failed.
  bool ClosedByCheck() const { return closedByCheck_; }

 private:
  char LetterOfItem(int index) const;
  void SaveOptions(char chosenLetter);

  VolumeSelection selection_;
  LoginHost& host_;
  RegistryStore& store_;
  std::function<uint32_t()> logicalDrives_;
  std::vector<std::string> letterItems_;
  int selectedLetter_ = 0;
  bool diskReadOnly_ = false;
  bool closedByCheck_ = false;
  SecureBuffer password_;  // 17 bytes, NUL-terminated
};

// How the login command ended.
enum class LoginCommandResult {
  kNotStarted,  // whole disk, changed disk, or no secure header: nothing happened
  kCancelled,   // the dialog was cancelled (or closed itself after a failed check)
  kWorkerRan,   // the login worker ran; its outcome went to the frame sink
};

// Shows the login dialog modally and returns how it closed; the request is filled on kCloseOk.
using RunLoginDialogFn = std::function<LoginDialogAction(LoginDialogModel& model, LoginRequest* request)>;
// Starts the worker on its own thread and shows the busy popup (text, title) until it ends.
using RunWorkerFn = std::function<void(const std::function<void()>& worker, uint32_t busyTextId, uint32_t titleId)>;

struct LoginWorkerOutcome;

// The login command for the selected volume: the checks, the dialog, then the worker behind the
// busy popup (350, 348). A dialog that closed itself after a failed check asks for a refresh.
// outcome may be null.
LoginCommandResult StartLogin(const VolumeSelection& selection, LoginHost& host, RegistryStore& store,
                              const LoginServices& services, FrameSink& sink, const RunLoginDialogFn& runDialog,
                              const RunWorkerFn& runWorker, LoginWorkerOutcome* outcome = nullptr);

}  // namespace kelvara
