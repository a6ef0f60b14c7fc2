// The disk view on the offscreen platform over real virtual disks in a private machine root: the
// rows and the cells' order, kinds, texts and widths, the lists' columns and colours, the action
// flags of each kind of selection, re-selection after a refresh that adds a partition, the
// splitter, double-click login and logout over a table-driven driver, the normal mode's list,
// the logout of the volumes of a disk that vanished, and remote rows from our own server.
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QElapsedTimer>
#include <QTest>
#include <atomic>
#include <thread>
#include <arpa/inet.h>

#include "app/frame/application.h"
#include "app/frame/main_frame.h"
#include "app/gdi_compat.h"
#include "app/view/disk_map_panel.h"
#include "app/view/disk_view.h"
#include "app/view/partition_cell.h"
#include "app/view/partition_list_panel.h"
#include "app/view/secure_volume_panel.h"
#include "app/view/splitter_bar.h"
#include "disk/classification.h"
#include "disk/inventory.h"
#include "platform/physical_drive.h"
#include "remote/remote_server.h"
#include "view_fixture.h"

using namespace kelvara;
using namespace kelvara::testing;

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

void Drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::string Flags(const std::array<uint8_t, 12>& flags) {
  std::string s;
  for (uint8_t f : flags) s += f ? '1' : '0';
  return s;
}

}  // namespace

class DiskViewTest : public QObject {
  Q_OBJECT

  ViewMachine machine_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<CMainFrame> frame_;
  driver::MountTable mounts_{};
  int32_t mountResult_ = 0;
  int serviceStarts_ = 0;
  std::vector<char> dismounted_;
  std::vector<int> dialogs_;
  std::vector<QString> boxes_;
  std::unique_ptr<RemoteClientConnection> connectResult_;

  CMainFrame* MakeFrame(bool admin, std::function<std::unique_ptr<RemoteManager>(RemoteWindow*)> remote = {}) {
    app_ = std::make_unique<Application>();
    app_->settings.adminMode = admin ? 1 : 0;
    FrameServices s;
    s.queryMounts = [this](driver::MountTable* table) {
      *table = mounts_;
      return mountResult_;
    };
    s.startDriverServices = [this] { return ++serviceStarts_, 0; };
    s.dismountDrive = [this](char letter) { return dismounted_.push_back(letter), 0; };
    for (int id : {1000, 1001, 1003, 1004, 32787, 32789})
      s.dialogs[id] = [this, id](QWidget*) { dialogs_.push_back(id); };
    s.message = [this](QWidget*, const QString& text, const QString&, uint32_t, uint32_t) {
      boxes_.push_back(text);
      return IDOK;
    };
    s.makeRemoteManager = std::move(remote);
    s.connectDialog = [this](QWidget*, RemoteWindow*) { return std::move(connectResult_); };
    s.sleep = [](uint32_t) {};
    frame_ = std::make_unique<CMainFrame>(*app_, std::move(s));
    frame_->Create(false);
    frame_->show();
    Drain();
    return frame_.get();
  }
  DiskView* View() { return frame_->View(); }
  const RowModel* RowOf(uint32_t disk) {
    for (auto& row : View()->Rows())
      if (!row->remote && row->whole.disk.diskNumber == disk) return row.get();
    return nullptr;
  }
  const CellModel* CellAt(uint32_t disk, uint64_t start) {
    if (const RowModel* row = RowOf(disk))
      for (auto& cell : row->cells)
        if (cell->selection.record.startingOffset == start) return cell.get();
    return nullptr;
  }
  PartitionCell* CellWindow(const CellModel* cell) { return static_cast<PartitionCell*>(cell->selection.cell); }
  void Refresh() {
    frame_->HandleFrameCommand(kFrameRefresh);
    Drain();
  }

 private slots:
  void init() {
    machine_ = MakeViewMachine();
    mounts_ = MountTableOf({{'S', 1, machine_.gptSecurePlain}});
    mountResult_ = 0;
    serviceStarts_ = 0;
    dismounted_.clear();
    dialogs_.clear();
    boxes_.clear();
  }
  void cleanup() {
    if (app_) app_->exiting = true;
    frame_.reset();
    app_.reset();
    RemoveViewMachine(machine_);
  }

