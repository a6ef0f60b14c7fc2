/*
 * Wipes a whole disk and gives it a new, empty partition table. StartInitialiseDisk checks the
 * selection, logs out secure volumes, runs the dialog, takes the write lock and checks the
 * selection again. The chosen style then travels in an InitialiseRequest to InitialiseDiskWorker,
 * which clears the old layout and the erased areas, writes the boot record and creates the table,
 * in that order. The worker reports errors through the frame sink and returns nothing, so a true
 * from StartInitialiseDisk says that the worker was run, not that it succeeded.
 */
#include "disk/initialise_disk.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "disk/boot_records.h"
#include "disk/disk_logout.h"
#include "platform/disk_lock.h"
#include "platform/message_catalogue.h"

namespace kelvara {
namespace {

constexpr uint32_t kMsgDiskLine = 302;
constexpr uint32_t kMsgCapacity = 15;
constexpr uint32_t kMsgCannotInitialise = 308;
constexpr uint32_t kMsgCannotOpen = 309;
constexpr uint32_t kMsgMbrUnwritable = 311;
constexpr uint32_t kMsgCannotCreateDisk = 312;
// 2^41 bytes, the reach of an MBR entry's 32-bit sector numbers at 512 bytes per sector.
constexpr uint64_t kTwoTebibytes = 0x20000000000ull;

// While a Start… entry runs, device-change refreshes wait.
class DiskWorkBusy {
 public:
  // The flag lives as long as this object, so every early return made after its construction
  // clears it as well.
  explicit DiskWorkBusy(FrameSink& sink) : sink_(sink) { sink_.SetFrameFlag(FrameFlag::DiskWorkBusy, true); }
  ~DiskWorkBusy() { sink_.SetFrameFlag(FrameFlag::DiskWorkBusy, false); }
  DiskWorkBusy(const DiskWorkBusy&) = delete;
  DiskWorkBusy& operator=(const DiskWorkBusy&) = delete;

