// The shrink dialog (resource 207) and the shrink command. The dialog first asks the shrink
// library how much the volume can give up (under the busy popup: it can take minutes), then takes
// an amount in MB within that limit and shrinks on a worker thread; either way it closes with OK
// once a shrink was tried, so the caller refreshes the disk map. The workers report only by
// posting WM_APP_SHRINK_DONE to the dialog.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "app/dialog_look.h"
#include "disk/disk_record.h"
#include "platform/frame_sink.h"
#include "shrink/shrink_ops.h"

class QLineEdit;

namespace kelvara {

struct FrameServices;
class UpDown;

inline constexpr uint32_t WM_APP_SHRINK_DONE = WM_APP + 1006;  // 0x83EE, wParam kFrameCommandTag
inline constexpr uint64_t kShrinkQueryDone = 1000;
inline constexpr uint64_t kShrinkSucceeded = 1010;
inline constexpr uint64_t kShrinkFailed = 1020;

inline constexpr int kShrinkDialogHeight = 320;
inline constexpr int kShrinkAmountId = 1041;
inline constexpr int kShrinkSpinId = 1034;
inline constexpr int kShrinkButtonId = 1039;

// What the dialog shows and decides, without any window: the total size, the maximum, the
// "size after" text, and the verdict of the shrink button.
class ShrinkDialogModel {
 public:
  // totalBytes: GetDiskFreeSpaceEx's total of the letter's root, when it could be read.
  void Initialise(char letter, bool totalKnown, uint64_t totalBytes);
  void SetMaximum(uint64_t maximumMb) { maximumMb_ = maximumMb; }

  char Letter() const { return letter_; }
  uint64_t TotalMb() const { return totalMb_; }
  uint64_t MaximumMb() const { return maximumMb_; }
  // "<009,700,000,000,000>" and the total in MB, or empty when it is not known.
  const std::string& TotalText() const { return totalText_; }
  // "볼륨 축소 (E:\)".
  std::string TitleText() const;
  // The maximum as drawn: "<009,700,255,035,011>" and the number.
  std::string MaximumText() const;

  // An amount as typed: every "," dropped, the leading digits read as a 64-bit number (0 without).
  static uint64_t ParseAmount(const std::string& text);
  // Total MB minus the amount, as a signed number.
  std::string SizeAfterText(const std::string& amountText) const;

  // The shrink button. start: requestedMb is set, the worker may run. Otherwise the message to
  // show (377 above the maximum, 378 for nothing) and the edit gets the maximum back.
  struct Verdict {
    bool start = false;
    uint32_t messageId = 0;
    std::string message;
    std::string editText;
  };
  Verdict Check(const std::string& amountText);
  uint64_t RequestedMb() const { return requestedMb_; }
  // Message 380 with the stage.
  std::string FailureText(uint32_t stage) const;

 private:
  char letter_ = 0;
  uint64_t totalMb_ = 0;
  std::string totalText_;
  uint64_t maximumMb_ = 0;
  uint64_t requestedMb_ = 0;
};

class ShrinkDialog : public SkinDialog {
  Q_OBJECT
 public:
  // ops: the library's table as the program holds it. totalBytes: reads the letter's total size
  // (GetDiskFreeSpaceEx); empty: the platform's.
  ShrinkDialog(QWidget* parent, const VolumeSelection& selection, const ShrinkOps& ops,
               std::function<bool(char letter, uint64_t* totalBytes)> totalBytes = nullptr);
  ~ShrinkDialog() override;

  const ShrinkDialogModel& Model() const { return model_; }
  QLineEdit* AmountEdit() const { return amount_; }
  UpDown* Spin() const { return spin_; }
  SkinButton* ShrinkButton() const { return shrink_; }
  SkinButton* CancelButton() const { return cancel_; }
  uint32_t LastError() const { return lastError_; }
  uint32_t Stage() const { return stage_; }
  // The area the "size after" value is drawn in.
  static QRect SizeAfterRect();

 protected:
  void PaintContents(QPainter& painter) override;
  bool event(QEvent* event) override;

 private:
  void StartQuery();
  void QueryShrinkWorker();
  void ShrinkWorker();
  void OnShrinkDone(uint64_t what);
  void OnAmountChanged();
  void OnShrink();
  void PostDone(uint64_t what);

  ShrinkDialogModel model_;
  ShrinkOps ops_;
  // Written by the workers, read only after their WM_APP_SHRINK_DONE arrived.
  uint64_t workerMaximum_ = 0;
  uint32_t lastError_ = 0;
  uint32_t stage_ = 0;
  std::string sizeAfter_;
  QLineEdit* amount_;
  UpDown* spin_;
  SkinButton* shrink_;
  SkinButton* cancel_;
};

// GetDiskFreeSpaceEx of "X:\": the total number of bytes of the mounted volume.
bool ReadVolumeTotalBytes(char letter, uint64_t* totalBytes);

// Whether the shrink command is offered for the selection: a lettered NTFS volume of a local disk
// (not the whole disk), from Windows 7 on, with the library's query at hand.
bool ShrinkOffered(const VolumeSelection& selection, const ShrinkOps& ops);

// The command: nothing for a whole-disk selection or one the disk no longer matches; otherwise
// the dialog, and when it ends with OK the frame's refresh (code 1002) through the sink. The disk
// work busy flag is set meanwhile.
void StartShrink(QWidget* owner, const VolumeSelection& selection, const ShrinkOps& ops, FrameSink& sink);

// Puts the command under services.dialogs[kCmdShrink].
void RegisterShrinkDialog(FrameServices& services);

}  // namespace kelvara
