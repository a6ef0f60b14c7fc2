// The shutdown watch against a logind of the test's own on a private message bus: it takes a
// delay lock at start, logs out when PrepareForShutdown(true) comes, then lets the lock go (the
// other end of the lock sees it closed), and takes a new lock when the shutdown is called off.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QTest>

#include "app/frame/session_end.h"

using namespace kelvara;

namespace {

// The part of logind's manager the watch uses: Inhibit hands out the write end of a pipe; the
// lock is held while any copy of it is open.
class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
 public:
  std::vector<int> lockReadEnds;
  QStringList whats;
  QStringList modes;

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode) {
    whats << what;
    modes << mode;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    lockReadEnds.push_back(fds[0]);
    QDBusUnixFileDescriptor handed(fds[1]);  // a copy travels; ours is closed here
    ::close(fds[1]);
    return handed;
  }
};

// True when every write end of the lock's pipe is closed (the read end sees end of file).
bool LockReleased(int readEnd) {
  pollfd p{readEnd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::read(readEnd, &byte, 1) == 0;
}

}  // namespace

class SessionEndTest : public QObject {
  Q_OBJECT
  QProcess bus_;
  QString address_;

 private slots:
  void initTestCase() {
    bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!bus_.waitForStarted(5000)) QSKIP("dbus-daemon is not installed");
    QVERIFY(bus_.waitForReadyRead(5000));
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    QVERIFY(!address_.isEmpty());
  }
  void cleanupTestCase() {
    bus_.terminate();
    bus_.waitForFinished(3000);
  }

  void logsOutWhenTheShutdownStartsAndReleasesTheLock() {
    QDBusConnection logindBus = QDBusConnection::connectToBus(address_, "logind");
    QVERIFY(logindBus.isConnected());
    FakeLogind logind;
    QVERIFY(logindBus.registerObject("/org/freedesktop/login1", &logind, QDBusConnection::ExportAllSlots));
    QVERIFY(logindBus.registerService("org.freedesktop.login1"));

    QDBusConnection programBus = QDBusConnection::connectToBus(address_, "program");
    int logouts = 0;
    ShutdownWatch watch(programBus, [&] { ++logouts; });
    QTRY_VERIFY_WITH_TIMEOUT(watch.Holding(), 3000);
    QCOMPARE(logind.whats, QStringList{"shutdown"});
    QCOMPARE(logind.modes, QStringList{"delay"});
    QVERIFY(!LockReleased(logind.lockReadEnds.back()));

    auto announce = [&](bool starting) {
      QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                       "PrepareForShutdown");
      signal << starting;
      QVERIFY(logindBus.send(signal));
    };
    announce(true);
    QTRY_COMPARE_WITH_TIMEOUT(logouts, 1, 3000);
    QVERIFY(!watch.Holding());
    QTRY_VERIFY_WITH_TIMEOUT(LockReleased(logind.lockReadEnds.back()), 3000);

    // Called off: a new lock for the next shutdown, and no second logout.
    announce(false);
    QTRY_VERIFY_WITH_TIMEOUT(watch.Holding(), 3000);
    QCOMPARE(logind.whats.size(), 2);
    QCOMPARE(logouts, 1);
    for (int fd : logind.lockReadEnds) ::close(fd);
  }

  void withoutLogindItHoldsNothing() {
    QDBusConnection programBus = QDBusConnection::connectToBus(address_, "nologind");
    int logouts = 0;
    ShutdownWatch watch(programBus, [&] { ++logouts; });
    QVERIFY(!watch.Holding());
    ShutdownWatch offline(QDBusConnection("not-connected"), [&] { ++logouts; });
    QVERIFY(!offline.Holding());
    QCOMPARE(logouts, 0);
  }
};

QTEST_GUILESS_MAIN(SessionEndTest)
#include "session_end_test.moc"
