// The "포맷(&F)..." command: the program's own stand-in for the shell's format dialog, for an
// ordinary volume with a drive letter. The dialog offers the file systems the volume can carry,
// a volume label and the quick format; "시작" warns that everything on the volume is lost and
// then runs FORMAT.COM on a worker thread behind the busy popup. The dialog stays open after a
// format, as the shell's does, and tells how it ended.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disk/disk_operation.h"
#include "disk/drive_properties.h"

namespace kelvara {

inline constexpr uint32_t kMsgFormatBusy = 358;  // "포맷 중입니다."

// What the dialog does after "시작" or the end of a format.
struct FormatVerdict {
  enum class Action { kStayOpen, kConfirm };
  Action action = Action::kStayOpen;
  std::string message;      // shown when not empty
  uint32_t boxType = 0;     // icon bits of the message
  bool focusLabel = false;  // the label edit gets the focus (its text is kept)
};

class FormatDialogModel {
 public:
  // The volume as it is now: its current file system, label and size. False when the letter
  // has no volume.
  bool Initialise(char letter);
  // The same from what was read of the volume already.
  void Initialise(const DriveProperties& drive);
  const DriveProperties& Drive() const { return drive_; }

  // "FAT" only up to 4 GiB, "FAT32" above 32 MiB, "NTFS" always; the one FileSystemForSize
  // picks is selected.
  const std::vector<std::string>& FileSystems() const { return fileSystems_; }
  int SelectedFileSystem() const { return selected_; }
  void SelectFileSystem(int index);
  const std::string& FileSystem() const { return fileSystems_[static_cast<size_t>(selected_)]; }
  // The label edit's text (UTF-8); the current label to begin with.
  std::string label;
  // The formatter writes quick formats only.
  bool QuickFormat() const { return true; }

  // "시작": a label the file system cannot hold stays open with the message and the focus on
  // the label; otherwise kConfirm with the warning to ask (OK / Cancel).
  FormatVerdict Start() const;
  // The command line for FORMAT.COM after Start said kConfirm.
  std::string CommandLine() const;
  // The worker's body: runs the command line and keeps the exit code (1 when it cannot start).
  void Run(const std::function<uint32_t(const std::string&)>& runCommand);
  uint32_t ExitCode() const { return exitCode_; }
  // After Run: "포맷을 완료했습니다." or the failure with the formatter's exit code.
  FormatVerdict Finished() const;

 private:
  DriveProperties drive_;
  std::vector<std::string> fileSystems_;
  int selected_ = 0;
  uint32_t exitCode_ = 1;
};

// The dialog as the frame shows it. It gets the model and a runner that starts the format
// worker behind the busy popup; it returns when the user closes it.
using FormatDialogFn = std::function<void(FormatDialogModel& model, const std::function<void()>& runFormat)>;

// `FormatSelectedDrive`: for a selection with a drive letter (admin mode, the selection still
// current) the dialog runs while the disk work busy flag is set; nothing happens without a
// letter. True when the dialog was shown.
bool FormatSelectedDrive(const DiskOpTarget& target, DiskOpHost& host, const FormatDialogFn& runDialog,
                         FrameSink& sink, const std::function<uint32_t(const std::string&)>& runCommand);

}  // namespace kelvara
