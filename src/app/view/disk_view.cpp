/*
 * Keeps the disk map, the splitter and the two lists in step around one current selection. Rebuild
 * queries the mounts, scans the disks and lets AddDisk turn each into a RowModel, a map row and
 * list items; remote disks arrive later through OnRemoteListing and take the same path. Windows
 * and lists point into the models owned by rows_, so views are emptied before models are freed.
 * Clicks, list callbacks and reselection all end in Select, which updates highlights and action
 * flags. The refresh lock taken by Rebuild is released in EndRemoteListing or ReleaseData.
 */
#include "app/view/disk_view.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <algorithm>
#include <cstring>

#include "app/frame/application.h"
#include "app/frame/main_frame.h"
#include "app/frame/window_messages.h"
#include "app/text_drawing.h"
#include "app/view/disk_map_panel.h"
#include "app/view/disk_scan.h"
#include "app/view/partition_cell.h"
#include "app/view/partition_list_panel.h"
#include "app/view/secure_volume_panel.h"
#include "app/view/splitter_bar.h"
#include "app/view/view_list.h"
#include "disk/classification.h"
#include "disk/inventory.h"
#include "disk/secure_volume_fields.h"
#include "platform/message_catalogue.h"
#include "platform/physical_drive.h"
#include "remote/remote_client.h"

