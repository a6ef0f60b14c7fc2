// The main frame on the offscreen platform: both modes' sizes and toolbar layouts, the frame
// command codes, the exit flow's branches over a table-driven driver, close-hides-once, the
// device-change and refresh timers, the menus, and the busy popup with a worker polling for it.
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/frame/application.h"
#include "app/frame/busy_popup.h"
#include "app/frame/main_frame.h"
#include "app/frame/toolbar_pane.h"
#include "app/frame/window_messages.h"
#include "app/gdi_compat.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"
#include "app/view/disk_view.h"
#include "platform/registry_store.h"
#include "remote/remote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelvara;

namespace {

// What the frame asked: every message box (with the scripted answer), the driver calls, dialogs.
struct Recorder {
  struct Box {
    QString text;
    QString caption;
    uint32_t type;
  };
  std::vector<Box> boxes;
  std::vector<int> answers;  // taken front to back; IDNO when none is left
  std::vector<uint32_t> dismounted;
  std::vector<int> dialogs;
  // What queryMounts returns: 0 for a normal answer, or 156 in the test where the driver is not
  // ready.
  int32_t mountResult = 0;
  // Bit n stands for the letter n places after A, so 1u << 4 is E:. driveMask is read the same
  // way: its 0x4 is bit 2, C:.
  uint32_t mountMask = 0;
  uint32_t driveMask = 0x4;
  int appPathDeletes = 0;

  // The lambdas keep this Recorder's address, so it must not move or be destroyed while a frame
  // still holds the services made here.
  FrameServices Services() {
    FrameServices s;
    // The mask is filled in even when mountResult is an error, which lets a test pair 156 with a
    // full mask and check that the mask is then ignored.
    s.queryMounts = [this](driver::MountTable* table) {
      *table = driver::MountTable{};
      table->mask = mountMask;
      return mountResult;
    };
    s.dismountAll = [this](uint32_t mask) {
      dismounted.push_back(mask);
      return 0;
    };
    s.logicalDrives = [this] { return driveMask; };
    // The box is recorded before the answer is looked up. With the queue empty the answer is IDNO,
    // so a question that a test did not script is declined and still shows up in boxes.
    s.message = [this](QWidget*, const QString& text, const QString& caption, uint32_t type, uint32_t) {
      boxes.push_back({text, caption, type});
      if (answers.empty()) return IDNO;
      int answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    };
    // Each dialog becomes a note of its id, so nothing modal blocks a test. The id is captured by
    // value because the loop variable is gone when the lambda runs.
    for (int id : {1000, 1001, 1003, 1004, 1006, 1007, 32797, 32801, static_cast<int>(kCmdAbout)})
      s.dialogs[id] = [this, id](QWidget*) { dialogs.push_back(id); };
    s.sleep = [](uint32_t) {};
    s.deleteAppPath = [this] { ++appPathDeletes; };
    return s;
  }
};

// Handlers may post further events, hence several passes. A pass ends when nothing is pending or
// after about 20 ms, so this does not sit out the frame's timers of 700 ms and more; tests call
// OnTimer for those.
void Drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

class FrameTest : public QObject {
  Q_OBJECT

 private:
  // Members are destroyed in reverse order, so frame_ goes before the Recorder and the Application
  // it was built on. Keep it declared last.
  std::unique_ptr<Application> app_;
  std::unique_ptr<Recorder> rec_;
  std::unique_ptr<CMainFrame> frame_;

  // The old frame is destroyed first, since it was built on the Application and Recorder replaced
  // here. Both start afresh, so recorded boxes and counts begin at zero. The returned pointer is
  // good until the next MakeFrame or cleanup.
  CMainFrame* MakeFrame(bool admin = true) {
    frame_.reset();
    app_ = std::make_unique<Application>();
    app_->settings.adminMode = admin ? 1 : 0;
    rec_ = std::make_unique<Recorder>();
    frame_ = std::make_unique<CMainFrame>(*app_, rec_->Services());
    frame_->Create(false);
    frame_->show();
    Drain();
    return frame_.get();
  }

 private slots:
  // Qt Test calls this after each test function and each data row. The frame is released before
  // the Application it refers to; rec_ stays until the next frame replaces it.
  void cleanup() {
    frame_.reset();
    app_.reset();
  }

