/*
 * Asks the desktop's file manager over D-Bus to show a folder or an item, and opens the folder
 * another way when nobody answers. Both show methods only prepare a URI, a fallback folder and the
 * path for messages; call does the rest. It ends in success, in a PlatformError when the file
 * manager refused, or in the fallback opener, whose refusal is a PlatformError too.
 */
#include "platform/file_manager.hpp"

#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

namespace ostrane::platform {

namespace {

const QString service = QStringLiteral("org.freedesktop.FileManager1");
const QString objectPath = QStringLiteral("/org/freedesktop/FileManager1");
// A file manager started on demand gets this long to answer.
constexpr int callTimeoutMs = 15000;

// Errors that mean "nobody can answer this name", as opposed to a file manager that refused.
bool nobodyAnswers(const QDBusError& e) {
  // A timeout is not in this set, so a slow file manager counts as a failure and not as an absent
  // one. The names below are compared as text because QDBusError's type has no value for them.
  switch (e.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected: return true;
    default:
      return e.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
             e.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
  }
}

// What D-Bus said, for the person who has to make a file manager available.
QString description(const QDBusError& e) {
  if (!e.message().isEmpty()) return e.message();
  if (!e.name().isEmpty()) return e.name();
  return QStringLiteral("没有会话总线。");
}

QString folderUrl(const QString& path) {
  QString clean = QDir::cleanPath(path);
  if (!clean.endsWith(u'/')) clean += u'/';
  return QUrl::fromLocalFile(clean).toString(QUrl::FullyEncoded);
}

}  // namespace

// An empty function is replaced here, so call can invoke fallback_ without a test.
DesktopFileManager::DesktopFileManager(Opener fallback)
    : fallback_(fallback ? std::move(fallback)
                         : Opener([](const QUrl& url) { return QDesktopServices::openUrl(url); })) {}

QCoro::Task<void> DesktopFileManager::showFolder(QString path) {
  co_await call(QStringLiteral("ShowFolders"), folderUrl(path), QDir::cleanPath(path), QDir::cleanPath(path));
}

QCoro::Task<void> DesktopFileManager::showItem(QString path) {
  // Cleaned first, because QFileInfo would give "/a/b" as the parent of "/a/b/"; cleaned, the
  // parent is "/a".
  const QString clean = QDir::cleanPath(path);
  co_await call(QStringLiteral("ShowItems"), QUrl::fromLocalFile(clean).toString(QUrl::FullyEncoded),
                QFileInfo(clean).path(), clean);
}

QCoro::Task<void> DesktopFileManager::refreshWindows(QString) { co_return; }

// The strings are taken by value so that the coroutine owns them while it is suspended.
QCoro::Task<void> DesktopFileManager::call(QString method, QString uri, QString fallbackFolder,
                                           QString shown) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Kept from the start, so that the message after a failed fallback can say why the bus was
  // unusable.
  QDBusError failure = bus.lastError();
  if (bus.isConnected()) {
    QDBusMessage msg = QDBusMessage::createMethodCall(service, objectPath, service, method);
    msg << QStringList{uri} << QString();
    QDBusPendingCallWatcher watcher(bus.asyncCall(msg, callTimeoutMs));
    if (!watcher.isFinished()) co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    if (!watcher.isError()) co_return;
    failure = watcher.error();
    // Only an unanswered name goes on to the fallback. After a timeout the file manager might
    // still open its own window beside the fallback's.
    if (!nobodyAnswers(failure))
      throw PlatformError(QStringLiteral("文件管理器无法显示「%1」。").arg(shown) + description(failure));
  }
  if (!fallback_(QUrl::fromLocalFile(QDir::cleanPath(fallbackFolder))))
    throw PlatformError(QStringLiteral("没有可用的文件管理器来显示「%1」。").arg(shown) +
                        description(failure));
}

}  // namespace ostrane::platform
