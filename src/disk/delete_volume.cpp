/*
 * Deletes one partition by removing its entry from the table. StartDeleteVolume checks the target,
 * asks the user, checks again under the disk's write lock and hands over to DeleteVolumeWorker,
 * which opens the disk, reads the layout afresh and passes it to the MBR or GPT editor. Failures
 * to open or read are left as a pending error in the frame, and each path of the worker ends with
 * EndDiskWork.
 */
#include "disk/delete_volume.h"

#include <memory>

#include "disk/partition_edit.h"
#include "platform/disk_lock.h"
#include "platform/message_catalogue.h"

namespace kelvara {
namespace {

constexpr uint32_t kMsgCannotOpen = 309;
constexpr uint32_t kMsgCannotDelete = 315;
constexpr uint32_t kMsgLayoutUnreadable = 316;

void Fail(FrameSink& sink, const std::string& text, WinError code) {
  LeavePendingError(sink, JoinMessages(text, GetMessageText(kMsgCannotDelete)), kMsgDeleteTitle, code);
}

}  // namespace

bool StartDeleteVolume(const DiskOpTarget& target, DiskOpHost& host,
                       const std::function<bool(DeleteConfirmationModel&)>& runDialog,
                       const DiskOpServices& services, FrameSink& sink) {
  if (!host.IsAdminMode()) return false;
  sink.SetFrameFlag(FrameFlag::DiskWorkBusy, true);
  // Resets the busy flag on every return below, including refusals and a cancelled dialog.
  struct Clear {
    FrameSink& s;
    ~Clear() { s.SetFrameFlag(FrameFlag::DiskWorkBusy, false); }
  } clear{sink};
  if (target.wholeDisk || target.remote || target.partitionNumber == 0) return false;
  if (!host.IsSelectionCurrent(target)) return false;
  DeleteConfirmationModel dialog;
  if (!runDialog || !runDialog(dialog) || !dialog.AcceptEnabled()) return false;
  // From the last look at the disk to the worker's last write.
  auto lock = std::make_unique<DiskWriteLock>(target.diskNumber);
  // The disk may have changed while the dialog was open, so the target is checked once more, now
  // with the lock held.
  if (!host.IsSelectionCurrent(target)) return false;
  DeleteRequest request{target};
  // The lambda refers to locals of this function, so RunWorker must not return before the worker
  // has finished.
  host.RunWorker(
      [&] {
        DeleteVolumeWorker(request, services, sink);
        lock.reset();
      },
      kMsgDeleteBusy, kMsgBusyTitle);
  return true;
}

void DeleteVolumeWorker(const DeleteRequest& request, const DiskOpServices& services, FrameSink& sink) {
  sink.WaitForBusyPopup();
  uint32_t number = request.target.diskNumber;
  std::unique_ptr<PhysicalDrive> disk;
  if (WinError err = PhysicalDrive::Open(number, kDriveReadWrite, kShareReadWrite, &disk)) {
    Fail(sink, FormatMessageText(kMsgCannotOpen, number, err), err);
    EndDiskWork(sink);
    return;
  }
  DriveLayout layout;
  if (WinError err = GetDriveLayout(*disk, &layout)) {
    disk.reset();
    Fail(sink, FormatMessageText(kMsgLayoutUnreadable, number, err), err);
    EndDiskWork(sink);
    return;
  }
  if (layout.style == kStyleMbr) {
    if (!request.target.logical) RemoveMbrEntry(*disk, layout, request.target, services, sink);
  } else if (layout.style == kStyleGpt) {
    RemoveGptEntry(*disk, layout, request.target, services, sink);
  }
  // The read-write handle is closed before the refresh is posted, so it is no longer open when the
  // disk is read again.
  disk.reset();
  EndDiskWork(sink);
}

}  // namespace kelvara
