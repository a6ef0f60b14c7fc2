// The shrink of an NTFS volume: find the letter's volume, learn how far ntfsresize can take it,
// shrink the file system through a window of the partition, then shorten the partition entry.
#include "shrink/volume_shrink.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/disk_lock.h"
#include "platform/drive_layout.h"
#include "platform/drive_letters.h"
#include "platform/fuse_block_file.h"
#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"
#include "platform/physical_drive.h"
#include "platform/process.h"
#include "platform/small_file.h"
#include "platform/volume_info.h"

namespace kelvara::shrink {
namespace {

// Guards the path and the flag together, so that ResizeProgram never pairs a new flag with an old
// path.
std::mutex programLock;
std::filesystem::path programOverride;
bool programOverridden = false;

std::filesystem::path ResizeProgram() {
  std::lock_guard<std::mutex> lock(programLock);
  if (programOverridden) return programOverride;
  return FindSystemProgram("ntfsresize");
}

// The outcome of a call that ends before a volume is found: found stays false, which is what the
// callers test before they touch the Located.
ShrinkOutcome Stop(uint32_t stage, WinError error, std::string detail) {
  ShrinkOutcome o;
  o.stage = stage;
  o.error = error;
  o.detail = std::move(detail);
  return o;
}

std::string Drive(char letter) { return std::string(1, letter) + ":"; }

// The last line ntfsresize printed that says what went wrong.
std::string ResizeComplaint(const std::string& output) {
  // A later ERROR line replaces an earlier one, and without one the last non-empty line is used.
  // "ERROR: a" followed by "hint" gives "ERROR: a"; "x" followed by "y" gives "y".
  std::istringstream lines(output);
  std::string line, last, error;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.rfind("ERROR", 0) == 0) error = line;
    last = line;
  }
  return error.empty() ? last : error;
}

// Runs ntfsresize with the arguments and waits; its exit code and what it printed.
WinError RunResize(const std::filesystem::path& program, const std::vector<std::string>& args, uint32_t* exitCode,
                   std::string* output) {
  std::filesystem::path folder = MachineRoot::Current().RunDir() / "shrink";
  // Folder errors are not looked at here: when the folder cannot be used, mkstemp fails next and
  // its error is the one returned.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  std::string pattern = (folder / "ntfsresize-XXXXXX").string();
  // mkstemp replaces the X's in pattern itself and creates the file, so from here on pattern is
  // the real path. The descriptor is not needed, since the output file is handed over by path.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return LastWinError();
  ::close(fd);
  ProcessStart start;
  start.program = program;
  start.arguments = args;
  start.outputFile = pattern;
  pid_t pid = 0;
  WinError err = StartProcess(start, &pid);
  // The exit code counts only when the result is ERROR_SUCCESS; a failed start leaves *exitCode as
  // the caller set it.
  if (err == ERROR_SUCCESS) err = WaitForProcess(pid, kWaitInfinite, exitCode);
  output->clear();
  ReadSmallFile(pattern, output);
  std::filesystem::remove(pattern, ec);
  return err;
}

// The letter's volume, when it is one that can shrink.
struct Located {
  // Owned here, so a Located can be moved but not copied, and the volume handle lives until the
  // caller's Located goes out of scope.
  std::unique_ptr<Volume> volume;
  VolumeDiskExtent extent;
  VolumeInformation info;
  std::filesystem::path resizer;
};

