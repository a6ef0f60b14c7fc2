// What the disk operations (initialise, new volume, delete, safe removal) share: the item they
// act on, the services they call into other modules through, the main-window side of their
// Start… entries, and the helpers for their messages.
//
// The operations are plain functions: a Start… entry runs on the main thread (checks, question,
// dialog model, then the worker behind the busy popup); the worker runs on its own thread and
// reports only through its FrameSink (pending error, frame commands).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive_layout.h"
#include "platform/frame_sink.h"
#include "platform/physical_drive.h"
#include "platform/win_error.h"

namespace kelvara {

// Message-box type bits of the pending error and the questions.
inline constexpr uint32_t kBoxYesNo = 0x04;
inline constexpr uint32_t kBoxIconStop = 0x10;
inline constexpr uint32_t kBoxIconQuestion = 0x20;
inline constexpr uint32_t kBoxIconInformation = 0x40;

// Message ids the operations use.
inline constexpr uint32_t kMsgBusyTitle = 348;  // "처리중..."

// The item of the disk map an operation acts on: the disk part and the one record of the
// selection the disk view hands over.
struct DiskOpTarget {
  uint32_t diskNumber = 0;
  uint32_t style = kStyleRaw;
  uint64_t diskSizeBytes = 0;
  uint32_t bytesPerSector = 512;
  uint32_t busType = kBusUnknown;
  bool holdsSystemVolume = false;  // the system or paging-file volume is on this disk
  bool remote = false;             // listed from a remote server
  bool wholeDisk = false;          // the whole-disk mark (drive letter 0xFF)
  // The record: a partition or an unallocated region.
  uint64_t start = 0;
  uint64_t length = 0;
  uint32_t partitionNumber = 0;  // 0 for a region
  char driveLetter = 0;          // 'A'..'Z' or 0
  bool logical = false;
  std::string volumeId;  // of a secure volume's header, 32 characters, or empty
};

// A secure volume the driver has mounted (one letter of its mount table).
struct MountedSecureVolume {
  char letter = 0;
  uint32_t diskNumber = 0;
  uint64_t regionStart = 0;
  uint32_t remoteAddress = 0;
  uint16_t remotePort = 0;
};

// What the operations need from other modules. The defaults (DefaultDiskOpServices) fill what the
// platform layer offers itself; the program fills the rest from the driver binding, the header
// code and the formatter. An empty function means the facility is not available.
struct DiskOpServices {
  // Sleeps; tests shorten the waits of the operations with their own.
  std::function<void(uint32_t ms)> sleep;
  // Waits until done() holds, for at most maxMs; whether it held. Where the operations pause for
  // something to happen (a letter to appear, a mount to show in the table), they wait for that
  // event with the pause as the bound instead of sleeping it out. Polls through sleep, so a
  // test's shortened sleep shortens it too.
  std::function<bool(uint32_t maxMs, const std::function<bool()>& done)> waitUntil;
  // Waits until the system has finished reacting to a changed disk (udev's event queue is empty),
  // for at most maxMs.
  std::function<void(uint32_t maxMs)> waitDiskSettled;
  // The program's pacing: every wait still notices its event as soon as it happens, then sleeps
  // out the pause the operation has always made there, so the busy popup stays up as long as it
  // always has (a user sees "볼륨 생성 중입니다." for seconds, not a flash). kelvaractl leaves it off.
  bool keepOriginalPauses = false;
  // GetLogicalDrives.
  std::function<uint32_t()> logicalDrives;
  // The letter of the first lettered volume of the disk that lies inside [start, start+length)
  // (exact: whose extent is exactly that), or 0.
  std::function<char(uint32_t disk, uint64_t start, uint64_t length, bool exact)> findDriveLetter;
  // The letters of every volume of the disk, in letter order.
  std::function<std::string(uint32_t disk)> lettersOfDisk;
  std::function<uint32_t()> randomU32;
  std::function<Guid()> randomGuid;