  void aDiskThatDoesNotAnswerHoldsTheWindowOnlyBriefly() {
    MakeFrame(true);
    // Disk 1 takes ten seconds to open: the refresh shows disk 0, leaves disk 1 and those after it
    // out for this time (their volumes are not dismounted), and returns after its limit.
    auto release = std::make_shared<std::atomic<bool>>(false);
    View()->SetDiskScan(
        [release] {
          return std::make_unique<DiskInventory>([release](uint32_t number, std::unique_ptr<PhysicalDrive>* out) {
            if (number == 1)
              for (int i = 0; i < 100 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return PhysicalDrive::Open(number, kDriveRead, kShareReadWrite, out);
          });
        },
        std::chrono::milliseconds(300));
    QElapsedTimer clock;
    clock.start();
    View()->Rebuild();
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(RowOf(0) != nullptr);
    QVERIFY(RowOf(1) == nullptr);
    QVERIFY(dismounted_.empty());  // S: lives on disk 1, which is not known to be gone
    *release = true;
    // Once the disk answers again, the next refresh shows it.
    View()->SetDiskScan({}, std::chrono::milliseconds(4000));
    View()->Rebuild();
    QVERIFY(RowOf(1) != nullptr);
  }

  void rowsAndCellsFollowTheDisks() {
    MakeFrame(true);
    // Disk 3 cannot be read: it has no row.
    QCOMPARE(View()->Rows().size(), size_t(3));
    QCOMPARE(View()->Map()->Rows().size(), size_t(3));
    QCOMPARE(QString::fromStdString(RowOf(0)->caption), U("디스크 0"));
    QCOMPARE(QString::fromStdString(RowOf(0)->kindText), U("MBR USB"));
    QCOMPARE(QString::fromStdString(RowOf(1)->kindText), U("GPT SATA"));
    QCOMPARE(QString::fromStdString(RowOf(2)->kindText), U("SATA"));  // RAW: the short table shows the bus alone
    QCOMPARE(QString::fromStdString(RowOf(2)->status), U("초기화 안됨"));
    QVERIFY(RowOf(2)->cells.empty());

    struct Expect {
      uint32_t disk;
      uint64_t start;
      CellKind kind;
      const char* title;
      const char* status;
    };
    const Expect cells[] = {
        {0, machine_.mbrPrimary1, CellKind::kBasic, "", ""},
        {0, machine_.mbrPrimary2, CellKind::kBasic, "", ""},
        {0, machine_.mbrLogical, CellKind::kLogical, "", ""},
        {0, 121 * kMiB, CellKind::kUnallocated, "할당되지 않음", ""},
        {0, 200 * kMiB, CellKind::kUnallocated, "할당되지 않음", ""},
        {1, machine_.gptData, CellKind::kBasic, "", "Data partition"},
        {1, machine_.gptSecureAlias, CellKind::kSecure, "금고", "금고"},
        {1, machine_.gptSecurePlain, CellKind::kSecure, "(S:)", "Secret partition"},
    };
    for (uint32_t disk : {0u, 1u}) {
      std::vector<uint64_t> starts;
      for (auto& c : RowOf(disk)->cells) starts.push_back(c->selection.record.startingOffset);
      QVERIFY(std::is_sorted(starts.begin(), starts.end()));
    }
    QCOMPARE(RowOf(0)->cells.size(), size_t(5));
    for (const Expect& e : cells) {
      const CellModel* cell = CellAt(e.disk, e.start);
      QVERIFY2(cell, qPrintable(QString("disk %1 at %2").arg(e.disk).arg(e.start)));
      QCOMPARE(int(cell->kind), int(e.kind));
      QCOMPARE(QString::fromStdString(cell->title), U(e.title));
      QCOMPARE(QString::fromStdString(cell->status), U(e.status));
    }
    // The logged-in volume carries the letter of its mount; the other has none.
    QCOMPARE(CellAt(1, machine_.gptSecurePlain)->selection.record.driveLetter, uint8_t('S'));
    QCOMPARE(CellAt(1, machine_.gptSecureAlias)->selection.record.driveLetter, uint8_t(0));
    QCOMPARE(CellAt(0, 121 * kMiB)->selection.freePercent, 100u);
    QCOMPARE(QString(CellAt(0, 121 * kMiB)->selection.freeText), QString(CellAt(0, 121 * kMiB)->selection.sizeText));
    // Slots: two primaries and the extended partition; one logical.
    QCOMPARE(RowOf(0)->whole.primarySlotsInUse, 3u);
    QCOMPARE(RowOf(0)->whole.logicalPartitionCount, 1u);

    // Cell windows follow the model's widths from x 100, 2 pixels apart.
    const DiskRow* row = View()->Map()->Rows()[0];
    int x = 100;
    for (PartitionCell* cell : row->Cells()) {
      QCOMPARE(cell->geometry().left(), x);
      QCOMPARE(cell->width(), cell->Model()->width - 2);
      QCOMPARE(cell->geometry().top(), 5);
      QCOMPARE(cell->height(), DiskRowHeight() - 10);
      x += cell->Model()->width;
    }
  }

  void cellWidthsHonourTheMinimums_data() {
    QTest::addColumn<int>("rowWidth");
    QTest::addColumn<std::vector<uint64_t>>("lengths");
    QTest::addColumn<uint64_t>("diskSize");
    QTest::addColumn<bool>("remote");
    QTest::addColumn<std::vector<int>>("widths");
    // W = 900: a = 450, minimum 150; the tiny cell gets it, the big one the rest of W.
    QTest::newRow("tiny beside huge") << 1002 << std::vector<uint64_t>{1, 999} << uint64_t(1000) << false
                                      << std::vector<int>{150, 749};
    // W = 300, a = 100: minimum 90; the big cell shares what the minimums leave.
    QTest::newRow("narrow window") << 402 << std::vector<uint64_t>{10, 10, 980} << uint64_t(1000) << false
                                   << std::vector<int>{90, 90, 117};
    // W = 260, a = 86: minimum (86 - 3) / 10 * 10 = 80.
    QTest::newRow("very narrow") << 362 << std::vector<uint64_t>{10, 10, 980} << uint64_t(1000) << false
                                 << std::vector<int>{80, 80, 98};
    // W = 400, a = 200 (150), equal shares stay.
    QTest::newRow("equal halves") << 502 << std::vector<uint64_t>{500, 500} << uint64_t(1000) << false
                                  << std::vector<int>{200, 200};
    // A disk of size 0 divides nothing: everything gets the minimum.
    QTest::newRow("size 0") << 502 << std::vector<uint64_t>{0, 0} << uint64_t(0) << false << std::vector<int>{150, 150};
    // Remote: minimum max(5, (W - W/n)/n) = (400 - 200) / 2 = 100, taken from W and its length
    // from the disk size before the next cell.
    QTest::newRow("remote") << 502 << std::vector<uint64_t>{1, 999} << uint64_t(1000) << true
                            << std::vector<int>{100, 300};
  }
  void cellWidthsHonourTheMinimums() {
    QFETCH(int, rowWidth);
    QFETCH(std::vector<uint64_t>, lengths);
    QFETCH(uint64_t, diskSize);
    QFETCH(bool, remote);
    QFETCH(std::vector<int>, widths);
    QCOMPARE(CellWidths(rowWidth, lengths, diskSize, remote), widths);
  }

  void aNarrowWindowKeepsTheMinimumWidths() {
    CMainFrame* f = MakeFrame(true);
    f->resize(kAdminModeMinimum);
    Drain();
    const DiskRow* row = View()->Map()->Rows()[0];
    const int a = (row->width() - 102) / 5;
    const int minimum = a >= 200 ? 150 : a >= 150 ? 115 : a >= 100 ? 90 : (a - 5) / 10 * 10;
    for (PartitionCell* cell : row->Cells()) QVERIFY(cell->Model()->width >= minimum);
  }

  void thePartitionListShowsEveryItem() {
    MakeFrame(true);
    ViewList* list = View()->PartitionPanel()->List();
    const QStringList headers = {U("파티션"), U("파일 시스템"), U("용량"), U("남은 공간"), U("남은 공간 비율"),
                                 U("형식"), U("상태"), "B/S"};
    const int widths[] = {150, 80, 100, 100, 100, 70, 170, 60};
    QCOMPARE(list->columnCount(), 8);
    for (int i = 0; i < 8; ++i) {
      QCOMPARE(list->headerItem()->text(i), headers[i]);
      QCOMPARE(list->columnWidth(i), widths[i]);
    }
    // Three whole disks and 5 + 4 records.
    QCOMPARE(list->Count(), 3 + 9);
    QCOMPARE(list->topLevelItem(0)->text(0), U("  --- 디스크 0 ---"));
    QTreeWidgetItem* logical = list->topLevelItem(static_cast<int>(CellAt(0, machine_.mbrLogical)->selection.listIndex));
    QCOMPARE(logical->text(0), QString("(*:)"));
    QCOMPARE(logical->text(5), QString("Logical"));
    QCOMPARE(logical->text(7), QString("512"));
    const int logicalIndex = list->indexOfTopLevelItem(logical);
    QCOMPARE(list->BackgroundOf(logicalIndex, 5), QColor(213, 227, 166));
    QCOMPARE(list->BackgroundOf(logicalIndex, 0), QColor(Qt::white));
    QCOMPARE(list->BackgroundOf(logicalIndex, 1), QColor(247, 247, 247));
    const int secure = static_cast<int>(CellAt(1, machine_.gptSecureAlias)->selection.listIndex);
    QCOMPARE(list->topLevelItem(secure)->text(0), U("금고"));
    QCOMPARE(list->topLevelItem(secure)->text(6), U("금고"));
    QCOMPARE(list->BackgroundOf(secure, 0), QColor(255, 202, 174));
    const int unallocated = static_cast<int>(CellAt(0, 200 * kMiB)->selection.listIndex);
    QCOMPARE(list->topLevelItem(unallocated)->text(4), QString("100 %"));

    // Clicking a list row selects its cell in the map.
    QRect rect = list->visualItemRect(list->topLevelItem(secure));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QVERIFY(CellWindow(CellAt(1, machine_.gptSecureAlias))->Selected());
    QCOMPARE(list->BackgroundOf(secure, 0), QColor(149, 198, 245));
  }

  void eachSelectionSetsItsFlags_data() {
    QTest::addColumn<int>("disk");
    QTest::addColumn<qint64>("start");  // -1: the whole disk
    QTest::addColumn<QString>("flags");
    //                    new del shr in out pw exp fmt prop sec init rem
    QTest::newRow("usb disk") << 0 << qint64(-1) << "000000000011";
    QTest::newRow("raw disk") << 2 << qint64(-1) << "000000000010";
    QTest::newRow("mbr primary, no letter") << 0 << qint64(1 * kMiB) << "010000000001";
    QTest::newRow("logical") << 0 << qint64(81 * kMiB) << "000000000001";
    QTest::newRow("free in extended") << 0 << qint64(121 * kMiB) << "000000000001";
    QTest::newRow("free, four slots unused") << 0 << qint64(200 * kMiB) << "100000000001";
    QTest::newRow("secure, logged out") << 1 << qint64(40 * kMiB) << "010100000100";
    QTest::newRow("secure, logged in") << 1 << qint64(80 * kMiB) << "000011111100";
  }
  void eachSelectionSetsItsFlags() {
    QFETCH(int, disk);
    QFETCH(qint64, start);
    QFETCH(QString, flags);
    MakeFrame(true);
    if (start < 0) {
      // A click on the disk header.
      DiskRow* row = nullptr;
      for (DiskRow* r : View()->Map()->Rows())
        if (r->Model()->whole.disk.diskNumber == uint32_t(disk)) row = r;
      QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(40, 30));
    } else {
      QTest::mouseClick(CellWindow(CellAt(disk, uint64_t(start))), Qt::LeftButton, {}, QPoint(20, 20));
    }
    VolumeSelection s;
    QVERIFY(View()->Selection(&s));
    QCOMPARE(s.disk.diskNumber, uint32_t(disk));
    QCOMPARE(QString::fromStdString(Flags(app_->actionFlags)), flags);
    // The frame's menus read the same flags.
    frame_->AllTasksMenu()->aboutToShow();
    QCOMPARE(frame_->MenuAction(kCmdLogin)->isEnabled(), flags[kActionLogin] == '1');
    QCOMPARE(frame_->MenuAction(kCmdNewVolume)->isEnabled(), flags[kActionNewVolume] == '1');
  }