  void modesHaveTheirSizesAndPanes() {
    CMainFrame* f = MakeFrame(true);
    QCOMPARE(f->size(), kAdminModeSize);
    QCOMPARE(f->minimumSize(), kAdminModeMinimum);
    QVERIFY(f->BottomPane()->isVisible());
    QCOMPARE(f->BottomPane()->height(), kBottomPaneHeight);
    QCOMPARE(f->Toolbar()->height(), ToolbarPane::HeightFor(true));
    QCOMPARE(f->Toolbar()->width(), f->centralWidget()->width());
    // The view fills what the toolbar and the bottom pane leave.
    QCOMPARE(f->View()->geometry().top(), f->Toolbar()->height());
    // QRect::bottom() is the last row inside the rectangle, so one is added to get the first row
    // below the view.
    QCOMPARE(f->View()->geometry().bottom() + 1, f->BottomPane()->geometry().top());

    f = MakeFrame(false);
    QCOMPARE(f->size(), kNormalModeSize);
    QCOMPARE(f->minimumSize(), kNormalModeSize);
    QVERIFY(!f->BottomPane()->isVisible());
    QCOMPARE(f->Toolbar()->height(), kNormalToolbarHeight);
    QCOMPARE(f->View()->geometry().bottom() + 1, f->centralWidget()->height());
  }

  // The expected numbers follow a 64-pixel pitch for 56-pixel buttons. In "secure volume, logged
  // out", delete is at 8, refresh at 72 and the separator at 136; login follows 9 pixels later at
  // 145, the second separator is at 209, and settings and exit are at 218 and 282. With neither
  // login nor logout the two separators fall on the same x.
  void adminToolbarFollowsTheActionFlags_data() {
    QTest::addColumn<QByteArray>("flags");  // flags 0, 1, 3, 4 as '0'/'1'
    QTest::addColumn<QList<int>>("xs");     // new, delete, refresh, login, logout, settings, exit (-1 hidden)
    QTest::addColumn<QList<int>>("separators");
    QTest::newRow("nothing selected") << QByteArray("0000") << QList<int>{-1, -1, 8, -1, -1, 81, 145}
                                      << QList<int>{72, 72};
    QTest::newRow("free space") << QByteArray("1000") << QList<int>{8, -1, 72, -1, -1, 145, 209}
                                << QList<int>{136, 136};
    QTest::newRow("a volume") << QByteArray("0100") << QList<int>{-1, 8, 72, -1, -1, 145, 209}
                              << QList<int>{136, 136};
    QTest::newRow("secure volume, logged out") << QByteArray("0110") << QList<int>{-1, 8, 72, 145, -1, 218, 282}
                                               << QList<int>{136, 209};
    QTest::newRow("logged in") << QByteArray("0101") << QList<int>{-1, 8, 72, -1, 145, 218, 282}
                               << QList<int>{136, 209};
    QTest::newRow("both") << QByteArray("1111") << QList<int>{8, 72, 72, 145, 209, 282, 346}
                          << QList<int>{136, 273};
  }
  void adminToolbarFollowsTheActionFlags() {
    QFETCH(QByteArray, flags);
    QFETCH(QList<int>, xs);
    QFETCH(QList<int>, separators);
    CMainFrame* f = MakeFrame(true);
    // The characters are taken by their position in the string: 0 new, 1 delete, 2 login, 3
    // logout. The flags are set on the Application, and RefreshToolbar then applies them to the
    // buttons.
    app_->actionFlags[kActNewVolume] = flags[0] == '1';
    app_->actionFlags[kActDeleteVolume] = flags[1] == '1';
    app_->actionFlags[kActLogin] = flags[2] == '1';
    app_->actionFlags[kActLogout] = flags[3] == '1';
    f->RefreshToolbar();
    const int ids[] = {kTbNewVolume, kTbDeleteVolume, kTbRefresh, kTbLogin, kTbLogout, kTbSettings, kTbExit};
    for (int i = 0; i < 7; ++i) {
      SkinButton* b = f->Toolbar()->Button(ids[i]);
      if (xs[i] < 0) {
        QVERIFY2(!b->isVisible(), qPrintable(QString("button %1 shown").arg(ids[i])));
        // A hidden button has no expected place, so its geometry is left unchecked.
        continue;
      }
      QVERIFY2(b->isVisible(), qPrintable(QString("button %1 hidden").arg(ids[i])));
      QCOMPARE(b->geometry(), QRect(xs[i], 4, 56, 56));
      QVERIFY(!b->text().isEmpty());
    }
    QCOMPARE(f->Toolbar()->FirstSeparatorX(), separators[0]);
    QCOMPARE(f->Toolbar()->SecondSeparatorX(), separators[1]);
    const int w = f->Toolbar()->width();
    // These two are placed from the right edge, so their expected place is the same for each
    // combination of flags. The server button ends 50 pixels before the edge (106 - 56), and the
    // remote button starts 96 pixels further left.
    QCOMPARE(f->Toolbar()->Button(kTbServer)->geometry(), QRect(w - 106, 4, 56, 56));
    QCOMPARE(f->Toolbar()->Button(kTbRemote)->geometry(), QRect(w - 202, 4, 56, 56));
    QCOMPARE(f->Toolbar()->Button(kTbRemote)->text(), QString::fromUtf8("원격 연결"));
  }