  // The driver's mount table; false when it cannot be read (no driver).
  std::function<bool(std::vector<MountedSecureVolume>* table)> readMountTable;
  // Dismounts a letter through the driver binding: 0 or the driver's result code.
  std::function<int(char letter)> dismountDrive;
  // Mounts a secure volume: reserved 0, letter, disk, driver key block (128 bytes), key check
  // sector offset, data length, removable, sector size; 0 or the result code.
  std::function<int(char letter, uint32_t disk, const uint8_t* driverKeyBlock, uint64_t start, uint64_t length,
                    bool removable, uint32_t bytesPerSector)>
      mountVolume;
  // Claims the mount of a volume (disk, key check sector offset, cipher) for the calling worker:
  // while the returned claim lives the mount is the worker's, and when it ends (or the worker's
  // process dies) the driver dismounts the volume if it is still mounted. Null: no claim.
  std::function<std::shared_ptr<void>(uint32_t disk, uint64_t regionStart, uint8_t cipher)> claimOwnMount;
  // Writes a secure volume's header area and its encrypted empty file system: 1 or 0 with the
  // error, the driver key block (128 bytes) out. password is overwritten with '?'.
  std::function<int(PhysicalDrive& disk, const DiskOpTarget& target, uint64_t start, uint64_t size,
                    const std::string& alias, char* password, uint8_t cipher, uint8_t ratio, WinError* error,
                    uint8_t* driverKeyBlock, char* volumeId)>
      createSecureHeader;
  // FORMAT.COM on a letter with the file system for the size: true on exit code 0.
  std::function<bool(char letter, uint64_t sizeBytes, bool withLabel)> runFormat;
  // Locks and dismounts the volume of a letter before removal; false when it cannot be opened.
  std::function<bool(char letter)> prepareVolumeForRemoval;
  // Ejects the disk's device: ERROR_SUCCESS, or the veto's error (ERROR_BUSY…);
  // ERROR_FILE_NOT_FOUND when there is no device instance for the disk.
  std::function<WinError(uint32_t disk)> ejectDisk;
};

// services.waitUntil, or (without it) a sleep of maxMs and one look. pollMs: where the operation
// has always looked every pollMs up to maxMs (0: it paused maxMs, then looked once); with
// keepOriginalPauses the wait lasts as long as that did.
bool WaitForEvent(const DiskOpServices& services, uint32_t maxMs, const std::function<bool()>& done,
                  uint32_t pollMs = 0);
// services.waitDiskSettled, or (without it) a sleep of maxMs.
void WaitForDiskToSettle(const DiskOpServices& services, uint32_t maxMs);

// Sleep, drive letters from the drive-letter table, random values from the random gatherer,
// removal of lettered volumes and ejection through the platform layer, FORMAT.COM. sleep: the
// waits (tests pass their own); empty for the real ones.
DiskOpServices DefaultDiskOpServices(std::function<void(uint32_t ms)> sleep = nullptr);

// The main window's side of a Start… entry (main thread only).
class DiskOpHost {
 public:
  virtual ~DiskOpHost() = default;
  virtual bool IsAdminMode() = 0;
  // Re-reads the disk: false when it no longer looks as it did when the item was selected.
  virtual bool IsSelectionCurrent(const DiskOpTarget& target) = 0;
  // A Yes/No question with the question icon; true for Yes.
  virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
  // A message box with the stop icon; a non-zero code appends the system's text for it.
  virtual void ShowError(const std::string& text, const std::string& caption, WinError code) = 0;
  // Starts the worker on its own thread and shows the busy popup (text, title) until the worker
  // closes it. Returns when the popup is gone.
  virtual void RunWorker(const std::function<void()>& worker, uint32_t busyTextId, uint32_t titleId) = 0;
};

// printf-style formatting of a catalogue text with integer arguments.
std::string FormatMessageText(uint32_t id, long long a);
std::string FormatMessageText(uint32_t id, long long a, long long b);
// "%s\n\n%s".
std::string JoinMessages(const std::string& first, const std::string& second);

// Leaves a pending error with the stop icon for the frame.
void LeavePendingError(FrameSink& sink, const std::string& text, uint32_t captionId, WinError code);
// The end of every worker: close the busy popup and ask for a refresh.
void EndDiskWork(FrameSink& sink);

// Writes length bytes at offset: true when everything was written.
bool WriteAt(PhysicalDrive& disk, uint64_t offset, const void* buffer, uint32_t length);

// A simple re-check of a target against the disk as it is now (used where the disk view's
// inventory is not at hand): same size, sector size and style; for a record, a partition or
// free stretch with the same start and length.
bool TargetMatchesDisk(const DiskOpTarget& target);

}  // namespace kelvara