  void contextMenusOfferTheirItems() {
    MakeFrame(true);
    PartitionCell* cell = CellWindow(CellAt(1, machine_.gptSecurePlain));
    QTest::mouseClick(cell, Qt::RightButton, {}, QPoint(20, 20));
    QMenu* menu = View()->OpenContextMenu();
    QVERIFY(menu);
    QStringList texts;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) texts << a->text();
    QCOMPARE(texts, QStringList({U("탐색(&E)"), U("로그인(&L)..."), U("로그아웃(&O)..."), U("비밀번호 변경(&C)..."),
                                 U("새 볼륨(&N)..."), U("볼륨 삭제(&D)..."), U("볼륨 축소(&H)..."), U("등록 정보(&P)"),
                                 U("보안 볼륨 등록 정보(&A)")}));
    QCOMPARE(menu->defaultAction()->text(), U("로그아웃(&O)..."));
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      const bool expected = a->data().toInt() == kCmdLogout || a->data().toInt() == kCmdChangePassword ||
                            a->data().toInt() == kCmdExplore || a->data().toInt() == kCmdProperties ||
                            a->data().toInt() == kCmdSecureProperties;
      QCOMPARE(a->isEnabled(), expected);
    }
    menu->close();
    Drain();
    // The disk header of a USB disk: safe removal and initialisation, which run the frame's commands.
    QTest::mouseClick(View()->Map()->Rows()[0], Qt::RightButton, {}, QPoint(40, 30));
    menu = View()->OpenContextMenu();
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 2);
    QVERIFY(menu->actions()[0]->isEnabled() && menu->actions()[1]->isEnabled());
    menu->actions()[1]->trigger();
    Drain();
    QCOMPARE(dialogs_, std::vector<int>({kCmdInitialise}));
  }

  void doubleClickLogsInOrOut_data() {
    QTest::addColumn<qint64>("start");
    QTest::addColumn<int>("command");  // 0: none
    QTest::newRow("logged out") << qint64(40 * kMiB) << 1003;
    QTest::newRow("logged in") << qint64(80 * kMiB) << 1004;
    QTest::newRow("plain partition") << qint64(1 * kMiB) << 0;
  }
  void doubleClickLogsInOrOut() {
    QFETCH(qint64, start);
    QFETCH(int, command);
    MakeFrame(true);
    PartitionCell* cell = CellWindow(CellAt(1, uint64_t(start)));
    QTest::mouseDClick(cell, Qt::LeftButton, {}, QPoint(20, 20));
    Drain();
    QCOMPARE(dialogs_, command ? std::vector<int>({command}) : std::vector<int>());
    VolumeSelection s;
    QVERIFY(View()->Selection(&s));
    QCOMPARE(s.record.startingOffset, uint64_t(start));
  }

  void theSelectionComesBackAfterARefreshThatAddsAPartition() {
    MakeFrame(true);
    QTest::mouseClick(CellWindow(CellAt(0, 200 * kMiB)), Qt::LeftButton, {}, QPoint(20, 20));
    AddMbrPrimary(0, 200 * kMiB, 30 * kMiB, 0x07);
    Refresh();
    VolumeSelection s;
    QVERIFY(View()->Selection(&s));
    QCOMPARE(s.record.startingOffset, uint64_t(200 * kMiB));
    QVERIFY(s.record.partitionNumber != 0);
    QVERIFY(CellWindow(CellAt(0, 200 * kMiB))->Selected());
    // A new volume asks for its place explicitly.
    View()->SelectAfterRefresh(1, machine_.gptSecureAlias);
    Refresh();
    QVERIFY(View()->Selection(&s));
    QCOMPARE(s.disk.diskNumber, 1u);
    QCOMPARE(s.record.startingOffset, machine_.gptSecureAlias);
    // The refresh ended with the remote listing (no server): its lock is free again.
    QVERIFY(!View()->RefreshLockHeld());
    QVERIFY(!frame_->RefreshRunning());
  }

  void theSplitterMovesTheBoundary() {
    MakeFrame(true);
    const int rowHeight = DiskRowHeight();
    QVERIFY(View()->AutoHeight());
    QCOMPARE(View()->MapHeight(), (rowHeight + 8) * 3);
    SplitterBar* bar = View()->Splitter();
    QCOMPARE(bar->geometry().top(), View()->contentsRect().top() + View()->MapHeight());
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(100, 2));
    QTest::mouseMove(bar, QPoint(100, 42));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(100, 42));
    QCOMPARE(View()->MapHeight(), (rowHeight + 8) * 3 + 40);
    QVERIFY(!View()->AutoHeight());
    // Never lower than one row.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(100, 2));
    QTest::mouseMove(bar, QPoint(100, -600));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(100, -600));
    QCOMPARE(View()->MapHeight(), rowHeight + 8);
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(100, 2));
    QVERIFY(View()->AutoHeight());
    QCOMPARE(View()->MapHeight(), (rowHeight + 8) * 3);
  }

  void theWheelScrollsTheMapByLines() {
    // Enough disks to scroll more than a line.
    for (int i = 0; i < 10; ++i) AddDisk(32 * kMiB, kBusSata);
    MakeFrame(true);
    DiskMapPanel* map = View()->Map();
    QVERIFY(map->ScrollBar()->isVisible());
    QWheelEvent down(QPointF(50, 20), map->mapToGlobal(QPointF(50, 20)), QPoint(), QPoint(0, -120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(map, &down);
    QCOMPARE(map->ScrollPosition(), map->ScrollLine());
    QCOMPARE(map->Rows()[0]->geometry().top(), 4 - map->ScrollLine());
  }

  void theNormalViewListsSecureVolumes() {
    MakeFrame(false);
    SecureVolumePanel* panel = View()->SecurePanel();
    QVERIFY(panel->isVisible());
    QVERIFY(!View()->Map()->isVisible());
    ViewList* list = panel->List();
    QCOMPARE(list->Count(), 2);
    QCOMPARE(list->headerItem()->text(0), U("위치"));
    QCOMPARE(list->topLevelItem(0)->text(0), U("디스크 1"));
    QCOMPARE(list->topLevelItem(0)->text(1), U("금고"));
    QCOMPARE(list->topLevelItem(1)->text(1), QString("(*)"));
    QCOMPARE(list->topLevelItem(1)->text(3), QString("(S:)"));
    // The first item is selected after the refresh; double-click logs in.
    VolumeSelection s;
    QVERIFY(View()->Selection(&s));
    QCOMPARE(s.record.startingOffset, machine_.gptSecureAlias);
    QRect rect = list->visualItemRect(list->topLevelItem(1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    Drain();
    QCOMPARE(dialogs_, std::vector<int>({1004}));
    QCOMPARE(QString::fromStdString(Flags(app_->actionFlags)), QString("000011111100"));
  }

  void theNormalViewWithoutSecureVolumes() {
    RemoveViewMachine(machine_);
    machine_ = MakeViewMachine(false);
    AddDisk(64 * kMiB, kBusUsb);
    MakeFrame(false);
    QCOMPARE(View()->SecurePanel()->List()->Count(), 0);
    QVERIFY(!View()->SecurePanel()->List()->isVisible());
    VolumeSelection s;
    QVERIFY(!View()->Selection(&s));
    QCOMPARE(QString::fromStdString(Flags(app_->actionFlags)), QString("000000000000"));
  }

  void aVanishedDiskLosesItsVolumesAndTheDriverIsStarted() {
    // Disk 3 cannot be read: the letter mounted from it is logged out.
    mounts_ = MountTableOf({{'S', 1, machine_.gptSecurePlain}, {'T', 3, 1 * kMiB}});
    MakeFrame(true);
    QCOMPARE(dismounted_, std::vector<char>({'T'}));
    // A driver that cannot be reached: its services are started twice, no letters.
    mountResult_ = driver::kResultNoDevice;
    dismounted_.clear();
    Refresh();
    QCOMPARE(serviceStarts_, 2);
    QVERIFY(dismounted_.empty());
    QCOMPARE(CellAt(1, machine_.gptSecurePlain)->selection.record.driveLetter, uint8_t(0));
  }

  void remoteDisksComeFromOurOwnServer() {
    // A server of our own on 127.0.0.1 lends this machine's secure volumes; the frame (whose own
    // server does not listen) connects to it.
    LocalRemoteMachine serverMachine, frameMachine;
    RemoteNoticeQueue serverWindow;
    RemoteServerOptions options;
    options.firewallRule = false;
    options.interfaces = [] { return std::vector<uint32_t>{}; };
    auto server = std::make_unique<RemoteManager>(&serverWindow, &serverMachine, options);
    RemoteManager* manager = server.get();
    MakeFrame(true, [&](RemoteWindow* window) { return std::make_unique<RemoteManager>(window, &frameMachine, options); });
    manager->SetPort(0);
    manager->SetPasswords("view-rw", 7, "", 0);
    QCOMPARE(manager->Start(), ERROR_SUCCESS);
    auto client = std::make_unique<RemoteClientConnection>(frame_.get(), "view-rw", 7, RemoteTimers{},
                                                           [] { return std::vector<uint32_t>{}; });
    QVERIFY(client->Connect("127.0.0.1", manager->BoundPort(), 2, 3000, true));
    connectResult_ = std::move(client);
    frame_->HandleFrameCommand(1008);
    QCOMPARE(frame_->RemoteClients().size(), size_t(1));

    // The handshake asks for a refresh; the listing adds the server's disk as a remote row.
    const RowModel* remote = nullptr;
    auto findRemote = [&] {
      remote = nullptr;
      for (auto& row : View()->Rows())
        if (row->remote) remote = row.get();
      return remote != nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(findRemote(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!frame_->RefreshRunning(), 5000);
    QCOMPARE(QString::fromStdString(remote->caption), U("Remote 1"));
    QCOMPARE(QString::fromStdString(remote->serverAddress), QString("127.0.0.1"));
    QCOMPARE(remote->serverPort, uint32_t(manager->BoundPort()));
    // The server's record of its disk 1, as it sends it: secure volumes by alias, the rest "Remote".
    QCOMPARE(remote->cells.size(), size_t(4));
    QCOMPARE(QString::fromStdString(remote->cells[0]->title), U("Remote"));
    const CellModel* cell = remote->cells[1].get();
    QCOMPARE(QString::fromStdString(cell->title), U("금고"));
    QCOMPARE(int(cell->kind), int(CellKind::kSecure));
    QVERIFY(cell->selection.remote != 0);
    QCOMPARE(QString(cell->selection.serverAddress), QString("127.0.0.1"));
    QVERIFY(View()->Map()->Rows().size() == 4);
    // A remote volume offers only its login.
    QTest::mouseClick(CellWindow(cell), Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(QString::fromStdString(Flags(app_->actionFlags)), QString("000100000000"));

    // The server goes away: the rows leave at the refresh that follows, which reports it once.
    manager->StopServer();
    QTRY_VERIFY_WITH_TIMEOUT(!findRemote(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(boxes_.size(), size_t(1), 5000);
    QCOMPARE(boxes_[0], U("보안디스크 서버와의 네트웍 연결이 종료 되었습니다."));
    QVERIFY(frame_->RemoteClients().empty());
  }
};

QTEST_MAIN(DiskViewTest)
#include "disk_view_test.moc"