 private:
  FrameSink& sink_;
};

void Fail(FrameSink& sink, const std::string& text, WinError code) {
  LeavePendingError(sink, JoinMessages(text, GetMessageText(kMsgCannotInitialise)), kMsgInitialiseTitle, code);
}

}  // namespace

void InitialiseDiskDialogModel::Initialise(const DiskOpTarget& target, const WindowsVersion& version) {
  diskNumber_ = target.diskNumber;
  diskSize_ = target.diskSizeBytes;
  mbrSelected_ = true;
  gptEnabled_ = version.AtLeast(6, 0);
  // The comparison is strict: a disk of exactly 2 TiB still starts with MBR selected.
  if (gptEnabled_ && diskSize_ > kTwoTebibytes) mbrSelected_ = false;
  confirmed_ = false;
}

std::string InitialiseDiskDialogModel::DiskLine(const std::string& sizeText) const {
  char disk[256];
  std::snprintf(disk, sizeof disk, "%s %d", GetMessageText(kMsgDiskLine).c_str(), static_cast<int>(diskNumber_));
  return std::string(disk) + " (" + GetMessageText(kMsgCapacity) + " : " + sizeText + ")";
}

ErasePlan EraseDiskStartPlan(uint32_t bytesPerSector) {
  ErasePlan plan;
  // With 512-byte sectors the buffer is 65536 bytes and 80 writes cover the 5 MiB; with 4096-byte
  // sectors it is 524288 bytes and 10 writes do. A sector size of 0 gives no writes instead of a
  // division by zero.
  plan.bufferBytes = 128 * bytesPerSector;
  plan.writes = plan.bufferBytes ? static_cast<uint32_t>(kEraseBytes / plan.bufferBytes) : 0;
  return plan;
}

WinError WriteBootRecord(PhysicalDrive& disk, uint32_t style) {
  uint32_t sector = disk.Geometry().bytesPerSector;
  std::vector<uint8_t> buffer(sector, 0);
  LoadBootRecordTemplate(style == kStyleMbr ? kBootRecordMbr : kBootRecordGpt, buffer.data());
  if (WinError err = disk.WriteExact(0, buffer.data(), sector)) return err;
  // Sector 1 is the place of a primary GPT header and is cleared for both styles; a failure here
  // reaches the caller just like one in sector 0.
  std::vector<uint8_t> zero(sector, 0);
  return disk.WriteExact(sector, zero.data(), sector);
}

bool StartInitialiseDisk(const DiskOpTarget& target, DiskOpHost& host,
                         const std::function<bool(InitialiseDiskDialogModel&)>& runDialog,
                         const DiskOpServices& services, FrameSink& sink) {
  if (!host.IsAdminMode()) return false;
  DiskWorkBusy busy(sink);
  if (!target.wholeDisk || target.holdsSystemVolume || target.remote) return false;
  if (!host.IsSelectionCurrent(target)) return false;
  std::string caption = GetMessageText(kMsgInitialiseTitle);
  DiskLogoutOutcome logout = LogoutSecureVolumesOfDisk(
      target.diskNumber, [&] { return host.AskYesNo(GetMessageText(kMsgInitialiseQuestion), caption); }, services);
  if (logout.result == DiskLogoutResult::kDeclined) return false;
  if (logout.result == DiskLogoutResult::kStillMounted) {
    // Never wipe a disk under a mounted volume.
    host.ShowError(DiskLogoutFailureText(logout), caption, ERROR_SUCCESS);
    return false;
  }
  InitialiseDiskDialogModel dialog;
  dialog.Initialise(target, GetWindowsVersion());
  if (!runDialog || !runDialog(dialog) || !dialog.InitialiseEnabled()) return false;
  // From the last look at the disk to the worker's last write.
  auto lock = std::make_unique<DiskWriteLock>(target.diskNumber);
  // The dialog can stay open for any length of time, so the disk is compared again, now with the
  // write lock held. Leaving here releases the lock through its unique_ptr.
  if (!host.IsSelectionCurrent(target)) return false;
  InitialiseRequest request;
  request.target = target;
  request.style = dialog.Style();
  // The lambda uses request, lock and other locals by reference, so RunWorker must not return
  // before the body has finished.
  host.RunWorker(
      [&] {
        InitialiseDiskWorker(request, services, sink);
        lock.reset();
      },
      kMsgInitialiseBusy, kMsgBusyTitle);
  return true;
}

// Each way out calls EndDiskWork, and a failing step leaves its error in the sink first; a new
// early return has to do the same.
void InitialiseDiskWorker(const InitialiseRequest& request, const DiskOpServices& services, FrameSink& sink) {
  sink.WaitForBusyPopup();
  uint32_t number = request.target.diskNumber;
  std::unique_ptr<PhysicalDrive> disk;
  if (WinError err = PhysicalDrive::Open(number, kDriveReadWrite, kShareReadWrite, &disk)) {
    Fail(sink, FormatMessageText(kMsgCannotOpen, number, err), err);
    EndDiskWork(sink);
    return;
  }
  // The pauses are for the system to take the change in: each waits for that, at most as long.
  DeleteDriveLayout(*disk);
  WaitForDiskToSettle(services, 1000);
  UpdateDiskProperties(*disk);
  WaitForDiskToSettle(services, 1000);

  DiskGeometry geometry = disk->Geometry();
  ErasePlan plan = EraseDiskStartPlan(geometry.bytesPerSector);
  std::vector<uint8_t> zero(plan.bufferBytes, 0);
  for (uint32_t i = 0; i < plan.writes; ++i) WriteAt(*disk, uint64_t{i} * plan.bufferBytes, zero.data(), plan.bufferBytes);
  if (request.style == kStyleMbr) {
    uint64_t tail = uint64_t{kBackupGptSectors} * geometry.bytesPerSector;
    // The tail is 33 * 512 = 16896 bytes on 512-byte sectors. It is written only if the disk is
    // larger than the erased start plus the tail, which keeps the offset positive and the two
    // areas apart.
    if (geometry.sizeBytes > kEraseBytes + tail) {
      std::vector<uint8_t> zeroTail(tail, 0);
      WriteAt(*disk, geometry.sizeBytes - tail, zeroTail.data(), static_cast<uint32_t>(tail));
    }
  }
  disk->Flush();
  WaitForDiskToSettle(services, 1000);

  // The boot record must precede CreateDisk: an MBR keeps its partition table in sector 0 beside
  // the boot code, so writing the template afterwards would overwrite the new table.
  if (WinError err = WriteBootRecord(*disk, request.style)) {
    Fail(sink, FormatMessageText(kMsgMbrUnwritable, number, err), err);
    EndDiskWork(sink);
    return;
  }
  CreateDiskRequest create;
  create.style = request.style;
  if (request.style == kStyleMbr) {
    // Without a random source the signature is 0; in the GPT branch the disk identifier then keeps
    // the request's default.
    create.mbrSignature = services.randomU32 ? services.randomU32() : 0;
  } else {
    if (services.randomGuid) create.diskId = services.randomGuid();
    create.maxPartitionCount = kGptDefaultEntryCount;
  }
  if (WinError err = CreateDisk(*disk, create)) {
    Fail(sink, FormatMessageText(kMsgCannotCreateDisk, number, err), err);
    EndDiskWork(sink);
    return;
  }
  UpdateDiskProperties(*disk);
  // The drive is closed before the end of the work is announced.
  disk.reset();
  EndDiskWork(sink);
}

}  // namespace kelvara
