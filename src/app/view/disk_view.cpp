#include "app/view/disk_view.h"

#include <QPainter>
#include <mutex>

#include "app/frame/application.h"
#include "disk/disk_record.h"
#include "disk/inventory.h"
#include "platform/physical_drive.h"

namespace kelvara {

DiskView::DiskView(QWidget* parent) : QWidget(parent) { setAutoFillBackground(false); }
DiskView::~DiskView() = default;

void DiskView::SetAdminMode(bool adminMode) {
  adminMode_ = adminMode;
  update();
}

std::vector<uint32_t> DiskView::ReadableDisks() const {
  std::vector<uint32_t> disks;
  DiskInventory inventory;
  inventory.BuildVolumeExtentTable();
  for (uint32_t number = 0; number <= kMaxDiskNumber; ++number) {
    DiskRecord record{};
    if (inventory.ReadDisk(number, &record)) disks.push_back(number);
  }
  return disks;
}

void DiskView::Rebuild() {
  Application* app = Application::Instance();
  std::unique_lock<std::mutex> guard;
  if (app) guard = std::unique_lock(app->diskMapLock);
  shownDisks_ = ReadableDisks();
  ++rebuildCount_;
}

void DiskView::RepaintPanels() { update(); }

bool DiskView::DiskSetChanged() {
  if (shownDisks_.empty()) return true;
  return ReadableDisks() != shownDisks_;
}

void DiskView::ReleaseData() {
  shownDisks_.clear();
  ClearSelection();
}

bool DiskView::Selection(VolumeSelection* out) const {
  if (!hasSelection_) return false;
  *out = selection_;
  return true;
}

void DiskView::SetSelection(const VolumeSelection& selection) {
  selection_ = selection;
  hasSelection_ = true;
}

void DiskView::ClearSelection() {
  selection_ = VolumeSelection{};
  hasSelection_ = false;
}

void DiskView::SelectAfterRefresh(uint32_t, uint64_t) {}

void DiskView::OnRemoteListing(uint32_t, const std::vector<uint8_t>&) {}

void DiskView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(255, 255, 255));
}

}  // namespace kelvara
