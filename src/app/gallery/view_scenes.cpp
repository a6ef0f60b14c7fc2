// The disk view's pictures: the main frame in both modes over the gallery root's virtual disks
// (the default USB disk with a plain and a secure volume, a GPT disk with a logged-out secure
// volume and free space, and a RAW disk), with a cell selected.
#include <QCoreApplication>
#include <cstring>

#include "app/frame/application.h"
#include "app/frame/main_frame.h"
#include "app/view/disk_view.h"
#include "disk/classification.h"
#include "driverctl/volume_formatter.h"
#include "frame_scenes.h"
#include "platform/drive_layout.h"
#include "platform/machine_root.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
#include "securevol/ansi_text.h"
#include "securevol/secure_header.h"

namespace kelvara::gallery {

namespace {

constexpr uint64_t kMiB = 1ull << 20;

uint32_t NewDisk(uint64_t size, uint32_t bus, const char* product) {
  VirtualDiskSpec spec;
  spec.sizeBytes = size;
  spec.busType = bus;
  spec.product = product;
  uint32_t number = 0;
  VirtualDisks(MachineRoot::Current()).Create(spec, -1, &number);
  return number;
}

PartitionEntry Entry(uint32_t style, uint64_t start, uint64_t length, uint8_t mbrType, uint64_t gptAttributes,
                     const char* gptName, uint8_t id) {
  PartitionEntry e;
  e.style = style;
  e.startingOffset = start;
  e.partitionLength = length;
  e.rewritePartition = true;
  e.mbr.partitionType = mbrType;
  e.mbr.hiddenSectors = static_cast<uint32_t>(start / 512);
  e.gpt.partitionType = kGptTypeBasicData;
  e.gpt.partitionId.bytes.fill(id);
  e.gpt.attributes = gptAttributes;
  e.gpt.name = MakeGptName(gptName);
  return e;
}

void LayOut(uint32_t disk, uint32_t style, std::vector<PartitionEntry> entries) {
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(disk, kDriveReadWrite, &drive) != ERROR_SUCCESS) return;
  CreateDiskRequest create;
  create.style = style;
  create.mbrSignature = 0x5EC0DE00 + disk;
  create.diskId.bytes.fill(static_cast<uint8_t>(0x40 + disk));
  if (CreateDisk(*drive, create) != ERROR_SUCCESS) return;
  DriveLayout layout;
  if (GetDriveLayout(*drive, &layout) != ERROR_SUCCESS) return;
  if (style == kStyleMbr) {
    while (entries.size() < 4) entries.push_back(PartitionEntry{});
  }
  layout.entries = std::move(entries);
  SetDriveLayout(*drive, layout);
}

void SecureVolume(uint32_t disk, uint64_t start, uint64_t length, const char* aliasUtf8) {
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(disk, kDriveReadWrite, &drive) != ERROR_SUCCESS) return;
  std::string alias;
  Utf8ToAnsi(aliasUtf8, &alias);
  char password[] = "gallery";
  WinError error = 0;
  CreateSecureHeader(disk, drive.get(), drive->Geometry().sizeBytes, start, length, alias, password, 1, 4,
                     drive->Geometry().bytesPerSector, &error, nullptr, nullptr, FormatVolume);
}

// The gallery root's disks, made once.
void MakeDisks() {
  static bool made = false;
  if (made) return;
  made = true;
  const uint32_t usb = NewDisk(1024 * kMiB, kBusUsb, "Virtual USB");
  LayOut(usb, kStyleMbr, {Entry(kStyleMbr, kMiB, 300 * kMiB, 0x07, 0, "", 1),
                          Entry(kStyleMbr, 301 * kMiB, 200 * kMiB, 0x12, 0, "", 2)});
  SecureVolume(usb, 301 * kMiB, 200 * kMiB, "개인 금고");
  const uint32_t gpt = NewDisk(512 * kMiB, kBusSata, "Data Disk");
  LayOut(gpt, kStyleGpt, {Entry(kStyleGpt, kMiB, 100 * kMiB, 0, 0, kSimpleGptName, 3),
                          Entry(kStyleGpt, 101 * kMiB, 64 * kMiB, 0, kSecureGptAttributes, kSecureGptName, 4)});
  SecureVolume(gpt, 101 * kMiB, 64 * kMiB, "");
  NewDisk(64 * kMiB, kBusNvme, "Blank Disk");
}

QImage ViewScene(bool adminMode) {
  MakeDisks();
  Application app;
  app.settings.adminMode = adminMode ? 1 : 0;
  CMainFrame frame(app, FrameServices{});
  frame.Create(false);
  frame.show();
  for (int i = 0; i < 8; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Select the secure volume of the USB disk, as a click does.
  for (auto& row : frame.View()->Rows())
    for (auto& cell : row->cells)
      if (cell->kind == CellKind::kSecure && row->whole.disk.busType == kBusUsb) frame.View()->Select(&cell->selection);
  QImage image = RenderWidget(&frame);
  app.exiting = true;
  return image;
}

}  // namespace

std::vector<Scene> RenderViewScenes() {
  std::vector<Scene> scenes;
  scenes.push_back({"view_admin.png", ViewScene(true)});
  scenes.push_back({"view_normal.png", ViewScene(false)});
  return scenes;
}

}  // namespace kelvara::gallery
