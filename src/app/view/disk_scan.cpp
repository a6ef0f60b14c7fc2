/*
 * Reads the disks on a detached thread and returns what has arrived once the thread finishes or
 * the limit passes. Caller and thread share a ScanState through a shared_ptr, so a thread still
 * stuck in a read keeps valid state after ScanDisks returns. The lock covers only the exchange of
 * results, not the reads.
 */
#include "app/view/disk_scan.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "disk/inventory.h"
#include "platform/physical_drive.h"

namespace kelvara {

namespace {
// Shared by the waiting window and the scanning thread, which may outlive the wait.
struct ScanState {
  std::mutex lock;
  std::condition_variable done;
  std::vector<ScannedDisk> disks;
  uint32_t reading = 0;
  bool finished = false;
};
}  // namespace

bool DiskScan::Has(uint32_t number) const {
  for (const ScannedDisk& disk : disks)
    if (disk.number == number) return true;
  return false;
}

bool DiskScan::KnownMissing(uint32_t number) const {
  // If time ran out while disk 3 was read, an absent disk 2 is missing, but 3 and above are
  // unknown.
  if (!complete && number >= firstUnknown) return false;
  return !Has(number);
}

DiskScan ScanDisks(std::chrono::milliseconds limit, InventoryFactory factory) {
  auto state = std::make_shared<ScanState>();
  std::thread([state, factory = std::move(factory)] {
    std::unique_ptr<DiskInventory> inventory = factory ? factory() : std::make_unique<DiskInventory>();
    inventory->BuildVolumeExtentTable();
    for (uint32_t number = 0; number <= kMaxDiskNumber; ++number) {
      {
        std::lock_guard guard(state->lock);
        // Published before the read, so that a timeout can tell which disk was being read.
        state->reading = number;
      }
      auto record = std::make_shared<DiskRecord>();
      std::memset(record.get(), 0, sizeof(DiskRecord));
      if (!inventory->ReadDisk(number, record.get())) continue;
      ScannedDisk disk{number, std::move(record), inventory->LettersOfDisk(number)};
      std::lock_guard guard(state->lock);
      state->disks.push_back(std::move(disk));
    }
    std::lock_guard guard(state->lock);
    state->finished = true;
    state->done.notify_all();
  }).detach();

  std::unique_lock guard(state->lock);
  DiskScan scan;
  scan.complete = state->done.wait_for(guard, limit, [&] { return state->finished; });
  // Copied, not moved, because after a timeout the thread may still append to this list.
  scan.disks = state->disks;
  if (!scan.complete) scan.firstUnknown = state->reading;
  return scan;
}

}  // namespace kelvara
