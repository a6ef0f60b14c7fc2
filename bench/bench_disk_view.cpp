// A refresh of the disk view as the frame runs it: Rebuild (mount query, the inventory of disk
// numbers 0 to 127, the secure-header probe of each candidate, the rows, cells and list items),
// the re-selection of RepaintPanels, and drawing the whole view into an image. Four virtual disks
// with 20 partitions in all (two MBR disks with four primaries each, two GPT disks with six each,
// two of them secure volumes). The reference in the same run is the bare inventory read of the
// same disks. Target: the whole refresh under 50 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/frame/application.h"
#include "app/view/disk_view.h"
#include "disk/classification.h"
#include "disk/inventory.h"
#include "driverctl/volume_formatter.h"
#include "platform/drive_layout.h"
#include "platform/machine_root.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

PartitionEntry Entry(uint32_t style, uint64_t start, uint64_t length, bool secure) {
  PartitionEntry e;
  e.style = style;
  e.startingOffset = start;
  e.partitionLength = length;
  e.rewritePartition = true;
  e.mbr.partitionType = secure ? 0x12 : 0x07;
  e.mbr.hiddenSectors = static_cast<uint32_t>(start / 512);
  e.gpt.partitionType = kGptTypeBasicData;
  e.gpt.partitionId.bytes.fill(static_cast<uint8_t>(start >> 20));
  e.gpt.attributes = secure ? kSecureGptAttributes : 0;
  return e;
}

class Machine {
 public:
  Machine() {
    char pattern[] = "/tmp/kelvara-bench-view-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("KELVARA_ROOT", root_.c_str(), 1);
    MachineRoot root(root_);
    root.EnsureLayout();
    VirtualDisks disks(root);
    for (uint32_t n = 0; n < 4; ++n) {
      VirtualDiskSpec spec;
      spec.sizeBytes = 1ull << 30;
      spec.busType = kBusSata;
      disks.Create(spec, static_cast<int>(n), nullptr);
      const uint32_t style = n < 2 ? kStyleMbr : kStyleGpt;
      std::unique_ptr<PhysicalDrive> drive;
      PhysicalDrive::Open(n, kDriveReadWrite, &drive);
      CreateDiskRequest create;
      create.style = style;
      create.mbrSignature = 0x1000 + n;
      create.diskId.bytes.fill(static_cast<uint8_t>(n + 1));
      CreateDisk(*drive, create);
      DriveLayout layout;
      GetDriveLayout(*drive, &layout);
      layout.entries.clear();
      const int count = style == kStyleMbr ? 4 : 6;
      for (int i = 0; i < count; ++i)
        layout.entries.push_back(Entry(style, (1 + 100 * i) * kMiB, 90 * kMiB, n == 2 && i < 2));
      SetDriveLayout(*drive, layout);
      if (n == 2) {
        for (int i = 0; i < 2; ++i) {
          char password[] = "bench";
          WinError error = 0;
          CreateSecureHeader(n, drive.get(), spec.sizeBytes, (1 + 100 * i) * kMiB, 90 * kMiB, "bench", password, 1,
                             4, 512, &error, nullptr, nullptr, FormatVolume);
        }
      }
    }
  }
  ~Machine() { std::filesystem::remove_all(root_); }

 private:
  std::filesystem::path root_;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void BM_InventoryRead(benchmark::State& state) {
  TheMachine();
  auto record = std::make_unique<DiskRecord>();
  for (auto _ : state) {
    DiskInventory inventory;
    inventory.BuildVolumeExtentTable();
    int found = 0;
    for (uint32_t n = 0; n <= kMaxDiskNumber; ++n) {
      std::memset(record.get(), 0, sizeof(DiskRecord));
      found += inventory.ReadDisk(n, record.get()) ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_InventoryRead)->Unit(benchmark::kMillisecond);

void BM_ViewRefresh(benchmark::State& state) {
  TheMachine();
  Application app;
  DiskView view(nullptr);
  view.resize(900, 560);
  view.show();
  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  size_t cells = 0;
  for (auto _ : state) {
    view.Rebuild();
    view.RepaintPanels();
    view.OnRemoteListing(1102, {});  // the listing ends: no server
    QPainter painter(&image);
    view.render(&painter);
    painter.end();
    cells = 0;
    for (auto& row : view.Rows()) cells += row->cells.size();
  }
  state.counters["rows"] = static_cast<double>(view.Rows().size());
  state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_ViewRefresh)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
