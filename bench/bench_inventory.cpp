// A refresh of the disk map: the extent table, then ReadDisk for every disk number 0 to 127,
// with four virtual disks present (MBR with logical drives, GPT, empty MBR, RAW). The reference
// in the same run reads only the four existing numbers, so the difference is what the 124
// numbers without a disk cost. Target: the whole refresh under 20 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "disk/inventory.h"
#include "platform/drive_layout.h"
#include "platform/drive_letters.h"
#include "platform/virtual_disk.h"

namespace kelvara {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

PartitionEntry Entry(uint32_t style, uint64_t start, uint64_t length, uint8_t type) {
  PartitionEntry e;
  e.style = style;
  e.startingOffset = start;
  e.partitionLength = length;
  e.rewritePartition = true;
  e.mbr.partitionType = type;
  e.gpt.partitionType = kGptTypeBasicData;
  e.gpt.partitionId.bytes.fill(static_cast<uint8_t>(start >> 20));
  return e;
}

// A machine root of its own with the four disks, made once.
class Machine {
 public:
  Machine() {
    char pattern[] = "/tmp/kelvara-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("KELVARA_ROOT", root_.c_str(), 1);
    MachineRoot root(root_);
    root.EnsureLayout();
    VirtualDisks disks(root);
    for (int i = 0; i < 4; ++i) {
      VirtualDiskSpec spec;
      spec.sizeBytes = 1ull << 30;
      spec.removable = false;
      spec.busType = kBusSata;
      disks.Create(spec, i, nullptr);
    }
    std::unique_ptr<PhysicalDrive> drive;
    // Disk 0: MBR with two primaries, an extended partition and two logical drives, lettered.
    if (PhysicalDrive::Open(0, kDriveReadWrite, &drive) == ERROR_SUCCESS) {
      CreateDiskRequest create;
      create.mbrSignature = 0xB0B0B0B0;
      DriveLayout layout;
      if (CreateDisk(*drive, create) == ERROR_SUCCESS && GetDriveLayout(*drive, &layout) == ERROR_SUCCESS) {
        layout.entries.resize(12, Entry(kStyleMbr, 0, 0, 0));
        layout.entries[0] = Entry(kStyleMbr, kMiB, 100 * kMiB, 7);
        layout.entries[1] = Entry(kStyleMbr, 200 * kMiB, 100 * kMiB, 7);
        layout.entries[2] = Entry(kStyleMbr, 400 * kMiB, 400 * kMiB, 0x0F);
        layout.entries[4] = Entry(kStyleMbr, 401 * kMiB, 100 * kMiB, 7);
        layout.entries[5] = Entry(kStyleMbr, 550 * kMiB, 200 * kMiB, 0x05);
        layout.entries[8] = Entry(kStyleMbr, 551 * kMiB, 100 * kMiB, 7);
        if (SetDriveLayout(*drive, layout) == ERROR_SUCCESS) {
          DefineDriveLetter('E', VolumeIdentity::MbrPartition(0xB0B0B0B0, kMiB));
          DefineDriveLetter('F', VolumeIdentity::MbrPartition(0xB0B0B0B0, 401 * kMiB));
        }
      }
    }
    // Disk 1: GPT with three partitions, one lettered.
    if (PhysicalDrive::Open(1, kDriveReadWrite, &drive) == ERROR_SUCCESS) {
      CreateDiskRequest create;
      create.style = kStyleGpt;
      DriveLayout layout;
      if (CreateDisk(*drive, create) == ERROR_SUCCESS && GetDriveLayout(*drive, &layout) == ERROR_SUCCESS) {
        for (uint64_t start : {1ull, 300ull, 600ull}) layout.entries.push_back(Entry(kStyleGpt, start * kMiB, 200 * kMiB, 0));
        if (SetDriveLayout(*drive, layout) == ERROR_SUCCESS)
          DefineDriveLetter('G', VolumeIdentity::GptPartition(layout.entries[1].gpt.partitionId));
      }
    }
    // Disk 2: an empty MBR; disk 3 stays RAW.
    if (PhysicalDrive::Open(2, kDriveReadWrite, &drive) == ERROR_SUCCESS) {
      CreateDiskRequest create;
      CreateDisk(*drive, create);
    }
  }
  ~Machine() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void Refresh(benchmark::State& state, uint32_t lastNumber) {
  TheMachine();
  auto record = std::make_unique<DiskRecord>();
  uint32_t listed = 0;
  for (auto _ : state) {
    DiskInventory inventory;
    inventory.BuildVolumeExtentTable();
    listed = 0;
    for (uint32_t n = 0; n <= lastNumber; ++n) {
      std::memset(record.get(), 0, sizeof(DiskRecord));
      if (inventory.ReadDisk(n, record.get())) ++listed;
    }
    benchmark::DoNotOptimize(record->recordCount);
  }
  state.counters["disks"] = listed;
  if (listed != 4) state.SkipWithError("the four virtual disks were not all listed");
}

// The whole refresh: 128 disk numbers.
void BM_RefreshAll128Numbers(benchmark::State& state) { Refresh(state, 127); }
// The reference: only the four numbers that hold disks.
void BM_ReferenceFourExistingDisks(benchmark::State& state) { Refresh(state, 3); }

BENCHMARK(BM_ReferenceFourExistingDisks)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RefreshAll128Numbers)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kelvara

BENCHMARK_MAIN();