namespace kelvara {

namespace {

QString Text(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }

// The items of the three context menus: menu command, message, action flag.
struct MenuEntry {
  int command;  // 0: separator
  uint32_t text;
  int action;
};
constexpr MenuEntry kDiskHeaderMenu[] = {  // 163
    {kCmdSafeRemoval, 100, kActionSafeRemoval},
    {kCmdInitialise, 101, kActionInitialiseDisk},
};
constexpr MenuEntry kCellMenu[] = {  // 165
    {kCmdExplore, 102, kActionExplore},       {0, 0, -1},
    {kCmdLogin, 107, kActionLogin},           {kCmdLogout, 108, kActionLogout},
    {kCmdChangePassword, 111, kActionChangePassword}, {0, 0, -1},
    {kCmdNewVolume, 104, kActionNewVolume},   {kCmdDeleteVolume, 105, kActionDeleteVolume},
    {kCmdShrink, 110, kActionShrinkVolume},   {0, 0, -1},
    {kCmdProperties, 106, kActionProperties}, {kCmdSecureProperties, 109, kActionSecureProperties},
};
constexpr MenuEntry kSecureListMenu[] = {  // 216
    {kCmdSafeRemoval, 100, kActionSafeRemoval}, {kCmdExplore, 102, kActionExplore},
    {kCmdLogin, 107, kActionLogin},             {kCmdLogout, 108, kActionLogout},
    {kCmdChangePassword, 111, kActionChangePassword}, {kCmdSecureProperties, 109, kActionSecureProperties},
};

// Whole-disk selections carry kWholeDiskLetter in this field, so a non-zero value alone does not
// mean a lettered volume.
bool HasLetter(const VolumeSelection& s) { return s.record.driveLetter != 0 && s.record.driveLetter != kWholeDiskLetter; }

void SendViewItem(QWidget* panel, uint64_t wParam, uint64_t lParam) {
  // The event can live on the stack because sendEvent delivers it before returning.
  WindowMessageEvent event(WM_APP_VIEW_ITEM, wParam, lParam);
  QCoreApplication::sendEvent(panel, &event);
}

}  // namespace

DiskView::DiskView(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setLineWidth(1);
  setCursor(Qt::ArrowCursor);
  setAutoFillBackground(true);
  map_ = new DiskMapPanel(this);
  map_->setObjectName("diskMap");
  splitter_ = new SplitterBar(this, this);
  splitter_->setObjectName("splitterBar");
  ListItemCallbacks callbacks;
  callbacks.selected = [this](const VolumeSelection* s) { Select(s); };
  callbacks.contextMenu = [this](const VolumeSelection* s, const QPoint& at) {
    // Has to come before the menu, which enables its items from the action flags that Select
    // computes.
    Select(s);
    ShowContextMenu(s, at);
  };
  callbacks.doubleClicked = [this](const VolumeSelection* s) { LogInOrOut(s); };
  partitionPanel_ = new PartitionListPanel(this, callbacks);
  partitionPanel_->setObjectName("partitionListPanel");
  securePanel_ = new SecureVolumePanel(this, callbacks);
  securePanel_->setObjectName("secureVolumePanel");
  mapHeight_ = 2 * DiskRowHeight() + 16;
  // Runs last because it shows, hides and lays out all four panes, which must exist by then.
  SetAdminMode(true);
}

// The child windows are destroyed by the base class after rows_ is gone, so they are emptied here
// while the models still live.
DiskView::~DiskView() { ClearItems(); }

// Null when the top-level window is not a CMainFrame; callers check for that.
CMainFrame* DiskView::Frame() const { return dynamic_cast<CMainFrame*>(window()); }

// Only switches visibility and layout. AddDisk fills the secure list only outside admin mode, so
// that list gets its items from a Rebuild made after the switch.
void DiskView::SetAdminMode(bool adminMode) {
  adminMode_ = adminMode;
  map_->setVisible(adminMode_);
  splitter_->setVisible(adminMode_);
  partitionPanel_->setVisible(adminMode_);
  securePanel_->setVisible(!adminMode_);
  LayoutPanes();
}

void DiskView::LayoutPanes() {
  const QRect area = contentsRect();
  if (!adminMode_) {
    securePanel_->setGeometry(area);
    return;
  }
  const int splitterHeight = SplitterBar::BarHeight();
  const int rowHeight = DiskRowHeight();
  if (autoHeight_ && !rows_.empty()) {
    mapHeight_ = (rowHeight + 8) * static_cast<int>(rows_.size());
    // Leaves 40 pixels for the list when the rows do not fit. With rows of 70, five disks ask for
    // 390; in an area of 300 with a splitter of 10 the map gets 250.
    if (mapHeight_ + splitterHeight > area.height()) mapHeight_ = area.height() - splitterHeight - 40;
  }
  // Applied last, so room for one row wins even when the area is too low for the split above.
  mapHeight_ = std::max(mapHeight_, rowHeight + 8);
  map_->setGeometry(area.left(), area.top(), area.width(), mapHeight_);
  splitter_->setGeometry(area.left(), area.top() + mapHeight_, area.width(), splitterHeight);
  const int listTop = area.top() + mapHeight_ + splitterHeight;
  // QRect::bottom() is the last row of pixels inside the area, hence the + 1.
  partitionPanel_->setGeometry(area.left(), listTop, area.width(), std::max(0, area.bottom() + 1 - listTop));
  map_->LayoutRows();
}

void DiskView::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  LayoutPanes();
}

bool DiskView::event(QEvent* event) {
  if (event->type() == EventTypeFor(WM_APP_SPLITTER)) {
    auto* message = static_cast<WindowMessageEvent*>(event);
    if (message->WParam() == kSplitterMove) {
      // The distance is signed but travels in an unsigned parameter, so it is cast back before
      // being added. A manual move also ends automatic height until kSplitterAuto arrives.
      mapHeight_ = std::max(mapHeight_ + static_cast<int>(static_cast<int64_t>(message->LParam())), DiskRowHeight() + 8);
      autoHeight_ = false;
    } else if (message->WParam() == kSplitterAuto && message->LParam() == kSplitterAutoTag) {
      autoHeight_ = true;
    }
    LayoutPanes();
    return true;
  }
  return QFrame::event(event);
}

// ---- rebuild ----

std::vector<uint32_t> DiskView::ReadableDisks() const {
  std::vector<uint32_t> disks;
  for (const ScannedDisk& disk : ScanDisks(scanLimit_, inventoryFactory_).disks) disks.push_back(disk.number);
  return disks;
}

