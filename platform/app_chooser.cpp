/*
 * Asks the desktop portal over the session bus to let the user pick an application for a file. The
 * coroutine opens the file read-only, passes the descriptor and waits for the reply; it returns an
 * error message, or nullopt on success.
 */
#include "platform/app_chooser.hpp"

#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace ostrane::platform {

QCoro::Task<std::optional<QString>> openWithChosenApplication(QString path) {
  // The portal takes an open file, not a name: it opens what we opened, nothing a name could be
  // switched to in between.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    co_return QStringLiteral("无法读取「%1」。").arg(path) + QString::fromLocal8Bit(strerror(errno));
  // Qt's wrapper duplicates the descriptor, so the original can be closed at once.
  QDBusUnixFileDescriptor descriptor(fd);
  ::close(fd);

  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.OpenURI"), QStringLiteral("OpenFile"));
  // The ask option requests the chooser even where a default application exists.
  call << QString() << QVariant::fromValue(descriptor) << QVariantMap{{QStringLiteral("ask"), true}};
  QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(call));
  if (!watcher.isFinished()) co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
  if (watcher.isError())
    co_return QStringLiteral("无法选择打开「%1」的应用。").arg(path) +
        (watcher.error().message().isEmpty() ? watcher.error().name() : watcher.error().message());
  // The portal accepted the call; this does not tell whether the user picked anything.
  co_return std::nullopt;
}

}  // namespace ostrane::platform