  void normalToolbarHasSmallButtonsWithoutCaptions() {
    CMainFrame* f = MakeFrame(false);
    ToolbarPane* t = f->Toolbar();
    for (int id : {kTbNewVolume, kTbDeleteVolume, kTbServer, kTbRemote, kTbLogin, kTbLogout})
      QVERIFY(!t->Button(id)->isVisible());
    // Small buttons are 44 wide with a pitch of 48: refresh at 4 puts the separator at 52,
    // settings starts 5 pixels after it at 57, and exit is at 105. Without login and logout both
    // separators are at 52.
    QCOMPARE(t->Button(kTbRefresh)->geometry(), QRect(4, 4, 44, 40));
    QCOMPARE(t->FirstSeparatorX(), 52);
    QCOMPARE(t->SecondSeparatorX(), 52);
    QCOMPARE(t->Button(kTbSettings)->geometry(), QRect(57, 4, 44, 40));
    QCOMPARE(t->Button(kTbExit)->geometry(), QRect(105, 4, 44, 40));
    QVERIFY(t->Button(kTbRefresh)->text().isEmpty());
    // Login and logout now take 57 and 105, which moves the second separator to 105 + 48 = 153 and
    // settings and exit to 158 and 206.
    app_->actionFlags[kActLogin] = 1;
    app_->actionFlags[kActLogout] = 1;
    f->RefreshToolbar();
    QCOMPARE(t->Button(kTbLogin)->geometry(), QRect(57, 4, 44, 40));
    QCOMPARE(t->Button(kTbLogout)->geometry(), QRect(105, 4, 44, 40));
    QCOMPARE(t->SecondSeparatorX(), 153);
    QCOMPARE(t->Button(kTbSettings)->geometry().x(), 158);
    QCOMPARE(t->Button(kTbExit)->geometry().x(), 206);
  }

  void toolbarClicksPostTheirCodes() {
    CMainFrame* f = MakeFrame(true);
    app_->actionFlags[kActNewVolume] = 1;
    f->RefreshToolbar();
    QTest::mouseClick(f->Toolbar()->Button(kTbNewVolume), Qt::LeftButton);
    QTest::mouseClick(f->Toolbar()->Button(kTbSettings), Qt::LeftButton);
    QVERIFY(rec_->dialogs.empty());  // posted, not handled at once
    Drain();
    QCOMPARE(rec_->dialogs, (std::vector<int>{1000, 1006}));
    // Exit runs the exit command itself: nothing mounted, so the plain question (declined here).
    QTest::mouseClick(f->Toolbar()->Button(kTbExit), Qt::LeftButton);
    // No Drain is needed before this check: the question has already been asked when mouseClick
    // returns. No answer is scripted, so it gets IDNO.
    QCOMPARE(rec_->boxes.size(), size_t(1));
    QCOMPARE(rec_->boxes[0].text, QString::fromUtf8("프로그램을 종료 하시겠습니까?"));
  }

  void frameCommandsNeedTheTag() {
    CMainFrame* f = MakeFrame(true);
    // 1006 would open a dialog, but 0x1234 is not the tag the frame expects, so the message must
    // be dropped.
    QCoreApplication::postEvent(f, new WindowMessageEvent(WM_APP_FRAME_COMMAND, 0x1234, 1006));
    Drain();
    QVERIFY(rec_->dialogs.empty());
    f->PostFrameCommand(1006);
    // 34274 is expected to open dialog 32797, so a command code and its dialog id need not be
    // equal. 1005 opens none, which leaves three entries for the four commands posted.
    f->PostFrameCommand(34274);
    f->PostFrameCommand(32801);
    f->PostFrameCommand(1005);
    Drain();
    QCOMPARE(rec_->dialogs, (std::vector<int>{1006, 32797, 32801}));
  }

