#include "platform/disk_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/drive_layout.h"
#include "platform/physical_drive.h"

namespace kelvara {

namespace {

std::filesystem::path LockFolder() { return MachineRoot::Current().RunDir() / "disks"; }
std::filesystem::path LockPath(uint32_t disk) { return LockFolder() / ("disk" + std::to_string(disk) + ".lock"); }
std::filesystem::path NotePath(uint32_t disk) { return LockFolder() / ("disk" + std::to_string(disk) + ".new-header"); }

bool ReadNote(uint32_t disk, uint64_t* start) {
  std::ifstream in(NotePath(disk));
  std::string text;
  if (!std::getline(in, text) || text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *start = value;
  return true;
}

// The header noted at start is wiped unless a partition entry now covers it.
void WipeAbandonedHeader(uint32_t disk) {
  uint64_t start = 0;
  std::error_code ec;
  if (!std::filesystem::exists(NotePath(disk), ec)) return;
  if (!ReadNote(disk, &start)) {
    std::filesystem::remove(NotePath(disk), ec);
    return;
  }
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(disk, kDriveReadWrite, kShareReadWrite, &drive) != ERROR_SUCCESS) return;  // try next time
  DriveLayout layout;
  if (GetDriveLayout(*drive, &layout) != ERROR_SUCCESS) return;
  for (const auto& e : layout.entries)
    if (e.partitionNumber != 0 && e.partitionLength != 0 && e.startingOffset <= start &&
        start < e.startingOffset + e.partitionLength) {
      std::filesystem::remove(NotePath(disk), ec);  // its entry was written: a volume, not debris
      return;
    }
  uint64_t size = drive->Geometry().sizeBytes;
  if (start < size) {
    uint64_t length = std::min<uint64_t>(kNewVolumeHeaderAreaBytes, size - start);
    std::vector<uint8_t> zeros(static_cast<size_t>(length), 0);
    if (drive->WriteExact(start, zeros.data(), static_cast<uint32_t>(zeros.size())) != ERROR_SUCCESS) return;
    std::fprintf(stderr, "disk %u: wiped the header a new volume left at %llu without its partition entry\n", disk,
                 static_cast<unsigned long long>(start));
  }
  std::filesystem::remove(NotePath(disk), ec);
}

}  // namespace

namespace {
// The locks this process holds, by disk: one operation of the program may take the same disk's
// lock again while it holds it (the properties of a new volume open inside its creation), and
// an flock of a second descriptor would wait for the process itself.
std::mutex gHeldMutex;
std::map<uint32_t, std::pair<int, int>> gHeld;  // disk -> descriptor, holders
}  // namespace

DiskWriteLock::DiskWriteLock(uint32_t disk) : disk_(disk) {
  {
    std::lock_guard guard(gHeldMutex);
    if (auto it = gHeld.find(disk); it != gHeld.end()) {
      ++it->second.second;
      fd_ = it->second.first;
      return;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(LockFolder(), ec);
  int fd = ::open(LockPath(disk).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return;
  }
  {
    std::lock_guard guard(gHeldMutex);
    gHeld[disk] = {fd, 1};
  }
  fd_ = fd;
  WipeAbandonedHeader(disk);
}

DiskWriteLock::~DiskWriteLock() {
  if (fd_ < 0) return;
  std::lock_guard guard(gHeldMutex);
  auto it = gHeld.find(disk_);
  if (it == gHeld.end() || --it->second.second > 0) return;
  ::close(it->second.first);
  gHeld.erase(it);
}

WinError DiskWriteLock::NoteUncoveredHeader(uint32_t disk, uint64_t start) {
  std::error_code ec;
  std::filesystem::create_directories(LockFolder(), ec);
  std::filesystem::path tmp = NotePath(disk);
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << start << "\n";
    out.flush();
    if (!out) return ERROR_WRITE_FAULT;
  }
  std::filesystem::rename(tmp, NotePath(disk), ec);
  return ec ? WinErrorFromErrno(ec.value()) : ERROR_SUCCESS;
}

void DiskWriteLock::ForgetUncoveredHeader(uint32_t disk) {
  std::error_code ec;
  std::filesystem::remove(NotePath(disk), ec);
}

}  // namespace kelvara
