#include "disk/disk_operation.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <thread>

#include "disk/format_volume.h"
#include "platform/block_device.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"
#include "platform/drive_letters.h"
#include "platform/machine_root.h"
#include "platform/message_catalogue.h"
#include "platform/virtual_disk.h"
#include "securevol/random_source.h"

namespace kelvara {
namespace {

// A volume of the disk still mounted somewhere vetoes the eject.
bool DiskHasMountedLetter(uint32_t disk) {
  MachineRoot root = MachineRoot::Current();
  DriveLetterSnapshot snapshot = DriveLetterSnapshot::Take();
  for (const auto& e : snapshot.Entries())
    if (e.onDisk && e.extent.diskNumber == disk && IsMountPoint(root.DriveMountPoint(e.letter))) return true;
  return false;
}

// A loop device over the image (a kernel mount of one of its partitions) holds the disk.
bool ImageHasLoopDevice(const std::filesystem::path& image) {
  std::error_code ec;
  std::filesystem::path wanted = std::filesystem::weakly_canonical(image, ec);
  for (const auto& dev : std::filesystem::directory_iterator("/sys/block", ec)) {
    std::ifstream backing(dev.path() / "loop" / "backing_file");
    std::string file;
    if (backing && std::getline(backing, file) && file == wanted.string()) return true;
  }
  return false;
}

// Ejects a virtual disk: nobody else may hold it open (the driver serving one of its secure
// volumes, a program reading it); then it is detached from the machine.
WinError EjectVirtualDisk(uint32_t disk) {
  MachineRoot root = MachineRoot::Current();
  VirtualDisks disks(root);
  VirtualDiskSpec spec;
  if (disks.Load(disk, &spec) != ERROR_SUCCESS || !spec.attached) return ERROR_FILE_NOT_FOUND;
  if (DiskHasMountedLetter(disk) || ImageHasLoopDevice(disks.ImagePath(disk))) return ERROR_BUSY;
  {
    std::unique_ptr<PhysicalDrive> exclusive;
    if (WinError err = OpenVirtualDrive(root, disk, kDriveRead, kShareNone, &exclusive)) return err;
    exclusive->Flush();
  }
  return disks.SetAttached(disk, false);
}

// Whether a process other than this one has the device (or one of its partitions) open.
bool DeviceHeldByOthers(const BlockDeviceInfo& info) {
  struct stat device {};
  if (::stat(info.devicePath.c_str(), &device) != 0) return false;
  std::vector<dev_t> numbers{device.st_rdev};
  std::error_code ec;
  for (const auto& part : std::filesystem::directory_iterator("/sys/block/" + info.name, ec)) {
    std::ifstream dev(part.path() / "dev");
    unsigned major = 0, minor = 0;
    char colon = 0;
    if (part.path().filename().string().rfind(info.name, 0) == 0 && dev >> major >> colon >> minor)
      numbers.push_back(makedev(major, minor));
  }
  std::string self = std::to_string(::getpid());
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == self) continue;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdError)) {
      struct stat target {};
      if (::stat(fd.path().c_str(), &target) != 0 || !S_ISBLK(target.st_mode)) continue;
      for (dev_t n : numbers)
        if (target.st_rdev == n) return true;
    }
  }
  return false;
}

