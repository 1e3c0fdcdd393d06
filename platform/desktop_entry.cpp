#include "platform/desktop_entry.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>

namespace ostrane::platform {

namespace {

bool inside(const QString& path, const QString& folder) {
  return !folder.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}

// A folder below the (resolved) home, made when missing; none when it is not, links resolved,
// inside home.
std::optional<QString> folderInHome(const QString& path, const QString& realHome) {
  // The part that exists already must lie in home before anything is made below it.
  QString existing = path;
  while (!QFileInfo::exists(existing) && existing != QDir::cleanPath(existing + QStringLiteral("/..")))
    existing = QDir::cleanPath(existing + QStringLiteral("/.."));
  const QString realExisting = QFileInfo(existing).canonicalFilePath();
  if (realExisting != realHome && !inside(realExisting, realHome)) return std::nullopt;
  if (!QDir().mkpath(path)) return std::nullopt;
  const QString real = QFileInfo(path).canonicalFilePath();
  if (!inside(real, realHome) || !QFileInfo(real).isDir()) return std::nullopt;
  return real;
}

bool writeWhole(const QString& path, const QByteArray& bytes) {
  // A new file renamed into place: that replaces a link at the name instead of writing where it
  // leads (QSaveFile would follow it).
  QTemporaryFile out(path + QStringLiteral(".XXXXXX"));
  if (!out.open() || out.write(bytes) != bytes.size() || !out.flush()) return false;
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                     QFileDevice::ReadOther);
  if (::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
    return false;
  out.setAutoRemove(false);
  return true;
}

// A path quoted for the Exec key: reserved characters make a quoted argument, in which `"`, `` ` ``,
// `$` and `\` are escaped with a backslash; `%` is doubled in any case.
QString execArgument(const QString& path) {
  QString escaped;
  bool quote = false;
  for (const QChar c : path) {
    if (QStringLiteral("\"`$\\").contains(c)) {
      escaped += QLatin1Char('\\');
      quote = true;
    } else if (QStringLiteral(" \t\n'><~|&;*?#()").contains(c)) {
      quote = true;
    }
    escaped += c;
    if (c == QLatin1Char('%')) escaped += c;
  }
  return quote ? QLatin1Char('"') + escaped + QLatin1Char('"') : escaped;
}

}  // namespace

QString userDataHome() {
  const QString configured = qEnvironmentVariable("XDG_DATA_HOME");
  if (QDir::isAbsolutePath(configured)) return QDir::cleanPath(configured);
  return QDir::homePath() + QStringLiteral("/.local/share");
}

std::optional<QString> installDesktopEntry(const QString& bundlePath, const QString& identifier,
                                           const QString& executablePath, const QString& dataHome,
                                           const QString& home) {
  const QString realHome = QFileInfo(home).canonicalFilePath();
  const QString data = QDir::cleanPath(dataHome);
  if (realHome.isEmpty() || !QDir::isAbsolutePath(data) ||
      !(inside(data, QDir::cleanPath(home)) || inside(data, realHome)))
    return QStringLiteral("数据文件夹「%1」不在主文件夹内。").arg(dataHome);
  const QString resources = bundlePath + QStringLiteral("/Contents/Resources");

  QFile entry(resources + QStringLiteral("/applications/") + identifier + QStringLiteral(".desktop"));
  if (!entry.open(QIODevice::ReadOnly)) return QStringLiteral("无法读取应用的桌面项。") + entry.errorString();
  QStringList lines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
  for (QString& line : lines) {
    if (line.startsWith(QLatin1String("Exec=")))
      line = QStringLiteral("Exec=") + execArgument(executablePath);
    else if (line.startsWith(QLatin1String("TryExec="))) line = QStringLiteral("TryExec=") + executablePath;
  }

  // The icons first: the menu reads the entry as soon as it appears.
  const QString icons = resources + QStringLiteral("/icons/hicolor");
  QDirIterator it(icons, {identifier + QStringLiteral(".png"), identifier + QStringLiteral(".svg")},
                  QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString source = it.next();
    const QString relative = QDir(icons).relativeFilePath(QFileInfo(source).path());
    const auto folder = folderInHome(data + QStringLiteral("/icons/hicolor/") + relative, realHome);
    if (!folder) return QStringLiteral("无法在「%1」中写入应用图标。").arg(data);
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly) ||
        !writeWhole(*folder + QLatin1Char('/') + it.fileName(), in.readAll()))
      return QStringLiteral("无法在「%1」中写入应用图标。").arg(data);
  }

  const auto applications = folderInHome(data + QStringLiteral("/applications"), realHome);
  if (!applications || !writeWhole(*applications + QLatin1Char('/') + identifier + QStringLiteral(".desktop"),
                                   lines.join(QLatin1Char('\n')).toUtf8()))
    return QStringLiteral("无法在「%1」中写入应用的桌面项。").arg(data);
  return std::nullopt;
}

}  // namespace ostrane::platform
