#include "app/frame/session_end.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace kelvara {

namespace {
constexpr char kLogindService[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
}  // namespace

ShutdownWatch::ShutdownWatch(const QDBusConnection& bus, std::function<void()> onShutdown, QObject* parent)
    : QObject(parent), bus_(bus), onShutdown_(std::move(onShutdown)) {
  if (!bus_.isConnected()) return;
  bus_.connect(kLogindService, kLogindPath, kLogindManager, "PrepareForShutdown", this,
               SLOT(PrepareForShutdown(bool)));
  TakeLock();
}

ShutdownWatch::~ShutdownWatch() = default;

void ShutdownWatch::TakeLock() {
  QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, "Inhibit");
  call << QString("shutdown") << QString("Kelvara") << QString::fromUtf8("보안 볼륨에서 로그아웃합니다")
       << QString("delay");
  // Asked without waiting: the program does not stall at start when logind is slow to answer.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
    if (reply.isValid() && !reply.isError()) lock_ = reply.value();
    done->deleteLater();
  });
}

void ShutdownWatch::PrepareForShutdown(bool starting) {
  if (!starting) {
    // The shutdown was called off: hold a lock for the next one.
    if (!lock_.isValid()) TakeLock();
    return;
  }
  if (onShutdown_) onShutdown_();
  lock_ = QDBusUnixFileDescriptor();  // closing the descriptor lets the shutdown go on
}

}  // namespace kelvara