// Steps 1 to 3 of every call: the letter, the back end, the volume. *out is set when found.
ShrinkOutcome Locate(char letter, Located* out) {
  if (letter < 'C' || letter > 'Z')
    return Stop(kShrinkStageBadLetter, ERROR_SUCCESS, "the drive letter must be C to Z (upper case)");
  DriveLetterSnapshot snapshot = DriveLetterSnapshot::Take();
  // Points into the snapshot, which therefore has to outlive each use of entry below.
  const DriveLetterSnapshot::Resolved* entry = nullptr;
  for (const auto& e : snapshot.Entries())
    if (e.letter == letter) entry = &e;
  if (!entry) return Stop(kShrinkStageNoVolume, ERROR_FILE_NOT_FOUND, "the drive " + Drive(letter) + " does not exist");

  // The tools are checked before the kind of volume, so a missing ntfsresize is reported for an
  // existing drive of another file system too.
  std::string why;
  if (FindPlatformTool("kelvara-blockfile").empty())
    return Stop(kShrinkStageNoAccess, ERROR_FILE_NOT_FOUND, "the volume window tool kelvara-blockfile is missing");
  if (!FuseAvailable(&why)) return Stop(kShrinkStageNoAccess, ERROR_NOT_SUPPORTED, "volumes cannot be opened: " + why);
  std::filesystem::path resizer = ResizeProgram();
  if (resizer.empty() || ::access(resizer.c_str(), X_OK) != 0)
    return Stop(kShrinkStageNoResizer, ERROR_FILE_NOT_FOUND, "ntfsresize is not installed (package ntfs-3g)");

  // Only partitions of listed disks are volumes the disk service manages.
  const std::string notShrinkable = "the drive " + Drive(letter) + " is not an NTFS volume on a disk partition";
  // From here on a refusal carries stage 0 with found false. Callers must therefore look at found,
  // not at the stage, to learn whether there is a volume to work on.
  if (!entry->onDisk || entry->identity.kind == VolumeIdentity::Kind::kDeviceName)
    return Stop(kShrinkStageNone, ERROR_SUCCESS, notShrinkable);
  Located found;
  found.extent = entry->extent;
  found.resizer = resizer;
  WinError err = Volume::Open(letter, &found.volume);
  if (err) return Stop(kShrinkStageNone, err, "the drive " + Drive(letter) + " cannot be opened");
  if ((err = found.volume->GetInformation(&found.info))) return Stop(kShrinkStageNone, err, notShrinkable);
  if (found.info.kind != FileSystemKind::kNtfs) return Stop(kShrinkStageNone, ERROR_SUCCESS, notShrinkable);
  *out = std::move(found);
  ShrinkOutcome o;
  o.found = true;
  // Read through out, because found has been moved from.
  o.volumeBytes = out->extent.extentLength;
  return o;
}

// The maximum from `ntfsresize --info` on a file that holds the volume.
WinError ReadMaximum(const Located& v, const std::filesystem::path& file, ShrinkOutcome* o) {
  uint32_t code = 0;
  std::string output;
  if (WinError err = RunResize(v.resizer, {"--info", "--force", "--no-action", file.string()}, &code, &output)) {
    o->detail = "ntfsresize cannot be run";
    return err;
  }
  uint64_t minimum = 0;
  // Both conditions are needed: a zero exit code without the expected sentence gives no number to
  // calculate with, and maximumKnown then stays false.
  if (code != 0 || !ParseMinimumSize(output, &minimum)) {
    o->detail = "ntfsresize cannot tell how small the file system can be: " + ResizeComplaint(output);
    return ERROR_INVALID_DATA;
  }
  o->maximumBytes = MaxReclaimableBytes(v.extent.extentLength, minimum, v.info.bytesPerCluster);
  o->maximumKnown = true;
  return ERROR_SUCCESS;
}