// Ejects a block device: it must not be held by anyone (a mounted partition, an open reader);
// a loop device is detached from its file, any other device is removed from the SCSI bus.
WinError EjectBlockDevice(uint32_t disk) {
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(disk, kDriveRead, &drive)) return err;
  auto* block = dynamic_cast<BlockDeviceDrive*>(drive.get());
  if (!block) return ERROR_FILE_NOT_FOUND;
  BlockDeviceInfo info = block->Info();
  drive.reset();
  if (DiskHasMountedLetter(disk) || DeviceHeldByOthers(info)) return ERROR_BUSY;
  ::sync();
  int fd = ::open(info.devicePath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? ERROR_BUSY : LastWinError();
  WinError result = ERROR_SUCCESS;
  if (info.name.rfind("loop", 0) == 0) {
    if (::ioctl(fd, LOOP_CLR_FD, 0) != 0) result = errno == EBUSY ? ERROR_BUSY : LastWinError();
    ::close(fd);
    return result;
  }
  ::close(fd);
  std::ofstream remove("/sys/block/" + info.name + "/device/delete");
  if (!remove) return ERROR_NOT_SUPPORTED;
  remove << "1\n";
  remove.flush();
  return remove ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// Sleeps out what is left of the pause the operation has always made, once its event was seen.
class OriginalPause {
 public:
  explicit OriginalPause(const DiskOpServices& services) : services_(services), begin_(Clock::now()) {}
  void SleepRest(uint32_t pauseMs) const {
    if (!services_.keepOriginalPauses || !services_.sleep) return;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin_).count();
    if (spent < pauseMs) services_.sleep(pauseMs - static_cast<uint32_t>(spent));
  }
  uint32_t SpentMs() const {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin_).count());
  }

 private:
  using Clock = std::chrono::steady_clock;
  const DiskOpServices& services_;
  Clock::time_point begin_;
};

}  // namespace

bool WaitForEvent(const DiskOpServices& services, uint32_t maxMs, const std::function<bool()>& done,
                  uint32_t pollMs) {
  if (!services.waitUntil) {
    if (services.sleep) services.sleep(maxMs);
    return done();
  }
  OriginalPause pause(services);
  // A wait that did not see its event has used its whole bound already.
  if (!services.waitUntil(maxMs, done)) return false;
  // A polling wait ended at the first look after the event: a whole number of polls, at least one.
  uint32_t original = maxMs;
  if (pollMs) original = std::min(maxMs, std::max<uint32_t>(1, (pause.SpentMs() + pollMs - 1) / pollMs) * pollMs);
  pause.SleepRest(original);
  return true;
}

void WaitForDiskToSettle(const DiskOpServices& services, uint32_t maxMs) {
  if (!services.waitDiskSettled) {
    if (services.sleep) services.sleep(maxMs);
    return;
  }
  OriginalPause pause(services);
  services.waitDiskSettled(maxMs);
  pause.SleepRest(maxMs);
}

DiskOpServices DefaultDiskOpServices(std::function<void(uint32_t ms)> sleep) {
  DiskOpServices s;
  s.sleep = sleep ? std::move(sleep)
                  : [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // The first look is at once; then ever longer pauses, at most a tenth of the bound, so that an
  // event is seen soon after it happens and a bound of seconds costs some twenty looks.
  s.waitUntil = [sleep = s.sleep](uint32_t maxMs, const std::function<bool()>& done) {
    uint32_t waited = 0, step = 2;
    const uint32_t maxStep = std::max<uint32_t>(maxMs / 10, 2);
    while (!done()) {
      if (waited >= maxMs) return false;
      uint32_t pause = std::min({step, maxStep, maxMs - waited});
      sleep(pause);
      waited += pause;
      step *= 2;
    }
    return true;
  };
  // udev keeps /run/udev/queue while it has events to work through; without udev there is
  // nothing to wait for.
  s.waitDiskSettled = [wait = s.waitUntil](uint32_t maxMs) {
    wait(maxMs, [] {
      std::error_code ec;
      return !std::filesystem::exists("/run/udev/queue", ec);
    });
  };
  // The mount manager reacts to a changed partition table the way Windows' does: a scan gives new
  // volumes their letters and drops the letters of volumes that are gone.
  s.logicalDrives = [] {
    ScanVolumes();
    return GetLogicalDrives();
  };
  s.findDriveLetter = [](uint32_t disk, uint64_t start, uint64_t length, bool exact) -> char {
    DriveLetterSnapshot snapshot = DriveLetterSnapshot::Take();
    for (const auto& e : snapshot.Entries()) {
      if (!e.onDisk || e.extent.diskNumber != disk) continue;
      if (exact ? (e.extent.startingOffset == start && e.extent.extentLength == length)
                : (e.extent.startingOffset >= start &&
                   e.extent.startingOffset + e.extent.extentLength <= start + length))
        return e.letter;
    }
    return 0;
  };
  s.lettersOfDisk = [](uint32_t disk) {
    std::string letters;
    DriveLetterSnapshot snapshot = DriveLetterSnapshot::Take();
    for (const auto& e : snapshot.Entries())
      if (e.onDisk && e.extent.diskNumber == disk && e.letter > 'B') letters += e.letter;
    return letters;
  };
  // New disks' identities (MBR signature, GPT GUIDs) come from the system's random gatherer.
  s.randomU32 = MakeRandomU32;
  s.randomGuid = MakeRandomGuid;
  sleep = s.sleep;
  s.runFormat = [sleep](char letter, uint64_t size, bool withLabel) {
    return RunFormat(letter, size, withLabel, sleep);
  };
  s.prepareVolumeForRemoval = [sleep](char letter) {
    {
      std::unique_ptr<Volume> volume;
      if (Volume::Open(letter, &volume) != ERROR_SUCCESS) return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (DismountLetter(letter) == ERROR_SUCCESS) break;
      sleep(500);
    }
    return true;
  };
  s.ejectDisk = [](uint32_t disk) -> WinError {
    VirtualDiskSpec spec;
    if (VirtualDisks(MachineRoot::Current()).Load(disk, &spec) == ERROR_SUCCESS) return EjectVirtualDisk(disk);
    return EjectBlockDevice(disk);
  };
  return s;
}

std::string FormatMessageText(uint32_t id, long long a) {
  std::string format = GetMessageText(id);
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format.c_str(), a);
  return buffer;
}