  void balloonsAndPendingTexts() {
    CMainFrame* f = MakeFrame(true);
    f->HandleFrameCommand(34268);
    QVERIFY(f->LastBalloonText().startsWith(QString::fromUtf8("하드웨어 안전제거 성공")));
    QCOMPARE(f->Timer(kTimerBalloon)->interval(), 5000);
    // Calling the handler directly stands in for the five-second wait. It must both clear the text
    // and stop the timer.
    f->OnTimer(kTimerBalloon);
    QVERIFY(f->LastBalloonText().isEmpty());
    QVERIFY(!f->Timer(kTimerBalloon)->isActive());
    f->HandleFrameCommand(34269);
    QVERIFY(f->LastBalloonText().startsWith(QString::fromUtf8("USB 저장 장치를 꺼내는 동안")));

    // Clears the balloon of 34269 first; otherwise its text would still be there and the check for
    // no balloon would fail.
    f->OnTimer(kTimerBalloon);
    f->HandleFrameCommand(kFrameShowPendingBalloon);  // nothing pending: no balloon
    QVERIFY(f->LastBalloonText().isEmpty());
    app_->SetPendingBalloon("\n(E:) 드라이브에 로그인 되었습니다.\n");
    f->HandleFrameCommand(kFrameShowPendingBalloon);
    QCOMPARE(f->LastBalloonText(), QString::fromUtf8("\n(E:) 드라이브에 로그인 되었습니다.\n"));
    // Showing the balloon consumes the pending text, so a second request would find nothing to
    // show.
    QVERIFY(app_->TakePendingBalloon().empty());

    // A pending error is shown once, after the refresh that follows.
    app_->SetPendingError(PendingError{"볼륨을 만들 수 없습니다.", "새 볼륨", 0, MB_ICONERROR});
    f->OnTimer(kTimerRefreshPostponed);  // ends the start's refresh and asks for the next
    Drain();
    QCOMPARE(rec_->boxes.size(), size_t(1));
    QCOMPARE(rec_->boxes[0].text, QString::fromUtf8("볼륨을 만들 수 없습니다."));
    QCOMPARE(rec_->boxes[0].caption, QString::fromUtf8("새 볼륨"));
    QVERIFY(!app_->HasPendingError());
  }

  void refreshWithinARefreshIsPostponedOneSecond() {
    CMainFrame* f = MakeFrame(true);
    Drain();  // the mode's own refresh, ended by its remote listing (no server)
    QVERIFY(!f->RefreshRunning());
    // Later checks are relative to this count, because creating the frame has already rebuilt the
    // view.
    const int before = f->View()->RebuildCount();
    f->HandleFrameCommand(kFrameRefresh);
    QVERIFY(f->RefreshRunning());
    f->HandleFrameCommand(kFrameRefresh);
    QCOMPARE(f->View()->RebuildCount(), before + 1);  // postponed, not dropped
    QVERIFY(f->Timer(kTimerRefreshPostponed)->isActive());
    QCOMPARE(f->Timer(kTimerRefreshPostponed)->interval(), 1000);
    Drain();  // the first ends with its listing, and the postponed one runs then
    QCOMPARE(f->View()->RebuildCount(), before + 2);
    QVERIFY(!f->RefreshRunning());
    QVERIFY(!f->Timer(kTimerRefreshPostponed)->isActive());
    // A listing that never ends: timer 1004 ends the refresh and runs the next.
    f->HandleFrameCommand(kFrameRefresh);
    f->HandleFrameCommand(kFrameRefresh);
    f->OnTimer(kTimerRefreshPostponed);
    // The timer ends the running refresh but does not start the next one on the spot; that one
    // runs from the event queue in the Drain below. The two requests since the last count bring it
    // from before + 2 to before + 4.
    QVERIFY(!f->RefreshRunning());
    Drain();
    QCOMPARE(f->View()->RebuildCount(), before + 4);
    QCOMPARE(app_->lastDriveMask, rec_->driveMask);
  }

