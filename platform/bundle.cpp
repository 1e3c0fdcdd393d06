/*
 * Reads a bundle's Contents/Info.json once and answers later questions from that copy, so a change
 * on disk after open() goes unseen. main() takes the running program's path from /proc, cuts it
 * down with bundlePathOf() and goes through the same open(). Values are checked when asked for: a
 * key that is missing or not text gives none. Program paths are the bundle's path plus one plain
 * name.
 */
#include "platform/bundle.hpp"

#include "platform/placed_file.hpp"
#include "platform/testing.hpp"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <unistd.h>

namespace ostrane::platform {

namespace {

// Info.json is a few hundred bytes; anything far larger is not ours.
constexpr qint64 infoLimit = 1 << 20;

}  // namespace

std::optional<Bundle> Bundle::open(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  // Bundles are also opened for whatever /proc names, so a FIFO or a device put in place of
  // Info.json must neither block nor be read without end.
  const auto bytes =
      readPlacedFile(path + QStringLiteral("/Contents/Info.json"), infoLimit, LinkPolicy::follow);
  if (!bytes) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  Bundle bundle;
  bundle.m_path = path;
  bundle.m_info = document.object();
  return bundle;
}

std::optional<Bundle> Bundle::main() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink() adds no terminator and does not report a cut: a result that fills all 4096 bytes
  // may be incomplete, so it counts as a failure.
  if (n <= 0 || n >= ssize_t(sizeof buffer)) return std::nullopt;
  return open(bundlePathOf(QString::fromLocal8Bit(buffer, n)));
}

// "/opt/X.app/Contents/bin/x" loses "/x", "/bin" and "/Contents" and leaves "/opt/X.app". "/a/b/c"
// leaves nothing, which stands for the root. With fewer than three slashes the result is empty,
// and open() answers none for that.
QString Bundle::bundlePathOf(const QString& executablePath) {
  QString path = QDir::cleanPath(executablePath);
  for (int i = 0; i < 3; ++i) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return {};
    path.truncate(slash);
  }
  return path.isEmpty() ? QStringLiteral("/") : path;
}

std::optional<QString> Bundle::string(const QString& key) const {
  const QJsonValue value = m_info.value(key);
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

std::optional<QString> Bundle::identifier() const { return string(QStringLiteral("CFBundleIdentifier")); }

std::optional<QString> Bundle::shortVersion() const {
  return string(QStringLiteral("CFBundleShortVersionString"));
}

std::optional<QString> Bundle::executableName() const { return string(QStringLiteral("CFBundleExecutable")); }

std::optional<QString> Bundle::executablePath() const {
  const auto name = executableName();
  // The name comes from Info.json; a slash or a dot name would lead out of Contents/bin. Whether
  // the program exists is not checked here, unlike in auxiliaryExecutable().
  if (!name || name->isEmpty() || name->contains(QLatin1Char('/')) || *name == QLatin1String("..") ||
      *name == QLatin1String("."))
    return std::nullopt;
  return m_path + QStringLiteral("/Contents/bin/") + *name;
}

std::optional<QString> Bundle::auxiliaryExecutable(const QString& name) const {
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
      name == QLatin1String("."))
    return std::nullopt;
  const QString path = m_path + QStringLiteral("/Contents/bin/") + name;
  if (::access(QFile::encodeName(path).constData(), X_OK) != 0) return std::nullopt;
  return path;
}

QString systemApplicationsFolder() {
  if (const auto folder = testingOverride("OSTRANE_TEST_SYSTEM_APPLICATIONS")) return *folder;
  return QStringLiteral(OSTRANE_SYSTEM_APPLICATIONS);
}

QString userApplicationsFolder() {
  if (const auto folder = testingOverride("OSTRANE_TEST_USER_APPLICATIONS")) return *folder;
  return QDir::homePath() + QStringLiteral("/Applications");
}

}  // namespace ostrane::platform
