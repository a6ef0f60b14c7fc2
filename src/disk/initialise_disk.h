// Disk initialisation: the whole disk is wiped at its start and gets a boot record from the
// built-in template and a new, empty MBR or GPT partition table.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "disk/disk_operation.h"
#include "platform/system_info.h"

namespace kelvara {

inline constexpr uint32_t kMsgInitialiseTitle = 300;
inline constexpr uint32_t kMsgInitialiseBusy = 355;
inline constexpr uint32_t kMsgInitialiseQuestion = 366;
inline constexpr uint64_t kEraseBytes = 0x500000;  // 5 MiB
// Sectors zeroed at the end of an MBR-initialised disk: where a backup GPT header and its entry
// array lie, so that no tool later offers to restore a stale GPT over the new table.
inline constexpr uint32_t kBackupGptSectors = 33;

struct InitialiseRequest {
  DiskOpTarget target;
  uint32_t style = kStyleMbr;  // kStyleMbr or kStyleGpt
};

// The values and rules of the initialise dialog (resource 169); the GUI draws it.
class InitialiseDiskDialogModel {
 public:
  // MBR selected; from Vista on a disk above 2 TiB gets GPT; before Vista GPT cannot be chosen.
  void Initialise(const DiskOpTarget& target, const WindowsVersion& version);
  bool MbrSelected() const { return mbrSelected_; }
  bool GptEnabled() const { return gptEnabled_; }
  // Radio 1003 / 1004. Selecting GPT is refused while it is disabled.
  void SelectMbr() { mbrSelected_ = true; }
  void SelectGpt() {
    if (gptEnabled_) mbrSelected_ = false;
  }
  // Check box 1066 enables the initialise button (1005).
  void SetConfirmed(bool ticked) { confirmed_ = ticked; }
  bool InitialiseEnabled() const { return confirmed_; }
  uint32_t Style() const { return mbrSelected_ ? kStyleMbr : kStyleGpt; }
  // "%s (%s : %s)": message 302 with " %d" and the disk number, message 15, the size text.
  std::string DiskLine(const std::string& sizeText) const;
  uint64_t DiskSize() const { return diskSize_; }

 private:
  uint32_t diskNumber_ = 0;
  uint64_t diskSize_ = 0;
  bool mbrSelected_ = true;
  bool gptEnabled_ = true;
  bool confirmed_ = false;
};

// The entry: checks, the disk-wide logout (question 366), the dialog, the checks again, then the
// worker behind the busy popup (message 355). runDialog shows the dialog modally: true for OK.
// Returns true when the worker ran.
bool StartInitialiseDisk(const DiskOpTarget& target, DiskOpHost& host,
                         const std::function<bool(InitialiseDiskDialogModel&)>& runDialog,
                         const DiskOpServices& services, FrameSink& sink);

void InitialiseDiskWorker(const InitialiseRequest& request, const DiskOpServices& services, FrameSink& sink);

// The erase of the disk's start: a buffer of 128 sectors written kEraseBytes / buffer times.
struct ErasePlan {
  uint32_t bufferBytes = 0;
  uint32_t writes = 0;
};
ErasePlan EraseDiskStartPlan(uint32_t bytesPerSector);
// Steps 5 and 6 of the worker: the template (166 MBR, 173 GPT) in sector 0, zero in sector 1.
// The write's error, or ERROR_SUCCESS.
WinError WriteBootRecord(PhysicalDrive& disk, uint32_t style);

}  // namespace kelvara
