// The write lock of one disk, shared by every program of a machine root. An operation that writes
// a disk's partition table or a secure-volume header holds it from its last look at the disk
// (the selection check) to its last write, so that two programs never pick the same free region
// or write one header over another: the second waits, then finds its selection outdated.
//
// The lock is an flock on <root>/run/disks/<N>.lock, so a holder that dies lets go at once;
// within one process it is shared (taking it again while it is held does not wait). The
// same folder keeps a note of a new volume's header that has been written into free space but is
// not yet covered by its partition entry; whoever takes the lock next and finds the note with no
// entry over that space (the writer died between the two writes) wipes the header, so nothing in
// unallocated space still opens with the password.
#pragma once
#include <cstdint>
#include <filesystem>

#include "platform/machine_root.h"
#include "platform/win_error.h"

namespace kelvara {

class DiskWriteLock {
 public:
  // Waits for the disk's lock; then wipes an abandoned new-volume header (above).
  explicit DiskWriteLock(uint32_t disk);
  ~DiskWriteLock();
  DiskWriteLock(const DiskWriteLock&) = delete;
  DiskWriteLock& operator=(const DiskWriteLock&) = delete;

  // False when the lock file could not be made (the operation goes on unguarded, as before).
  bool Held() const { return fd_ >= 0; }

  // The note of a header about to be written at `start` (the partition's first byte; its header
  // area is the first MiB), and its removal once the partition entry covers it or the header has
  // been destroyed.
  static WinError NoteUncoveredHeader(uint32_t disk, uint64_t start);
  static void ForgetUncoveredHeader(uint32_t disk);

 private:
  uint32_t disk_;
  int fd_ = -1;
};

// The header area of a new volume: the first MiB of its partition.
inline constexpr uint64_t kNewVolumeHeaderAreaBytes = 1ull << 20;

}  // namespace kelvara