// Drops everything that points into the models first and the models last. The stored selection
// fields are kept, which lets ReselectStored find the same item among the new models.
void DiskView::ClearItems() {
  current_ = nullptr;
  if (menu_) menu_->close();
  map_->Clear();
  partitionPanel_->Clear();
  securePanel_->Clear();
  rows_.clear();
}

// Returns with nothing selected. RepaintPanels restores the stored item, and EndRemoteListing does
// so when that item is remote.
void DiskView::Rebuild() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  Application* app = Application::Instance();
  // The refresh lock stays held until the remote listing after this rebuild has ended; a rebuild
  // while it is still held (a listing that never ended) keeps holding it.
  if (app && !refreshHold_.owns_lock()) refreshHold_ = std::unique_lock(app->refreshLock);
  // Taken after the refresh lock; keep this order. AddDisk does no locking itself and relies on
  // its callers holding this one.
  std::unique_lock<std::mutex> mapLock;
  if (app) mapLock = std::unique_lock(app->diskMapLock);

  // The driver's mounts: a driver that cannot be reached gets its services started, and the
  // view goes on without drive letters for secure volumes.
  mounts_ = driver::MountTable{};
  int32_t result = driver_.queryMounts ? driver_.queryMounts(&mounts_) : driver::kResultNoDevice;
  if (result == driver::kResultNoDevice && driver_.startServices) {
    // The result of the earlier query stands even if the services start, so the mounts count as
    // unread for this rebuild.
    if (driver_.startServices() == 0) driver_.startServices();
  }
  mountsRead_ = result == 0;
  if (!mountsRead_) mounts_ = driver::MountTable{};

  // The disks are read off this thread: one that does not answer costs the window a bounded wait.
  DiskScan scan = ScanDisks(scanLimit_, inventoryFactory_);
  labels_ = CurrentLabelContext();
  // Placed after the scan so that the old items stay up during the wait.
  ClearItems();
  shownDisks_.clear();

  for (uint32_t number = 0; number <= kMaxDiskNumber; ++number) {
    // Has alone would not do after a timeout: if the scan stopped at disk 2, disks from 2 up are
    // absent from the list but may well exist, and their volumes would be dismounted.
    if (scan.KnownMissing(number)) {
      // A disk that disappeared loses its logged-in volumes.
      if (mountsRead_ && driver_.dismountDrive)
        for (char letter : LocalMountsOfDisk(mounts_, number)) driver_.dismountDrive(letter);
    }
  }
  for (const ScannedDisk& disk : scan.disks) {
    DiskRecord* record = disk.record.get();
    // Must happen before AddDisk, which builds the row and its selections from this record.
    if (mountsRead_) ApplyMountedLetters(record, mounts_);
    LabelContext saved = labels_;
    // AddDisk takes its label context from labels_, so the disk's own letters are put there for
    // one call and removed again before the next disk.
    labels_.lettersOfDisk = disk.lettersOfDisk;
    AddDisk(*record, false, std::string(), 0);
    labels_ = saved;
    shownDisks_.push_back(disk.number);
  }
  LayoutPanes();
  ++rebuildCount_;
  mapLock = {};
  QApplication::restoreOverrideCursor();
}

void DiskView::AddDisk(const DiskRecord& disk, bool remote, const std::string& serverAddress, uint32_t serverPort) {
  RowSource source;
  source.remote = remote;
  source.serverAddress = serverAddress;
  source.serverPort = serverPort;
  source.labels = labels_;
  // Drive letters of this machine say nothing about a remote disk.
  if (remote) source.labels.lettersOfDisk.clear();
  source.mounts = mountsRead_ ? &mounts_ : nullptr;
  source.volumeFacts = volumeFacts_;
  if (!remote) source.readSecureFields = [](const DiskHeader& h, PartitionRecord* r) { return FillSecureVolumeFields(h, r); };
  rows_.push_back(BuildRow(disk, source));
  // The model and its cells sit behind unique_ptr, so the addresses handed out below stay valid
  // when rows_ grows.
  RowModel* row = rows_.back().get();

  DiskRow* rowWindow = map_->AddRow(row, this);
  SendViewItem(partitionPanel_, kViewItemAdd, reinterpret_cast<uint64_t>(&row->whole));
  for (size_t i = 0; i < row->cells.size(); ++i) {
    CellModel* cell = row->cells[i].get();
    // Index i fits both lists because DiskRow creates its cells in model order.
    cell->selection.cell = rowWindow->Cells()[i];
    SendViewItem(partitionPanel_, kViewItemAdd, reinterpret_cast<uint64_t>(&cell->selection));
    // The normal view lists only the secure volumes.
    if (cell->kind == CellKind::kSecure && !adminMode_)
      SendViewItem(securePanel_, kViewItemAdd, reinterpret_cast<uint64_t>(&cell->selection));
  }
}

