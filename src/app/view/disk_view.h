// The disk view the main frame hosts between its toolbar and its bottom pane. The frame drives it
// through these operations: rebuild from the disk inventory, repaint, switch the mode, the disk
// check of the device-change timer, and the remote listing after each rebuild. This first view
// keeps the disk numbers it last read and paints an empty pane; the disk map and the lists come
// with the full view.
#pragma once
#include <QWidget>
#include <cstdint>
#include <vector>

#include "disk/disk_record.h"

namespace kelvara {

class DiskView : public QWidget {
  Q_OBJECT
 public:
  explicit DiskView(QWidget* parent);
  ~DiskView() override;

  virtual void SetAdminMode(bool adminMode);
  bool AdminMode() const { return adminMode_; }
  // Rebuilds from the disk inventory (disk numbers 0 to 127), under the disk-map lock.
  virtual void Rebuild();
  virtual void RepaintPanels();
  // True when the disks that read now are not the disks shown: none shown, a disk that reads is
  // not shown, or a shown disk no longer reads.
  virtual bool DiskSetChanged();
  // Releases the view's data when the frame is destroyed.
  virtual void ReleaseData();
  const std::vector<uint32_t>& ShownDisks() const { return shownDisks_; }

  // The current selection (what every disk and volume command works on); false when nothing is
  // selected. SetSelection makes a selection current as a click does (the action flags follow).
  virtual bool Selection(VolumeSelection* out) const;
  virtual void SetSelection(const VolumeSelection& selection);
  virtual void ClearSelection();
  // After the next rebuild, select the item at this disk and byte offset (a new volume).
  virtual void SelectAfterRefresh(uint32_t diskNumber, uint64_t byteOffset);
  // What the frame forwards of the remote listing: codes 1100 (list request), 1101 (a remote disk,
  // with its note) and 1102 (the listing ended).
  virtual void OnRemoteListing(uint32_t code, const std::vector<uint8_t>& note);
  int RebuildCount() const { return rebuildCount_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  std::vector<uint32_t> ReadableDisks() const;

 private:
  bool adminMode_ = true;
  bool hasSelection_ = false;
  VolumeSelection selection_{};
  std::vector<uint32_t> shownDisks_;
  int rebuildCount_ = 0;
};

}  // namespace kelvara
