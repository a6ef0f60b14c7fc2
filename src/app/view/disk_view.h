// The disk view: the client area of the main frame. In admin mode the disk map (one row per disk,
// one cell per record), a splitter and the list of every disk and record; in normal mode the list
// of the secure volumes. Whatever the user picks becomes the current VolumeSelection, from which
// the view computes the action flags of the frame's menus and toolbar; double-clicking a secure
// volume logs in or out, and the context menus run the frame's menu commands.
//
// The frame drives it: Rebuild on every refresh (under the refresh and disk-map locks; the refresh
// lock is held until the remote listing that follows has ended), RepaintPanels when the refresh
// is finished (the previous item is selected again), and the remote listing codes 1100-1102.
#pragma once
#include <QFrame>
#include <QMenu>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/view/disk_map_model.h"
#include "app/view/disk_row.h"
#include "app/view/disk_scan.h"
#include "disk/disk_record.h"
#include "driverctl/driver_protocol.h"

namespace kelvara {

class DiskMapPanel;
class SplitterBar;
class PartitionListPanel;
class SecureVolumePanel;
class CMainFrame;

// The driver as the view needs it. Empty members: no driver (the mount query answers 156).
struct DiskViewDriver {
  std::function<int32_t(driver::MountTable*)> queryMounts;
  std::function<int32_t()> startServices;
  std::function<int32_t(char letter)> dismountDrive;
};

class DiskView : public QFrame, public MapItemHandler {
  Q_OBJECT
 public:
  explicit DiskView(QWidget* parent);
  ~DiskView() override;

  void SetDriver(DiskViewDriver driver) { driver_ = std::move(driver); }
  // The inventory the view reads disks through (the machine's own by default) and how long a
  // refresh waits for it.
  void SetDiskScan(InventoryFactory factory, std::chrono::milliseconds limit) {
    inventoryFactory_ = std::move(factory);
    scanLimit_ = limit;
  }
  // How lettered volumes are asked for their file system and free space (default: the platform).
  void SetVolumeFactsReader(VolumeFactsReader reader) { volumeFacts_ = std::move(reader); }

  virtual void SetAdminMode(bool adminMode);
  bool AdminMode() const { return adminMode_; }
  // Rebuilds from the disk inventory (disk numbers 0 to 127), under the disk-map lock.
  virtual void Rebuild();
  // After the refresh: the previously selected item is selected again.
  virtual void RepaintPanels();
  // True when the disks that read now are not the disks shown: none shown, a disk that reads is
  // not shown, or a shown disk no longer reads.
  virtual bool DiskSetChanged();
  // Releases the view's data when the frame is destroyed.
  virtual void ReleaseData();
  const std::vector<uint32_t>& ShownDisks() const { return shownDisks_; }

  // The current selection (what every disk and volume command works on); false when nothing is
  // selected. SetSelection makes a selection current as a click does (the action flags follow):
  // the item of the view that shows it, or the selection as given when none does.
  virtual bool Selection(VolumeSelection* out) const;
  virtual void SetSelection(const VolumeSelection& selection);
  virtual void ClearSelection();
  // After the next rebuild, select the item at this disk and byte offset (a new volume).
  virtual void SelectAfterRefresh(uint32_t diskNumber, uint64_t byteOffset);
  // What the frame forwards of the remote listing: codes 1100 (list request), 1101 (a remote disk,
  // with its note) and 1102 (the listing ended).
  virtual void OnRemoteListing(uint32_t code, const std::vector<uint8_t>& note);
  int RebuildCount() const { return rebuildCount_; }

  // Appends a row for a disk (local, or remote with the server's address and port).
  void AddDisk(const DiskRecord& disk, bool remote, const std::string& serverAddress, uint32_t serverPort);
  // Makes an item of the view current (null: none), highlights it and recomputes the flags.
  void Select(const VolumeSelection* selection);

  // The panes and their state.
  DiskMapPanel* Map() const { return map_; }
  SplitterBar* Splitter() const { return splitter_; }
  PartitionListPanel* PartitionPanel() const { return partitionPanel_; }
  SecureVolumePanel* SecurePanel() const { return securePanel_; }
  const std::vector<std::unique_ptr<RowModel>>& Rows() const { return rows_; }
  int MapHeight() const { return mapHeight_; }
  bool AutoHeight() const { return autoHeight_; }
  bool RefreshLockHeld() const { return refreshHold_.owns_lock(); }
  // The context menu shown last (while it is open).
  QMenu* OpenContextMenu() const { return menu_; }

  // MapItemHandler.
  void OnMapItemPressed(RowModel* row, CellModel* cell, Qt::MouseButton button, const QPoint& globalPos) override;
  void OnMapItemDoubleClicked(RowModel* row, CellModel* cell) override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  InventoryFactory inventoryFactory_;
  std::chrono::milliseconds scanLimit_ = kDiskScanLimit;
  void LayoutPanes();
  void ClearItems();
  void EndRemoteListing();
  void ReselectStored();
  void ShowContextMenu(const VolumeSelection* selection, const QPoint& globalPos);
  void LogInOrOut(const VolumeSelection* selection);
  CMainFrame* Frame() const;
  std::vector<uint32_t> ReadableDisks() const;

  bool adminMode_ = true;
  DiskViewDriver driver_;
  VolumeFactsReader volumeFacts_;
  DiskMapPanel* map_ = nullptr;
  SplitterBar* splitter_ = nullptr;
  PartitionListPanel* partitionPanel_ = nullptr;
  SecureVolumePanel* securePanel_ = nullptr;
  int mapHeight_ = 0;
  bool autoHeight_ = true;

  std::vector<std::unique_ptr<RowModel>> rows_;
  driver::MountTable mounts_{};
  bool mountsRead_ = false;
  LabelContext labels_;
  const VolumeSelection* current_ = nullptr;
  // A selection given by SetSelection that no item of the view shows.
  std::unique_ptr<VolumeSelection> detached_;
  // What is selected again after a refresh.
  bool storedValid_ = false;
  bool storedWholeDisk_ = false;
  bool storedRemote_ = false;
  uint32_t storedDisk_ = 0;
  uint64_t storedOffset_ = 0;

  std::unique_lock<std::mutex> refreshHold_;
  QPointer<QMenu> menu_;
  std::vector<uint32_t> shownDisks_;
  int rebuildCount_ = 0;
};

}  // namespace kelvara