std::string FormatMessageText(uint32_t id, long long a, long long b) {
  std::string format = GetMessageText(id);
  // The catalogue's texts take int arguments ("%d"); pass them as such.
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<int>(a), static_cast<int>(b));
  return buffer;
}

std::string JoinMessages(const std::string& first, const std::string& second) { return first + "\n\n" + second; }

void LeavePendingError(FrameSink& sink, const std::string& text, uint32_t captionId, WinError code) {
  PendingError error;
  error.text = text;
  error.caption = GetMessageText(captionId);
  error.errorCode = code;
  error.boxType = kBoxIconStop;
  sink.SetPendingError(error);
}

void EndDiskWork(FrameSink& sink) {
  sink.PostFrameCommand(kFrameRefresh);
  sink.PostFrameCommand(kFrameCloseBusyPopup);
}

bool WriteAt(PhysicalDrive& disk, uint64_t offset, const void* buffer, uint32_t length) {
  if (disk.Seek(offset) != ERROR_SUCCESS) return false;
  uint32_t done = 0;
  return disk.Write(buffer, length, &done) == ERROR_SUCCESS && done == length;
}

bool TargetMatchesDisk(const DiskOpTarget& target) {
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(target.diskNumber, kDriveRead, &drive) != ERROR_SUCCESS) return false;
  DiskGeometry g = drive->Geometry();
  if (g.sizeBytes != target.diskSizeBytes || g.bytesPerSector != target.bytesPerSector) return false;
  DriveLayout layout;
  WinError err = GetDriveLayout(*drive, &layout);
  if (err != ERROR_SUCCESS && layout.style != kStyleRaw) return false;
  if (layout.style != target.style) return false;
  if (target.wholeDisk) return true;
  bool isPartition = target.partitionNumber != 0;
  for (const auto& e : layout.entries) {
    bool used = e.partitionNumber != 0;
    if (isPartition) {
      if (used && e.partitionNumber == target.partitionNumber && e.startingOffset == target.start &&
          e.partitionLength == target.length)
        return true;
      continue;
    }
    // A free stretch is current while no partition overlaps it.
    if (used && e.startingOffset < target.start + target.length &&
        target.start < e.startingOffset + e.partitionLength)
      return false;
  }
  return !isPartition && target.start + target.length <= g.sizeBytes;
}

}  // namespace kelvara