// The file system on disk, as current as the mounted one: what it still holds is written out.
void SyncMountedVolume(const Volume& volume) {
  // Best effort: if the mount point cannot be opened, the query goes on with what is on disk.
  // syncfs accepts any descriptor on the file system, so the mount directory is enough.
  if (!volume.IsMounted()) return;
  int fd = ::open(volume.MountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// The partition entry [start, start + oldLength) shortened to newLength, the table written with
// the platform's MBR or GPT writer (which has a block device re-read its partitions).
WinError ShortenPartition(const VolumeDiskExtent& extent, uint64_t newLength, std::string* detail) {
  DiskWriteLock lock(extent.diskNumber);  // from the look at the table to its write
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(extent.diskNumber, kDriveReadWrite, kShareReadWrite, &drive)) {
    *detail = "the disk cannot be opened for writing";
    return err;
  }
  DriveLayout layout;
  if (WinError err = GetDriveLayout(*drive, &layout)) {
    *detail = "the partition table cannot be read";
    return err;
  }
  for (auto& e : layout.entries) {
    // Start and length must both equal what Locate saw, so a partition that was moved or resized
    // in the meantime is not touched and the function ends with ERROR_INVALID_PARAMETER. Entries
    // numbered 0 are passed over.
    if (e.partitionNumber == 0 || e.startingOffset != extent.startingOffset ||
        e.partitionLength != extent.extentLength)
      continue;
    // Only the length changes; the start stays, so the file system keeps its first sector.
    e.partitionLength = newLength;
    e.rewritePartition = true;
    if (WinError err = SetDriveLayout(*drive, layout)) {
      *detail = "the shorter partition entry cannot be written";
      return err;
    }
    return ERROR_SUCCESS;
  }
  *detail = "the partition is no longer in the table as it was";
  return ERROR_INVALID_PARAMETER;
}

// Works on a copy, so found, volumeBytes and a maximum already learnt survive. An empty detail
// keeps the text that is there, which is how the message set by ReadMaximum gets through.
ShrinkOutcome Failed(ShrinkOutcome o, WinError error, const std::string& detail) {
  o.stage = kShrinkStageShrinkFailed;
  o.error = error;
  if (!detail.empty()) o.detail = detail;
  return o;
}

// The error pair of the library's operations.
std::atomic<uint32_t> lastErrorValue{0};
std::atomic<uint32_t> stageValue{0};

void Record(const ShrinkOutcome& o) {
  lastErrorValue = o.error;
  stageValue = o.stage;
}

int32_t SlotQueryMaxShrink(char letter, uint64_t* maxMb) { return QueryMaxShrink(letter, maxMb); }
int32_t SlotShrinkVolume(char letter, uint32_t mbLow, uint32_t mbHigh) {
  // The high half is widened before the shift, which would otherwise exceed its 32 bits. High 1
  // and low 5 give 4294967301 MB.
  return ShrinkVolume(letter, static_cast<uint64_t>(mbHigh) << 32 | mbLow);
}
uint32_t SlotGetShrinkError(uint32_t* lastError, uint32_t* stage) { return GetShrinkError(lastError, stage); }

}  // namespace

uint64_t MaxReclaimableBytes(uint64_t partitionBytes, uint64_t minimumBytes, uint32_t clusterBytes) {
  // A cluster size of 0 counts as 1, which avoids a division by zero and leaves the minimum
  // unrounded.
  uint64_t cluster = clusterBytes ? clusterBytes : 1;
  // For a partition of 104857600 bytes (100 MiB), a minimum of 10000000 and 4096-byte clusters,
  // keep is 2442 clusters or 10002432 bytes. The remaining 94855168 bytes round down to 90 MiB,
  // 94371840 bytes.
  uint64_t keep = (minimumBytes + cluster - 1) / cluster * cluster;
  // Also keeps the unsigned subtraction below from wrapping when the file system needs the whole
  // partition.
  if (keep >= partitionBytes) return 0;
  return (partitionBytes - keep) / kShrinkAlignment * kShrinkAlignment;
}

bool ParseMinimumSize(const std::string& infoOutput, uint64_t* bytes) {
  static const std::string kLead = "You might resize at ";
  size_t at = infoOutput.find(kLead);
  if (at == std::string::npos) return false;
  size_t pos = at + kLead.size();
  uint64_t value = 0;
  size_t digits = 0;
  // Nineteen digits always fit in 64 bits, so value cannot overflow. A longer number leaves a
  // digit at pos, and the check for " bytes" then refuses it.
  while (pos < infoOutput.size() && infoOutput[pos] >= '0' && infoOutput[pos] <= '9' && digits < 19) {
    value = value * 10 + static_cast<uint64_t>(infoOutput[pos] - '0');
    ++pos, ++digits;
  }
  if (digits == 0 || infoOutput.compare(pos, 6, " bytes") != 0) return false;
  *bytes = value;
  return true;
}