void DiskView::RepaintPanels() {
  ReselectStored();
  update();
}

bool DiskView::DiskSetChanged() {
  // With nothing shown, the set counts as changed without a scan. Otherwise a full scan runs here
  // and can hold the caller for up to scanLimit_.
  if (shownDisks_.empty()) return true;
  return ReadableDisks() != shownDisks_;
}

void DiskView::ReleaseData() {
  ClearItems();
  // Follows ClearItems, which has reset current_; that pointer may refer to detached_.
  detached_.reset();
  shownDisks_.clear();
  if (refreshHold_.owns_lock()) refreshHold_.unlock();
}

// ---- remote disks ----

void DiskView::OnRemoteListing(uint32_t code, const std::vector<uint8_t>& note) {
  CMainFrame* frame = Frame();
  switch (code) {
    case kRemoteListRequest: {
      int sent = 0;
      if (frame)
        for (RemoteClientConnection* client : frame->RemoteClients())
          if (client->RequestVolumeList()) ++sent;
      // With no request sent, no kRemoteListDone can be expected, so the listing ends at once;
      // otherwise the refresh lock would stay held.
      if (sent == 0) EndRemoteListing();
      break;
    }
    case kRemoteDiskArrived: {
      RemoteDiskNoteView disk;
      if (!ReadDiskNote(note, &disk)) break;
      auto record = std::make_unique<DiskRecord>();
      std::memset(record.get(), 0, sizeof(DiskRecord));
      // A longer entry is cut to the record size; a shorter one leaves the zeros from memset in
      // the rest. The record count is then capped before the row is built.
      std::memcpy(record.get(), disk.entry, std::min<size_t>(disk.entryLength, sizeof(DiskRecord)));
      record->recordCount = std::min<uint32_t>(record->recordCount, kMaxPartitionRecords);
      Application* app = Application::Instance();
      std::unique_lock<std::mutex> mapLock;
      if (app) mapLock = std::unique_lock(app->diskMapLock);
      AddDisk(*record, true, disk.serverAddress, disk.serverPort);
      break;
    }
    case kRemoteListDone:
      EndRemoteListing();
      break;
    default:
      break;
  }
}

void DiskView::EndRemoteListing() {
  {
    Application* app = Application::Instance();
    std::unique_lock<std::mutex> mapLock;
    if (app) mapLock = std::unique_lock(app->diskMapLock);
    // Remote rows were added without a position, so they are placed here together once the listing
    // is over.
    LayoutPanes();
  }
  if (refreshHold_.owns_lock()) refreshHold_.unlock();
  // Only a remote item has to wait until now, since its row did not exist when the local disks
  // were rebuilt.
  if (storedValid_ && storedRemote_) ReselectStored();
  if (CMainFrame* frame = Frame()) frame->EndRefresh();
}

// ---- selection ----

bool DiskView::Selection(VolumeSelection* out) const {
  if (!current_) return false;
  *out = *current_;
  return true;
}