  void deviceChangesStartTheirTimer() {
    CMainFrame* f = MakeFrame(true);
    f->OnDeviceChange(0x8000);
    QCOMPARE(f->Timer(kTimerDeviceChange)->interval(), 700);
    // A later event replaces the interval of the earlier one: 0x8000 and 0x8004 give 700 ms,
    // 0x0007 gives 1500 ms.
    f->OnDeviceChange(0x0007);
    QCOMPARE(f->Timer(kTimerDeviceChange)->interval(), 1500);
    f->OnDeviceChange(0x8004);
    QCOMPARE(f->Timer(kTimerDeviceChange)->interval(), 700);
    QVERIFY(f->Timer(kTimerDeviceChange)->isActive());
    // Ends the refresh begun at the start, and the Drain lets the one it asks for finish, so no
    // refresh is running when the next part counts rebuilds.
    f->OnTimer(kTimerRefreshPostponed);
    Drain();

    // During disk work the refresh waits and is checked again every 1.5 s.
    app_->diskWorkBusy = true;
    // 0x14 is the default 0x4 (C:) plus bit 4, which is E:.
    rec_->driveMask = 0x14;  // a letter came
    f->OnTimer(kTimerDeviceChange);
    QVERIFY(f->Timer(kTimerDeviceChange)->isActive());
    QCOMPARE(f->Timer(kTimerDeviceChange)->interval(), 1500);
    app_->diskWorkBusy = false;
    const int before = f->View()->RebuildCount();
    f->OnTimer(kTimerDeviceChange);
    QVERIFY(app_->deviceRefresh);
    Drain();  // the last refresh ended with its remote listing: this one runs at once
    QCOMPARE(f->View()->RebuildCount(), before + 1);

    // A logout's own device events are not refreshes.
    const_cast<QTimer*>(f->Timer(kTimerDeviceChange))->stop();
    app_->ignoreDeviceEvents = true;
    f->OnDeviceChange(0x8000);
    QVERIFY(!f->Timer(kTimerDeviceChange)->isActive());
  }

  void startupFinishedStartsTheIdleTimer() {
    CMainFrame* f = MakeFrame(true);
    QVERIFY(!f->Timer(kTimerIdle)->isActive());
    f->HandleFrameCommand(kFrameStartupFinished);
    QVERIFY(f->Timer(kTimerIdle)->isActive());
    QCOMPARE(f->Timer(kTimerIdle)->interval(), 30000);
    QVERIFY(!app_->exiting);

    // When the update check started the new version, the program ends.
    f = MakeFrame(true);
    app_->updateRunning = true;
    f->HandleFrameCommand(kFrameStartupFinished);
    // The flag is set before the command returns, while the window is checked only after the
    // Drain, because the closing itself goes through the event queue.
    QVERIFY(app_->exiting);
    Drain();
    QVERIFY(!f->isVisible());
    QVERIFY(!f->Timer(kTimerIdle)->isActive());
    // AppPath stays for the update that replaces the program.
    QCOMPARE(rec_->appPathDeletes, 0);
  }

  void closeBoxHidesWithTheBalloonOnce() {
    CMainFrame* f = MakeFrame(true);
    f->close();
    QVERIFY(!f->isVisible());
    QCOMPARE(f->LastBalloonText(), QString::fromUtf8("Ver. 2020.05.03"));
    // Clears the balloon of the first close, so that an empty text after the second close shows
    // that no new balloon was raised.
    f->OnTimer(kTimerBalloon);
    f->show();
    f->close();
    QVERIFY(!f->isVisible());
    QVERIFY(f->LastBalloonText().isEmpty());
    QVERIFY(rec_->boxes.empty());
  }

  void exitWithVolumesMountedAsksAndLogsOut() {
    CMainFrame* f = MakeFrame(true);
    rec_->mountMask = (1u << 4) | (1u << 6);  // E: and G:
    rec_->answers = {IDYES};
    f->ExitCommand();
    // Saying yes to the logout question also settles the exit: the plain question does not follow,
    // so there is one box in all.
    QCOMPARE(rec_->boxes.size(), size_t(1));
    QVERIFY(rec_->boxes[0].text.startsWith(QString::fromUtf8("보안영역에 로그인 되어 있습니다.")));
    QCOMPARE(rec_->boxes[0].caption, QString::fromUtf8("로그아웃"));
    QCOMPARE(rec_->boxes[0].type, MB_YESNO | MB_ICONQUESTION);
    // Exactly the mounted letters are passed on, in a single call: bits 4 and 6, or 0x50.
    QCOMPARE(rec_->dismounted, (std::vector<uint32_t>{rec_->mountMask}));
    QVERIFY(app_->exiting);
    Drain();
    QVERIFY(!f->isVisible());
  }

