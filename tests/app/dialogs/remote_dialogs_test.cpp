// The remote server's settings dialog and the connect dialog with real mouse and key events,
// against the program's own server listening on this machine: each check's message with the
// field it empties and focuses, nothing saved after a refusal, the start-with-the-program box
// written at once, start and stop (with question 445 while a peer is connected), and a connect
// over loopback (to 127.0.0.2: the dialog refuses 127.0.0.1 itself) that stores the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QtTest>
#include <memory>

#include "app/dialogs/connect_dialog.h"
#include "app/dialogs/password_edit.h"
#include "app/dialogs/server_settings_dialog.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"
#include "dialog_test_support.h"
#include "platform/registry_store.h"
#include "remote/remote_server.h"

using namespace kelvara;
using namespace kelvara::testing;

namespace {

// A TCP socket on 0.0.0.0: bound to a free port (and listening when asked), or connected.
class Socket {
 public:
  // If the call fails the descriptor is -1: binding then returns 0, connecting returns false and
  // the destructor has nothing to close.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The zeroed address means all interfaces and port 0, which makes the system pick a free port.
  // Returns that port, or 0 when binding or listening fails.
  uint16_t BindFree(bool listen) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd_, 4) != 0)) return 0;
    // The structure still holds port 0 after bind, so the port chosen has to be asked for. It
    // comes in network byte order and is converted on return.
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  // True once the connection is made. The system completes it for a listening port even before the
  // server accepts, so a caller must still wait for the server to count the peer.
  bool Connect(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

 private:
  int fd_;
};

// A port nobody listens on right now.
uint16_t FreePort() { return Socket().BindFree(false); }

// Tells whether a value exists by trying to read it; the bytes read are thrown away.
bool HasSetting(const char* name) {
  uint8_t buffer[512];
  return RegistryStore().ReadValue(RegRoot::LocalMachine, kKelvaraKey, name, buffer, sizeof buffer);
}

// Clears the field first, then types with key events, so that any filtering in the edit applies as
// it would for a user. An empty text leaves the field empty.
void Retype(QLineEdit* edit, const QString& text) {
  edit->clear();
  QTest::keyClicks(edit, text);
}

}  // namespace

class RemoteDialogsTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { InstallKoreanFaceSubstitution(); }
  // The manager is built last because it is given pointers to the notice queue and to the remote
  // machine.
  void init() {
    machine_ = std::make_unique<DialogMachine>();
    remoteMachine_ = std::make_unique<LocalRemoteMachine>();
    manager_ = std::make_unique<RemoteManager>(&window_, remoteMachine_.get());
  }
  // Reverse order of init: the manager goes first, while the remote machine it points to still
  // exists, and the registry's machine goes last.
  void cleanup() {
    manager_.reset();
    remoteMachine_.reset();
    machine_.reset();
  }

  void ServerSettingsRefuseWhatTheyCannotSaveAndSaveNothing() {
    ServerSettingsDialog dialog(nullptr, *manager_);
    QCOMPARE(dialog.size(), QSize(446, kServerSettingsHeight));
    QCOMPARE(dialog.StartButton()->geometry(), QRect(446 / 2 - 115, kServerSettingsHeight - 64, 110, 34));
    QCOMPARE(dialog.StartButton()->text(), QString::fromUtf8("서버 시작"));
    QCOMPARE(dialog.StopButton()->text(), QString::fromUtf8("서버 종료"));
    QCOMPARE(dialog.AutoStartBox()->text(), QString::fromUtf8("프로그램 구동시 서버 자동 시작"));
    QCOMPARE(dialog.Control(kServerPortId), static_cast<QWidget*>(dialog.PortEdit()));
    // Nothing is stored yet, so the field shows the default port.
    QCOMPARE(dialog.PortEdit()->text(), QString("20000"));
    QCOMPARE(dialog.ReadWritePassword()->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.ReadWritePassword()->MaxAnsiBytes(), kServerPasswordBytes);
    QVERIFY(dialog.StartButton()->isEnabled() && !dialog.StopButton()->isEnabled());
    // The focus checks below need an active window, so the dialog is shown and activated before
    // any of them.
    QVERIFY(ShowActive(&dialog));

    const QString equal = QString::fromUtf8("두개의 비밀번호(읽기/쓰기, 읽기전용)가 같습니다.");
    // Each row breaks one rule: a port that is empty, over 65535 or zero, a missing read/write
    // password, or two equal passwords. focusCleared is false where the focused field was left
    // empty by the row itself.
    struct Case {
      const char *port, *readWrite, *readOnly;
      QString message;
      QLineEdit* focus;
      bool focusCleared;
    } cases[] = {
        {"", "serverpw1", "", Catalogue(457), dialog.PortEdit(), true},
        {"70000", "serverpw1", "", Catalogue(457), dialog.PortEdit(), true},
        {"0", "serverpw1", "", Catalogue(457), dialog.PortEdit(), true},
        {"20000", "", "", Catalogue(338), dialog.ReadWritePassword(), false},
        {"20000", "same#pw1", "same#pw1", equal, dialog.ReadOnlyPassword(), true},
    };
    for (const auto& c : cases) {
      // All three fields are typed again for every row, because the refusal before may have
      // emptied one of them.
      Retype(dialog.PortEdit(), c.port);
      Retype(dialog.ReadWritePassword(), c.readWrite);
      Retype(dialog.ReadOnlyPassword(), c.readOnly);
      // Has to exist before the click, which does not return until the message is answered. A new
      // one for each row means the list holds that row's message alone.
      MessageAnswers answers;
      Click(dialog.StartButton());
      QCOMPARE(answers.texts, QStringList{c.message});
      QCOMPARE(dialog.focusWidget(), static_cast<QWidget*>(c.focus));
      if (c.focusCleared) QVERIFY(c.focus->text().isEmpty());
      QVERIFY(!manager_->Listening());
      // None of the three values may exist after a refusal, even when the field it belongs to was
      // valid: a good port is not saved beside a bad password.
      for (const char* name : {setting::kListenPort, setting::kListenPass, setting::kListenPassRead})
        QVERIFY2(!HasSetting(name), name);
    }
    // The box acts at once, without a save.
    QTest::mouseClick(dialog.AutoStartBox(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 9));
    // True straight after the click, though the server has not been started and the dialog is
    // still open.
    QVERIFY(RemoteManager::AutoStartWanted());
    QTest::mouseClick(dialog.AutoStartBox(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 9));
    // Clearing the box removes the value from the registry instead of storing a zero.
    QVERIFY(!HasSetting(setting::kListenAutoStart));
  }

  void ServerStartsStopsAndReportsATakenPort() {
    // Keeps its port in use for the whole test, so the first start meets a port that is really
    // taken.
    Socket holder;
    const uint16_t taken = holder.BindFree(true);
    QVERIFY(taken);
    ServerSettingsDialog dialog(nullptr, *manager_);
    QVERIFY(ShowActive(&dialog));
    Retype(dialog.PortEdit(), QString::number(taken));
    Retype(dialog.ReadWritePassword(), "serverpw1");
    Retype(dialog.ReadOnlyPassword(), "reader#pw2");
    {
      // The inner block ends this object before the next start, which must succeed without any
      // message.
      MessageAnswers answers;
      Click(dialog.StartButton());
      QCOMPARE(answers.texts, QStringList{QString::fromUtf8("네트워크 포트를 사용 할 수 없습니다.(포트:%1)").arg(taken)});
    }
    QVERIFY(!manager_->Listening());
    QVERIFY(dialog.StartButton()->isEnabled());

    const uint16_t port = FreePort();
    // Typing the port again is enough: the passwords entered before the failed start are still in
    // their fields.
    Retype(dialog.PortEdit(), QString::number(port));
    Click(dialog.StartButton());
    QVERIFY(manager_->Listening());
    // The manager reports the port it is really bound to, which must match the one typed.
    QCOMPARE(manager_->BoundPort(), port);
    QVERIFY(!dialog.StartButton()->isEnabled() && dialog.StopButton()->isEnabled());
    uint32_t stored = 0;
    QVERIFY(RegistryStore().ReadDword(setting::kListenPort, &stored));
    QCOMPARE(stored, uint32_t(port));
    QVERIFY(HasSetting(setting::kListenPass) && HasSetting(setting::kListenPassRead));

    // A peer connected: stopping asks 445 first; No keeps the server, Yes stops it.
    Socket peer;
    // On Linux the whole 127 network is loopback, so this address reaches the server on the same
    // machine.
    QVERIFY(peer.Connect("127.0.0.2", port));
    // The server accepts in its own time after the connection is made, so the count is awaited.
    // Without the wait, Stop could be clicked before there is a peer to ask about.
    QTRY_COMPARE(manager_->AcceptedCount(), size_t(1));
    // No comes first because it leaves the server running for the second round; after Yes there
    // would be nothing left to stop.
    for (int answer : {IDNO, IDYES}) {
      MessageAnswers answers({answer});
      Click(dialog.StopButton());
      QCOMPARE(answers.texts, QStringList{Catalogue(445)});
      QCOMPARE(manager_->Listening(), answer == IDNO);
    }
    QVERIFY(dialog.StartButton()->isEnabled() && !dialog.StopButton()->isEnabled());
  }

  void ConnectDialogChecksConnectsAndRemembersTheServer() {
    const uint16_t port = FreePort();
    manager_->SetPort(port);
    // The lengths are in bytes: nine for "serverpw1". An empty second password with length 0
    // starts the server without a read-only one.
    manager_->SetPasswords("serverpw1", 9, "", 0);
    QCOMPARE(manager_->Start(), WinError(ERROR_SUCCESS));
    // Chosen while the server already holds its own port, so the two differ. No one listens here,
    // which gives the last row a connection that fails.
    const uint16_t nobody = FreePort();

    ConnectDialog dialog(nullptr, &window_);
    QCOMPARE(dialog.size(), QSize(446, 260));
    QCOMPARE(dialog.ConnectButton()->text(), QString::fromUtf8("연결"));
    QCOMPARE(dialog.ConnectButton()->geometry(), QRect(446 / 2 - 115, 260 - 64, 110, 34));
    QCOMPARE(dialog.Password()->echoMode(), QLineEdit::Password);
    QVERIFY(dialog.AddressEdit()->text().isEmpty());
    QVERIFY(ShowActive(&dialog));
    QCOMPARE(dialog.focusWidget(), static_cast<QWidget*>(dialog.AddressEdit()));

    // The first rows are refused by the dialog's own checks, one field at a time. The last one
    // passes them all and fails at the connection itself, which empties the password and keeps the
    // address and port.
    struct Case {
      QString address, port;
      const char* password;
      QString message;
      QLineEdit* focus;
      bool focusCleared;
    } cases[] = {
        {"", "20000", "serverpw1", Catalogue(449), dialog.AddressEdit(), false},
        {"127.0.0.2", "", "serverpw1", Catalogue(457), dialog.PortEdit(), true},
        {"127.0.0.2", "99999", "serverpw1", Catalogue(457), dialog.PortEdit(), true},
        {"127.0.0.2", QString::number(port), "", Catalogue(338), dialog.Password(), false},
        {"127.0.0.1", QString::number(port), "serverpw1", Catalogue(461), dialog.AddressEdit(), true},
        {"127.0.0.2", QString::number(nobody), "serverpw1",
         QString::fromUtf8("원격 서버(127.0.0.2)에 연결할 수 없습니다."), dialog.Password(), true},
    };
    for (const auto& c : cases) {
      Retype(dialog.AddressEdit(), c.address);
      Retype(dialog.PortEdit(), c.port);
      Retype(dialog.Password(), c.password);
      MessageAnswers answers;
      QTest::keyClick(&dialog, Qt::Key_Return);  // Enter is "연결"
      QCOMPARE(answers.texts, QStringList{c.message});
      QVERIFY(dialog.isVisible());
      QCOMPARE(dialog.focusWidget(), static_cast<QWidget*>(c.focus));
      if (c.focusCleared) QVERIFY(c.focus->text().isEmpty());
      // Checked after every row, including the failed connection: the server is stored after a
      // success and not after a mere attempt.
      QVERIFY(!HasSetting(setting::kServerIP));
    }

    Retype(dialog.AddressEdit(), "127.0.0.2");
    Retype(dialog.PortEdit(), QString::number(port));
    Retype(dialog.Password(), "serverpw1");
    std::unique_ptr<RemoteClientConnection> connection;
    // Run blocks in the dialog's event loop until the dialog closes, so the click is queued first
    // and delivered from inside that loop.
    QTimer::singleShot(0, [&] { Click(dialog.ConnectButton()); });
    connection = dialog.Run();
    QVERIFY(connection);
    QTRY_COMPARE(manager_->AcceptedCount(), size_t(1));
    uint32_t address = 0, storedPort = 0;
    QVERIFY(RegistryStore().ReadDword(setting::kServerIP, &address));
    // The shift binds tighter than the or, so this is 127 + 2 * 16777216 = 33554559, or
    // 0x0200007F. The two middle fields of the address are zero.
    QCOMPARE(address, uint32_t(127 | 2u << 24));  // first field in the lowest byte
    QVERIFY(RegistryStore().ReadDword(setting::kServerPort, &storedPort));
    QCOMPARE(storedPort, uint32_t(port));
    connection.reset();

    // Opened again, it shows the server it connected to.
    ConnectDialog reopened(nullptr, &window_);
    QCOMPARE(reopened.AddressEdit()->text(), QString("127.0.0.2"));
    QCOMPARE(reopened.PortEdit()->text(), QString::number(port));
    // The address and port are remembered, the password is not: it has to be typed for each
    // connection.
    QVERIFY(reopened.Password()->text().isEmpty());
  }

 private:
  std::unique_ptr<DialogMachine> machine_;
  // Not rebuilt by init, so one queue serves all the tests. Each manager is given its address, and
  // it outlives every one of them.
  RemoteNoticeQueue window_;
  std::unique_ptr<LocalRemoteMachine> remoteMachine_;
  // Declared last, so it is also destroyed first if a test object goes away before cleanup has
  // run.
  std::unique_ptr<RemoteManager> manager_;
};

QTEST_MAIN(RemoteDialogsTest)
#include "remote_dialogs_test.moc"
