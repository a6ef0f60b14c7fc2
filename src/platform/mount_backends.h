// The two ways a volume's file system gets onto a letter's mount point:
//   - the kernel's own file system driver on a loop device that covers exactly the volume (an
//     offset and a size limit into a disk image or device, or a whole block file), where the
//     process is root and the kernel has the file system (vfat, ntfs3, exfat);
//   - a file system driver in user space: our own FAT straight from the sectors (kelvara-fatfs on
//     a window onto the disk or on the driver's block file, or the secure-volume driver itself
//     when it mounts its own letter), ntfs-3g for NTFS on a block file (the volume served as one
//     file by a FUSE window, kelvara-blockfile, or by the secure-volume driver), and exfat-fuse
//     for exFAT on a loop device over the volume (as root it mounts block devices only).
// Mounts outlive the process that made them (the user-space drivers and windows run in their own
// sessions), so what was mounted is recorded under <root>/run/mounts/ for whoever unmounts it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine_root.h"
#include "platform/volume_info.h"
#include "platform/win_error.h"

namespace kelvara {

// A FAT file system that this process serves itself, straight from the sectors behind a block file
// (the secure-volume driver serves its letters' FAT volumes so): mounts it on mountPoint, holding
// the serving lock (see serving_lock.h) until the volume is closed.
using InProcessFatServer = std::function<WinError(const std::filesystem::path& mountPoint, bool readOnly,
                                                  const std::filesystem::path& servingLock)>;
void RegisterInProcessFatServer(const std::filesystem::path& blockFile, InProcessFatServer serve);
void UnregisterInProcessFatServer(const std::filesystem::path& blockFile);

// Which path a mount took.
enum class MountPathKind { kKernel, kFuse };
const char* MountPathName(MountPathKind kind);  // "kernel" / "fuse"

// Setting (REG_SZ under the platform key) that forces a path: "kernel", "fuse" or "auto"
// (default: the kernel where it works, else FUSE).
inline constexpr const char* kMountPathSetting = "MountPath";

// What was mounted on a letter, as recorded in <root>/run/mounts/<L>.json.
struct MountRecord {
  char letter = 0;
  MountPathKind path = MountPathKind::kFuse;
  std::string driver;          // "vfat", "ntfs3", "exfat" (kernel) / "kelvara-fat", "ntfs-3g", "exfat-fuse" (FUSE)
  std::string source;          // what the driver mounted: loop device or block file
  pid_t driverPid = 0;         // user-space driver
  uint64_t driverStart = 0;    // its ProcessStartTime: a pid the system has given away is left alone
  pid_t windowPid = 0;         // FUSE window made for this mount (0: the block file is someone else's)
  uint64_t windowStart = 0;    // its ProcessStartTime
  std::string windowFolder;    // its mount folder
  std::string mountPoint;
  bool readOnly = false;
  // FAT16 under fusefat: the second FAT entry (clean-shutdown and no-error bits) as it was before
  // the mount, put back afterwards (fusefat leaves the no-error bit cleared); -1 otherwise.
  int32_t fat16EntryOne = -1;
};

// A volume to mount: either a region of a file or device (kernel path: loop device; FUSE path: a
// FUSE window of `disk` is made), or a block file that already holds exactly the volume.
struct MountSource {
  // Region of a physical drive.
  bool isRegion = false;
  uint32_t disk = 0;
  std::filesystem::path backingFile;  // the disk's image or device, for a loop device
  uint64_t offset = 0;
  uint64_t length = 0;
  // Or a block file (the driver's decrypted volume).
  std::filesystem::path blockFile;
};

// Where the FUSE window of a letter is mounted (its file is <folder>/volume). The secure-volume
// driver serves its letters' block files in the same place.
std::filesystem::path BlockFileFolder(const MachineRoot& root, char letter);

// A drive folder with nothing mounted on it takes no file: it is mode 0000 and, as mode bits do
// not stop root, immutable as well. Sealing a folder that is a mount point leaves it alone (the
// mounted file system's root is not ours to change); unsealing makes it a plain 0700 folder again
// for a mount (fusermount wants to write there) or its removal.
WinError SealDriveFolder(const std::filesystem::path& folder);
WinError UnsealDriveFolder(const std::filesystem::path& folder);
// Removes a whole machine root (a test's or a benchmark's): what is still mounted inside it (a
// letter whose helper still serves it) is detached first, so that the removal never reaches into
// a mounted file system and the helper ends; then its empty drive folders are opened, in it and
// in the roots of other PCs kept inside it, since sealed ones cannot be removed.
void RemoveMachineRootTree(const std::filesystem::path& root);
// Whether the folder is sealed as above.
bool IsDriveFolderSealed(const std::filesystem::path& folder);

// The -o options ntfs-3g is started with on a letter (it stays in the foreground, so that its end
// can be waited for).
std::string NtfsDriverOptions(bool readOnly);

// Mounts the file system `kind` of the source on root.DriveMountPoint(letter) and records it.
// kErrorUnrecognizedVolume for RAW, ERROR_NOT_SUPPORTED when no path can mount that file system
// here, ERROR_BUSY when the mount point is in use already.
WinError MountFileSystem(const MachineRoot& root, char letter, const MountSource& source, FileSystemKind kind,
                         bool readOnly, MountRecord* record);
// Unmounts what MountFileSystem made, waits until the user-space driver and the window have
// finished writing and ended, and forgets the record. ERROR_BUSY (nothing changed) while files
// on it are open; ERROR_NOT_READY when nothing is mounted there.
WinError UnmountFileSystem(const MachineRoot& root, char letter);
// The record of a letter's mount, when the mount point is mounted.
bool ReadMountRecord(const MachineRoot& root, char letter, MountRecord* record);
// A mount record's text (the JSON of <L>.json) as the record of that letter's mount; false for
// text that is no such record, or whose process ids or saved FAT entry cannot be acted on.
bool ParseMountRecord(const std::string& text, char letter, MountRecord* record);
// One mounted file system of this process's mount table (/proc/self/mountinfo), its fields
// unescaped.
struct MountInfoEntry {
  unsigned major = 0, minor = 0;  // the device number of the mounted file system
  std::string mountPoint;
  std::string fsType;
  std::string source;
};
std::vector<MountInfoEntry> ReadMountInfo();
// The swap areas in use (/proc/swaps): their paths, as listed.
std::vector<std::string> ReadSwapPaths();
// True when the folder is a mount point right now.
bool IsMountPoint(const std::filesystem::path& folder);
// The mount that the folder shows right now (the last one made on it), found without a stat of the
// folder; false when it is no mount point.
bool FindMount(const std::filesystem::path& folder, MountInfoEntry* entry);
// Unmounts a folder: umount2 as root, fusermount for a user's FUSE mount; detach: lazily.
// ERROR_BUSY while in use, ERROR_NOT_READY when nothing is mounted there.
WinError UnmountFolder(const std::filesystem::path& folder, bool detach);
// A mount whose user-space driver died ("transport endpoint is not connected").
bool IsDeadMount(const std::filesystem::path& folder);

// Starts a FUSE window (kelvara-blockfile) of a region of disk `disk` on `folder`, waits until it
// serves, and returns its process id and start time (ProcessStartTime).
WinError StartBlockWindow(uint32_t disk, uint64_t offset, uint64_t length, bool readOnly,
                          const std::filesystem::path& folder, pid_t* pid, uint64_t* startTime);
// Unmounts a window and waits for its process (ERROR_BUSY while its file is open); a pid that no
// longer names the process started at startTime is not waited for.
WinError StopBlockWindow(const std::filesystem::path& folder, pid_t pid, uint64_t startTime);

// The kernel path on its own: a loop device over [offset, offset+length) of file, the kernel file
// system fsType mounted from it. ERROR_NOT_SUPPORTED when the kernel lacks the file system or
// loop devices, ERROR_ACCESS_DENIED when not permitted. The loop device frees itself on unmount.
WinError MountKernelLoop(const std::filesystem::path& file, uint64_t offset, uint64_t length, const std::string& fsType,
                         const std::filesystem::path& mountPoint, bool readOnly, std::string* loopDevice);
// True when loop devices can be made here (root, /dev/loop-control).
bool LoopDevicesAvailable(std::string* why = nullptr);
// Where a helper program of ours lives: the machine's system folder, beside the running program,
// or the build tree's tools folder. Empty when none has it.
std::filesystem::path FindPlatformTool(const std::string& name);
// Copies FORMAT.COM, kelvara-blockfile and kelvara-fatfs into root's system folder when they are missing or older.
WinError InstallPlatformTools(const MachineRoot& root);

}  // namespace kelvara