  void exitWithConnectedPeersAsksFirst() {
    // A real server on loopback with one peer connected: leaving it asks 445 first.
    frame_.reset();
    app_ = std::make_unique<Application>();
    rec_ = std::make_unique<Recorder>();
    auto machine = std::make_unique<LocalRemoteMachine>();
    FrameServices services = rec_->Services();
    LocalRemoteMachine* machinePtr = machine.get();
    services.makeRemoteManager = [machinePtr](RemoteWindow* window) {
      RemoteServerOptions options;
      options.firewallRule = false;
      auto manager = std::make_unique<RemoteManager>(window, machinePtr, options);
      // Port 0 lets the system choose a free port, so the test does not clash with a server
      // already running. BoundPort() gives the actual number for the connection below.
      manager->SetPort(0);
      manager->SetPasswords("secret", 6, "reader", 6);
      return manager;
    };
    frame_ = std::make_unique<CMainFrame>(*app_, std::move(services));
    CMainFrame* f = frame_.get();
    f->Create(false);
    f->show();
    QCOMPARE(f->Remote()->Start(), ERROR_SUCCESS);
    int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(f->Remote()->BoundPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // connect() can succeed as soon as the kernel has queued the connection, before the server has
    // accepted it. Without this wait the exit could find no peer and skip the question under test.
    QTRY_VERIFY_WITH_TIMEOUT(f->Remote()->AcceptedCount() == 1, 5000);

    rec_->answers = {IDNO};  // keep the server: nothing else is asked, nothing stops
    f->ExitCommand();
    QCOMPARE(rec_->boxes.size(), size_t(1));
    QVERIFY(rec_->boxes[0].text.startsWith(QString::fromUtf8("네트웍으로 연결된 사용자가 있습니다.")));
    QCOMPARE(rec_->boxes[0].caption, QString::fromUtf8("보안디스크 원격 서버"));
    QVERIFY(f->Remote()->Listening());
    QVERIFY(!app_->exiting);

    rec_->answers = {IDYES, IDYES};  // leave the peers, then yes to the plain question
    f->ExitCommand();
    // One box from the declined exit plus two from this one, so index 2 is the last question
    // asked.
    QCOMPARE(rec_->boxes.size(), size_t(3));
    QCOMPARE(rec_->boxes[2].text, QString::fromUtf8("프로그램을 종료 하시겠습니까?"));
    QVERIFY(!f->Remote()->Listening());
    QCOMPARE(f->Remote()->AcceptedCount(), size_t(0));
    Drain();
    QVERIFY(!f->isVisible());
    // An ordinary exit deletes AppPath once, unlike the exit for an update, which leaves it in
    // place.
    QCOMPARE(rec_->appPathDeletes, 1);
    ::close(peer);
    // The manager holds a plain pointer to the local machine, so the frame must go before this
    // function returns; cleanup() would run too late.
    frame_.reset();
  }

  void exitDeclinedKeepsEverything() {
    CMainFrame* f = MakeFrame(true);
    rec_->mountMask = 1u << 4;
    rec_->answers = {IDNO};
    f->ExitCommand();
    QVERIFY(rec_->dismounted.empty());
    QVERIFY(!app_->exiting);
    Drain();
    QVERIFY(f->isVisible());
  }

  void exitWithoutVolumesAsksThePlainQuestion() {
    // Nothing mounted, and a driver that is not ready (156) counts as nothing mounted.
    for (int32_t result : {0, 156}) {
      CMainFrame* f = MakeFrame(true);
      rec_->mountResult = result;
      // With 156 the mask has all bits set. A frame that read the table despite the error would
      // ask the logout question and dismount, and the checks below would fail.
      rec_->mountMask = result ? 0xFFFFFFFF : 0;
      rec_->answers = {IDYES};
      f->ExitCommand();
      QCOMPARE(rec_->boxes.size(), size_t(1));
      QCOMPARE(rec_->boxes[0].text, QString::fromUtf8("프로그램을 종료 하시겠습니까?"));
      QCOMPARE(rec_->boxes[0].caption, QString::fromUtf8("확인"));
      QVERIFY(rec_->dismounted.empty());
      Drain();
      QVERIFY(!f->isVisible());
    }
  }

  void sessionEndLogsOutEverything() {
    CMainFrame* f = MakeFrame(true);
    f->LogoutAllForSessionEnd();
    // mountMask is 0 here, so the full mask cannot come from queryMounts: at session end all
    // letters are dismounted without a question.
    QCOMPARE(rec_->dismounted, (std::vector<uint32_t>{0xFFFFFFFF}));
    QVERIFY(rec_->boxes.empty());
  }

  void allTasksMenuPerMode() {
    CMainFrame* f = MakeFrame(true);
    auto texts = [](QMenu* menu) {
      QStringList out;
      for (QAction* a : menu->actions()) out << (a->isSeparator() ? QString("-") : a->text());
      return out;
    };
    QStringList admin = texts(f->AllTasksMenu());
    // texts() returns "-" for a separator, so the 19 entries include the separators.
    QCOMPARE(admin.size(), 19);
    QCOMPARE(admin.first(), QString::fromUtf8("하드웨어 안전하게 제거(&S)"));
    QCOMPARE(admin.last(), QString::fromUtf8("PC의 공인 IP 주소 가져오기(&I)"));
    QVERIFY(admin.contains(QString::fromUtf8("볼륨 축소(&H)...")));
    // Disabled until the selection allows them.
    QVERIFY(!f->MenuAction(kCmdNewVolume)->isEnabled());
    app_->actionFlags[kActNewVolume] = 1;
    // The actions are brought up to date when the menu is about to show. Emitting the signal does
    // that without opening the menu, which would wait for input.
    emit f->AllTasksMenu()->aboutToShow();
    QVERIFY(f->MenuAction(kCmdNewVolume)->isEnabled());
    QVERIFY(f->MenuAction(kCmdPublicAddress)->isEnabled());

    f = MakeFrame(false);
    QStringList normal = texts(f->AllTasksMenu());
    QCOMPARE(normal, (QStringList{QString::fromUtf8("하드웨어 안전하게 제거(&S)"), QString::fromUtf8("탐색(&E)"), "-",
                                  QString::fromUtf8("로그인(&L)..."), QString::fromUtf8("로그아웃(&O)..."),
                                  QString::fromUtf8("비밀번호 변경(&C)..."), "-",
                                  QString::fromUtf8("보안 볼륨 등록 정보(&A)"), "-",
                                  QString::fromUtf8("PC의 공인 IP 주소 가져오기(&I)")}));
  }

  void alwaysOnTopIsStoredOrDeleted() {
    CMainFrame* f = MakeFrame(true);
    RegistryStore store;
    f->RunMenuCommand(kCmdAlwaysTop);
    uint32_t value = 0;
    QVERIFY(store.ReadDword(setting::kAlwaysTop, &value));
    QCOMPARE(value, 1u);
    QVERIFY(f->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(f->MenuAction(kCmdAlwaysTop)->isChecked());
    f->RunMenuCommand(kCmdAlwaysTop);
    // Switching the option off removes the value instead of storing 0, so the read itself must
    // fail.
    QVERIFY(!store.ReadDword(setting::kAlwaysTop, &value));
    QVERIFY(!f->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  }

  void modeSwitchShowsThePopupAboutASecondAndKeepsLiteMode() {
    CMainFrame* f = MakeFrame(true);
    RegistryStore store;
    uint32_t shownText = 0;
    QElapsedTimer clock;
    clock.start();
    // RunMenuCommand does not return while the popup is up, so the look at it has to come from a
    // timer that fires in the popup's event loop. shownText stays 0 if no popup is found.
    QTimer::singleShot(200, [&] {
      if (BusyPopup* popup = app_->busyPopup.load()) shownText = popup->TextId();
    });
    f->RunMenuCommand(kCmdAdminMode);  // returns when the popup has closed
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(shownText, 221u);  // "일반 모드로 변환중입니다."
    // The lower bound leaves 50 ms of slack under one second for timer rounding, and the upper one
    // allows for a slow machine.
    QVERIFY2(elapsed >= 950 && elapsed < 4000, qPrintable(QString::number(elapsed)));
    QVERIFY(!f->AdminMode());
    QCOMPARE(f->size(), kNormalModeSize);
    uint32_t lite = 0;
    // The switch changes the mode of the running frame but must not write the lite mode setting,
    // so there is still no value to read.
    QVERIFY(!store.ReadDword(setting::kLiteMode, &lite));
    QTimer::singleShot(200, [&] {
      if (BusyPopup* popup = app_->busyPopup.load()) shownText = popup->TextId();
    });
    f->RunMenuCommand(kCmdAdminMode);
    // shownText still holds 221 from the first switch, so a second popup that was missed would
    // fail this check too.
    QCOMPARE(shownText, 220u);
    QVERIFY(f->AdminMode());
    QCOMPARE(f->size(), kAdminModeSize);
  }

  void busyPopupPollingTextAndClose() {
    CMainFrame* f = MakeFrame(true);
    std::atomic<bool> sawPopup{false};
    // The worker plays a background job while ShowBusyPopup blocks the main thread. It waits for
    // the popup, replaces text 356 with 358, and pauses 300 ms so that the look at 200 ms finds
    // the popup still open. Its last command closes the popup and lets ShowBusyPopup return.
    std::thread worker([&] {
      sawPopup = WaitForBusyPopupShown();
      f->Sink().SetBusyText(358);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      f->Sink().PostFrameCommand(kFrameCloseBusyPopup);
    });
    uint32_t textSeen = 0;
    QTimer::singleShot(200, [&] {
      if (BusyPopup* popup = app_->busyPopup.load()) textSeen = popup->TextId();
    });
    ShowBusyPopup(true, 356, f, 348);
    // The worker uses locals of this function by reference, and a std::thread that is still
    // joinable ends the program when destroyed, so it is joined before the results are checked.
    worker.join();
    QVERIFY(sawPopup);
    QCOMPARE(textSeen, 358u);  // "포맷 중입니다."
    QVERIFY(app_->busyPopup.load() == nullptr);
    // No popup comes: the worker gives up after its polls.
    QVERIFY(!WaitForBusyPopupShown(1, 5));
  }

  void busyPopupMarkSteps() {
    MakeFrame(true);
    BusyPopup popup(nullptr, 205, 348);
    QCOMPARE(popup.size(), QSize(446, kBusyPopupHeight));
    const int track = BusyPopup::TrackRect().width();
    int wraps = 0;
    int last = popup.MarkOffset();
    for (int i = 0; i < 60; ++i) {
      popup.Step();
      // An offset of 0 counts as a return to the start of the track; any other offset must be
      // exactly one step beyond the last.
      if (popup.MarkOffset() == 0) {
        ++wraps;
      } else {
        QCOMPARE(popup.MarkOffset(), last + kBusyMarkStep);
      }
      // The 14 pixels from the offset on must fit in the track, so the mark has to go back to 0
      // before it would stick out on the right.
      QVERIFY(popup.MarkOffset() + 14 <= track);
      last = popup.MarkOffset();
    }
    QVERIFY(wraps >= 1);
    // Enter and Escape do not close it.
    popup.show();
    QTest::keyClick(&popup, Qt::Key_Escape);
    QTest::keyClick(&popup, Qt::Key_Return);
    QVERIFY(popup.isVisible());
    QImage shot = popup.grab().toImage();
    QVERIFY(!shot.isNull());
  }

  void trayMenuAndTip() {
    CMainFrame* f = MakeFrame(true);
    QMenu* menu = f->TrayMenu();
    QList<QAction*> items = menu->actions();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items[0]->text(), QString::fromUtf8("Kelvara.Remote 2.0 열기(&O)"));
    QCOMPARE(menu->defaultAction(), items[0]);
    QVERIFY(items[1]->isSeparator());
    QCOMPARE(items[2]->text(), QString::fromUtf8("종료(&X)"));
    QCOMPARE(f->Tray()->toolTip(), QString::fromUtf8("Kelvara.Remote 2.0\nBuild Number 2020050302"));
    f->hide();
    // Triggering the action stands in for a click in the tray menu; the frame must be visible
    // again without a Drain.
    items[0]->trigger();
    QVERIFY(f->isVisible());
  }
};

int main(int argc, char** argv) {
  // A machine root of this test's own.
  QByteArray root = QDir::tempPath().toUtf8() + "/kelvara-frame-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so afterwards root holds the real directory name,
  // which is used for the environment and for the removal at the end.
  if (!mkdtemp(root.data())) return 1;
  // Set before the application and the test objects exist, so that what they store goes under this
  // root.
  qputenv("KELVARA_ROOT", root);
  QApplication app(argc, argv);
  // The tests close and hide the frame again and again; with the default setting, closing the last
  // window could ask the application to quit in the middle of the run.
  QApplication::setQuitOnLastWindowClosed(false);
  kelvara::InstallKoreanFaceSubstitution();
  FrameTest test;
  // The result is the number of failed tests, or nonzero on other trouble. It is kept so that the
  // directory can be removed before it becomes the exit code.
  int result = QTest::qExec(&test, argc, argv);
  std::filesystem::remove_all(root.constData());
  return result;
}

#include "frame_test.moc"