// Keeps only the pointer, so selection must lie in a model of rows_ or be detached_. Null clears
// the current item but leaves the stored fields alone.
void DiskView::Select(const VolumeSelection* selection) {
  current_ = selection;
  // The detached copy lives only while it is the current item; the comparison keeps it from being
  // freed when it is selected again.
  if (selection != detached_.get()) detached_.reset();
  if (selection) {
    storedValid_ = true;
    storedWholeDisk_ = selection->IsWholeDisk();
    storedRemote_ = selection->remote != 0;
    storedDisk_ = selection->disk.diskNumber;
    storedOffset_ = selection->record.startingOffset;
  }

  // Highlight it wherever it is shown.
  for (DiskRow* row : map_->Rows()) {
    row->SetSelected(selection == &row->Model()->whole);
    for (PartitionCell* cell : row->Cells()) cell->SetSelected(selection == &cell->Model()->selection);
  }
  ViewList* list = partitionPanel_->List();
  int partitionIndex = -1, secureIndex = -1;
  for (int i = 0; i < list->Count(); ++i)
    if (list->SelectionAt(i) == selection) partitionIndex = i;
  for (int i = 0; i < securePanel_->List()->Count(); ++i)
    if (securePanel_->List()->SelectionAt(i) == selection) secureIndex = i;
  // An index of -1 means the list does not show the item, and the cast through int64_t carries the
  // sign into the unsigned parameter.
  SendViewItem(partitionPanel_, kViewItemSelect, static_cast<uint64_t>(static_cast<int64_t>(partitionIndex)));
  SendViewItem(securePanel_, kViewItemSelect, static_cast<uint64_t>(static_cast<int64_t>(secureIndex)));

  // The action flags of the frame's commands.
  Application* app = Application::Instance();
  if (!app) return;
  ActionResult result = ComputeActionFlags(selection, CurrentActionContext(app->shrinkOps.queryMaxShrink != nullptr));
  std::copy(result.flags.flags.begin(), result.flags.flags.end(), app->actionFlags.begin());
  // Also for a remote item: the toolbar must not keep offering what the previous item allowed.
  if (CMainFrame* frame = Frame()) frame->RefreshToolbar();
}

// Looks for the item by value, because the caller's object need not belong to a model. Disk number
// and remote state must agree, and for remote items the server address and port too, since two
// servers can both have a disk 0.
void DiskView::SetSelection(const VolumeSelection& selection) {
  auto same = [&](const VolumeSelection& s) {
    if (s.disk.diskNumber != selection.disk.diskNumber || (s.remote != 0) != (selection.remote != 0)) return false;
    if (s.remote && (std::strncmp(s.serverAddress, selection.serverAddress, sizeof s.serverAddress) != 0 ||
                     s.serverPort != selection.serverPort))
      return false;
    // A whole disk matches only a whole disk; offsets and partition numbers are compared only
    // between two records.
    if (s.IsWholeDisk() || selection.IsWholeDisk()) return s.IsWholeDisk() && selection.IsWholeDisk();
    return s.record.startingOffset == selection.record.startingOffset &&
           s.record.partitionNumber == selection.record.partitionNumber;
  };
  for (auto& row : rows_) {
    if (same(row->whole)) return Select(&row->whole);
    for (auto& cell : row->cells)
      if (same(cell->selection)) return Select(&cell->selection);
  }
  // The copy is complete before the old detached_ is freed, so the current detached selection may
  // itself be passed in.
  detached_ = std::make_unique<VolumeSelection>(selection);
  Select(detached_.get());
}

void DiskView::ClearSelection() {
  storedValid_ = false;
  Select(nullptr);
}

// Only records the target; the next ReselectStored acts on it. The offset may lie anywhere inside
// the wanted record.
void DiskView::SelectAfterRefresh(uint32_t diskNumber, uint64_t byteOffset) {
  storedValid_ = true;
  storedWholeDisk_ = false;
  storedRemote_ = false;
  storedDisk_ = diskNumber;
  storedOffset_ = byteOffset;
}