ShrinkOutcome QueryShrink(char letter) {
  Located v;
  ShrinkOutcome o = Locate(letter, &v);
  if (!o.found) return o;
  // Has to come before the window is read, because the window sees the sectors and not what the
  // mounted file system still holds in memory.
  SyncMountedVolume(*v.volume);
  // A read-only window of the partition of its own: the letter's own window (if any) belongs to
  // its mount.
  std::filesystem::path folder = MachineRoot::Current().RunDir() / "shrink" / std::string(1, letter);
  pid_t window = 0;
  uint64_t windowStart = 0;
  // A failure from here on sets error and detail but leaves found true and the stage at 0: the
  // volume exists, only its maximum is unknown.
  if (WinError err = StartBlockWindow(v.extent.diskNumber, v.extent.startingOffset, v.extent.extentLength, true,
                                      folder, &window, &windowStart)) {
    o.error = err;
    o.detail = "the volume's sectors cannot be read";
    return o;
  }
  // An error is stored and not returned at once, so that the window is stopped on both paths.
  if (WinError err = ReadMaximum(v, folder / kBlockFileName, &o)) o.error = err;
  StopBlockWindow(folder, window, windowStart);
  return o;
}

ShrinkOutcome ShrinkByMegabytes(char letter, uint64_t megabytes) {
  Located v;
  ShrinkOutcome o = Locate(letter, &v);
  // Zero megabytes ends here, before the volume is locked, so such a call does not disturb its
  // users.
  if (!o.found || megabytes == 0) return o;
  Volume& volume = *v.volume;
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(v.extent.diskNumber, kDriveRead, &drive))
    return Failed(o, err, "the disk of " + Drive(letter) + " cannot be opened");
  if (drive->Attributes().readOnly || drive->Attributes().offline)
    return Failed(o, ERROR_WRITE_PROTECT, "the disk of " + Drive(letter) + " is write-protected");
  // This handle served only for the attribute check; ShortenPartition opens the disk again for
  // writing.
  drive.reset();

  // The order is fixed: lock, dismount, then raw access, so that ntfsresize does not work on a
  // file system that is still mounted.
  if (WinError err = volume.Lock())
    return Failed(o, err, "the drive " + Drive(letter) + " is in use by another program; nothing was changed");
  if (WinError err = volume.Dismount())
    return Failed(o, err, "the drive " + Drive(letter) + " is in use (files are open on it); nothing was changed");
  std::filesystem::path file;
  if (WinError err = volume.BeginRawAccess(&file))
    return Failed(o, err, "the sectors of " + Drive(letter) + " cannot be reached");

  // The maximum of the file system at rest.
  if (WinError err = ReadMaximum(v, file, &o)) return Failed(o, err, "");
  // Shifting more than UINT64_MAX >> 20 megabytes would lose high bits and could turn a huge
  // request into a small one, so it saturates first. The maximum then caps it: 500 MB asked with
  // 90 MiB available gives 94371840 bytes.
  uint64_t desired = std::min<uint64_t>(megabytes > (UINT64_MAX >> 20) ? UINT64_MAX : megabytes << 20, o.maximumBytes);
  if (desired == 0) return o;  // nothing can be taken; the volume is mounted again as it was
  const uint64_t newLength = v.extent.extentLength - desired;
  const std::string size = std::to_string(newLength);

  uint32_t code = 0;
  std::string output;
  // The dry run gets the same size and file as the real one, so a refusal shows up before anything
  // is written.
  if (WinError err = RunResize(v.resizer, {"--no-action", "--size", size, file.string()}, &code, &output))
    return Failed(o, err, "ntfsresize cannot be run");
  if (code != 0)
    return Failed(o, ERROR_INVALID_DATA, "the test run of ntfsresize failed; nothing was changed: " + ResizeComplaint(output));
  if (WinError err = RunResize(v.resizer, {"--force", "--size", size, file.string()}, &code, &output))
    return Failed(o, err, "ntfsresize cannot be run");
  if (code != 0)
    return Failed(o, ERROR_INVALID_DATA, "ntfsresize failed; the partition was left as it was: " + ResizeComplaint(output));

  // The partition may end only behind the file system and its backup boot sector.
  VolumeInformation after;
  // The size is read back from the file system and not taken from the exit code, since cutting the
  // partition too short would cut off its end. This needs the raw file, so it precedes
  // EndRawAccess.
  if (WinError err = ProbeVolumeFile(file, 0, v.extent.extentLength, &after))
    return Failed(o, err, "the shrunk file system cannot be read back; the partition was left as it was");
  // The NTFS sector count leaves out the backup boot sector, hence the + 1. With 512-byte sectors
  // and a new length of 1073741824, totalSectors may be at most 2097151.
  if (after.kind != FileSystemKind::kNtfs || !after.bytesPerSector ||
      (after.totalSectors + 1) * after.bytesPerSector > newLength)
    return Failed(o, ERROR_INVALID_DATA, "the file system does not end inside the new size; the partition was left as it was");
  // Raw access ends before the partition table is rewritten; file is not used after this.
  volume.EndRawAccess();

  if (WinError err = ShortenPartition(v.extent, newLength, &o.detail))
    return Failed(o, err, o.detail + " (the file system is smaller already; the space is not freed yet)");
  // Set only once the partition entry is shorter, so a failure in the steps before reports 0 bytes
  // taken even if the file system has shrunk.
  o.shrunkBytes = desired;
  // The stage stays 0 here, so ShrinkVolume still answers 1 and the mount error is found only in
  // the last error.
  if (WinError err = volume.Unlock()) {
    o.error = err;
    o.detail = "the volume was shrunk but could not be mounted again";
  }
  return o;
}

