// New volume: a secure volume (header area, partition entry, mount through the driver, system
// formatter with the label "KELVARA-VOL", dismount) or a simple one (partition entry, the mount
// manager's letter, system formatter) in an unallocated region.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "disk/disk_operation.h"

namespace kelvara {

inline constexpr uint32_t kMsgNewVolumeTitle = 317;
inline constexpr uint32_t kMsgNewVolumeBusy = 356;
inline constexpr uint32_t kMsgFormatting = 358;
inline constexpr uint64_t kMiB = 0x100000;
inline constexpr uint64_t kMinVolumeMb = 8;
inline constexpr uint32_t kMaxAliasChars = 64;
inline constexpr uint32_t kMaxPasswordChars = 16;
// The cipher combo's items, in order, and their cipher ids.
inline constexpr const char* kCipherItems[3] = {"ARIA 256", "AES-NI 256", "BLOWFISH 448"};
inline constexpr uint8_t kNewVolumeAria = 1;
inline constexpr uint8_t kNewVolumeBlowfish = 3;
inline constexpr uint8_t kNewVolumeAesNi = 4;

struct NewVolumeRequest {
  DiskOpTarget target;  // the unallocated region
  uint64_t start = 0;   // bytes; the region's start, moved 1 MiB on by the worker
  uint64_t size = 0;    // bytes = MB × 0x100000
  bool secure = false;
  uint8_t cipher = kNewVolumeAesNi;
  uint8_t ratio = 0;
  std::string alias;
  std::string password;  // overwritten with '?' by the worker
};

// Overwrites every character with '?'.
void OverwriteSecret(std::string& text);
// Six to sixteen characters of at least two of: letters, digits, anything else.
bool IsPasswordStrongEnough(const std::string& password);

// The values and rules of the new-volume dialog (resource 174); the GUI draws it.
class NewVolumeDialogModel {
 public:
  enum class Focus { kNone, kSize, kPassword, kConfirmation };
  enum class Action { kClose, kStay, kCancel };
  struct Outcome {
    Action action = Action::kStay;
    uint32_t messageId = 0;  // 0: no message box
    std::string message;     // the text to show (title message 317)
    uint32_t boxType = 0;
    Focus focus = Focus::kNone;
    bool clearPasswords = false;  // both password edits are emptied
  };

  void Initialise(const DiskOpTarget& region);
  uint64_t MaxSizeMb() const { return maxMb_; }
  uint64_t MinSizeMb() const { return kMinVolumeMb; }
  bool SecureSelected() const { return secure_; }
  void SelectSecure(bool secure) { secure_ = secure; }
  int Height() const { return secure_ ? 575 : 340; }
  int ButtonsY() const { return secure_ ? 511 : 276; }
  int CipherIndex() const { return cipherIndex_; }
  void SetCipherIndex(int index) { cipherIndex_ = index; }

  std::string sizeText;
  std::string alias;
  std::string password;
  std::string confirmation;

  // The create button: the checks in their order. selectionCurrent: IsSelectionCurrent now;
  // logicalDrives: GetLogicalDrives now. On kClose the request is filled.
  Outcome Create(bool selectionCurrent, uint32_t logicalDrives);
  const NewVolumeRequest& Request() const { return request_; }
  NewVolumeRequest& Request() { return request_; }

 private:
  DiskOpTarget region_;
  uint64_t maxMb_ = 0;
  bool secure_ = true;
  int cipherIndex_ = 1;
  NewVolumeRequest request_;
};

// The entry: checks, the dialog, the check again, then the worker behind the busy popup
// (message 356). runDialog shows the dialog modally and returns true for OK (after Create gave
// kClose). Returns true when the worker ran.
bool StartNewVolume(const DiskOpTarget& region, DiskOpHost& host,
                    const std::function<bool(NewVolumeDialogModel&)>& runDialog, const DiskOpServices& services,
                    FrameSink& sink);

// What the worker reports besides the sink: where the new partition is (for the frame's
// selection after the refresh) and whether the properties of the new secure volume should open.
struct NewVolumeResult {
  bool partitionWritten = false;
  uint64_t partitionStart = 0;
  char letter = 0;  // the letter the volume was formatted on
  bool formatted = false;
};

void NewVolumeWorker(NewVolumeRequest& request, const DiskOpServices& services, FrameSink& sink,
                     NewVolumeResult* result = nullptr);

// The shell prompt that offers to format a new, empty partition does not exist here; what it was
// for — keeping the desktop off a partition that has no file system yet — is done by a runtime
// udev rule that tells udisks to ignore the disk's partitions while the worker runs (block
// devices only; nothing to do for a virtual disk). One instance at a time, as a thread.
class FormatPromptCloser {
 public:
  // blockDeviceName: the kernel name of the disk ("sdb"), or empty for a disk no desktop sees.
  // rulesFolder: where udev takes runtime rules from.
  explicit FormatPromptCloser(std::string blockDeviceName,
                              std::filesystem::path rulesFolder = "/run/udev/rules.d");
  ~FormatPromptCloser();  // Stop()
  FormatPromptCloser(const FormatPromptCloser&) = delete;
  FormatPromptCloser& operator=(const FormatPromptCloser&) = delete;
  void Stop();
  // Whether this instance runs (false when another one was running already).
  bool Running() const { return thread_.joinable(); }
  static bool Idle();

 private:
  void Run();
  std::string name_;
  std::filesystem::path rulesFolder_;
  std::thread thread_;
};

}  // namespace kelvara