void DiskView::ReselectStored() {
  const VolumeSelection* found = nullptr;
  const VolumeSelection* first = nullptr;
  for (auto& row : rows_) {
    const bool sameDisk = storedValid_ && row->whole.disk.diskNumber == storedDisk_ && row->remote == storedRemote_;
    if (sameDisk && storedWholeDisk_ && !found) found = &row->whole;
    for (auto& cell : row->cells) {
      const VolumeSelection& s = cell->selection;
      // Outside admin mode only secure volumes are listed, so other cells can be neither the match
      // nor the fallback.
      if (!adminMode_ && cell->kind != CellKind::kSecure) continue;
      if (!first) first = &s;
      // Tests for containment, not an equal start, so an item is still found when record borders
      // have moved: offset 5000 matches a record from 4096 up to, but not including, 8192.
      if (sameDisk && !storedWholeDisk_ && !found && s.record.startingOffset <= storedOffset_ &&
          storedOffset_ < s.record.EndOffset())
        found = &s;
    }
  }
  if (found && !adminMode_ && found->IsWholeDisk()) found = nullptr;
  // The fallback goes through Select as well and thus becomes the new stored item; with no
  // candidate the selection is cleared.
  Select(found ? found : first);
}

// ---- menus and double-clicks ----

void DiskView::OnMapItemPressed(RowModel* row, CellModel* cell, Qt::MouseButton button, const QPoint& globalPos) {
  const VolumeSelection* selection = cell ? &cell->selection : &row->whole;
  if (button != Qt::LeftButton && button != Qt::RightButton) return;
  Select(selection);
  // The header of a remote disk can be selected but gets no menu.
  if (button == Qt::RightButton && (cell || !row->remote)) ShowContextMenu(selection, globalPos);
}

void DiskView::OnMapItemDoubleClicked(RowModel*, CellModel* cell) {
  if (cell) LogInOrOut(&cell->selection);
}

void DiskView::LogInOrOut(const VolumeSelection* selection) {
  if (!selection || !selection->record.secureVolume || selection->IsWholeDisk()) return;
  Select(selection);
  // A drive letter marks a logged-in volume, the same test that picks the default menu item in
  // ShowContextMenu.
  if (CMainFrame* frame = Frame()) frame->PostFrameCommand(HasLetter(*selection) ? 1004 : 1003);
}

void DiskView::ShowContextMenu(const VolumeSelection* selection, const QPoint& globalPos) {
  if (!selection) return;
  const MenuEntry* entries;
  size_t count;
  if (!adminMode_) {
    entries = kSecureListMenu, count = std::size(kSecureListMenu);
  } else if (selection->IsWholeDisk()) {
    entries = kDiskHeaderMenu, count = std::size(kDiskHeaderMenu);
  } else {
    entries = kCellMenu, count = std::size(kCellMenu);
  }
  const bool secure = selection->record.secureVolume != 0 && !selection->IsWholeDisk();
  Application* app = Application::Instance();
  if (menu_) menu_->deleteLater();
  menu_ = new QMenu(this);
  menu_->setObjectName("viewContextMenu");
  menu_->setAttribute(Qt::WA_DeleteOnClose);
  for (size_t i = 0; i < count; ++i) {
    const MenuEntry& e = entries[i];
    // Separators must be left out before the flag lookup below, as their action index is -1.
    if (!e.command) {
      menu_->addSeparator();
      continue;
    }
    if (e.command == kCmdSecureProperties && adminMode_ && !secure) continue;  // only for a secure volume
    QAction* action = menu_->addAction(Text(e.text));
    action->setData(e.command);
    // Without an Application there are no flags, and every item is disabled.
    action->setEnabled(app && app->actionFlags[e.action] != 0);
    const int command = e.command;
    connect(action, &QAction::triggered, this, [this, command] {
      if (CMainFrame* frame = Frame()) frame->RunMenuCommand(command);
    });
    if (secure && command == (HasLetter(*selection) ? kCmdLogout : kCmdLogin)) menu_->setDefaultAction(action);
  }
  // Returns at once while the menu stays open, so the triggered handlers hold their own copy of
  // the command instead of referring to locals.
  menu_->popup(globalPos);
}

}  // namespace kelvara
