// The machine's disks read on a thread of their own, so that a disk that does not answer never
// holds the window: the scan is waited for at most a bounded time. When it runs over, the disks
// read so far are used, the disk being read and those after it count as not known this time (not
// shown, their volumes left alone), and the stuck read finishes on its own thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_record.h"

namespace kelvara {

class DiskInventory;

inline constexpr std::chrono::milliseconds kDiskScanLimit{4000};

struct ScannedDisk {
  uint32_t number = 0;
  std::shared_ptr<DiskRecord> record;
  std::string lettersOfDisk;  // the inventory's letters of the disk, in table order
};

struct DiskScan {
  std::vector<ScannedDisk> disks;  // in disk-number order
  bool complete = true;            // false: the scan ran over its limit
  uint32_t firstUnknown = 0;       // with complete false: the disk being read then
  // Whether disk number was read (and did not read) in this scan: false for unknown numbers.
  bool KnownMissing(uint32_t number) const;
  bool Has(uint32_t number) const;
};

// The inventory a scan uses (the machine's own by default; tests give a slow one).
using InventoryFactory = std::function<std::unique_ptr<DiskInventory>()>;

// Reads disk numbers 0 to 127, waiting at most limit.
DiskScan ScanDisks(std::chrono::milliseconds limit = kDiskScanLimit, InventoryFactory factory = {});

}  // namespace kelvara