int32_t QueryMaxShrink(char letter, uint64_t* maxMb) {
  lastErrorValue = 0;
  stageValue = 0;
  ShrinkOutcome o = QueryShrink(letter);
  // The query records only the early stages: a found volume whose maximum cannot be learnt
  // still answers 1, with *maxMb unchanged.
  if (!o.found) Record(o);
  // The maximum is a multiple of 1 MiB, so the shift loses nothing: 94371840 gives 90.
  if (o.found && o.maximumKnown && maxMb) *maxMb = o.maximumBytes >> 20;
  return o.found ? 1 : 0;
}

int32_t ShrinkVolume(char letter, uint64_t megabytes) {
  lastErrorValue = 0;
  stageValue = 0;
  ShrinkOutcome o = ShrinkByMegabytes(letter, megabytes);
  Record(o);
  // found alone is not enough, as Failed keeps it true. A request for 0 MB on a volume that can
  // shrink answers 1.
  return o.found && o.stage == kShrinkStageNone ? 1 : 0;
}

uint32_t GetShrinkError(uint32_t* lastError, uint32_t* stage) {
  // The stage is read once, so the return value and *stage agree even if another call changes it
  // in between.
  uint32_t s = stageValue;
  if (lastError) *lastError = lastErrorValue;
  if (stage) *stage = s;
  return s;
}

int32_t FillShrinkOps(ShrinkOps* table, uint32_t tableSize) {
  if (!table || tableSize != sizeof(ShrinkOps)) return 0;
  table->queryMaxShrink = SlotQueryMaxShrink;
  table->shrinkVolume = SlotShrinkVolume;
  table->getShrinkError = SlotGetShrinkError;
  return 1;
}

void SetResizeProgram(const std::filesystem::path& program) {
  std::lock_guard<std::mutex> lock(programLock);
  programOverride = program;
  // An empty path withdraws the override. A path that cannot be executed is kept and makes Locate
  // stop with kShrinkStageNoResizer.
  programOverridden = !program.empty();
}

}  // namespace kelvara::shrink
