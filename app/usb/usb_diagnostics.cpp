/*
 * Keeps the log as one settings value that record() reads, extends, trims and writes back under a
 * lock. Repeats are judged from last_, which lives in memory, so a restart forgets them while the
 * stored lines remain. An export first records itself, then reads the history, so its own request
 * normally appears in the file.
 */
#include "app/usb/usb_diagnostics.hpp"

#include "app/engine_link/errors.hpp"
#include "platform/bundle.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSysInfo>
#include <QUuid>

USBDiagnostics& USBDiagnostics::shared() {
  // Never deleted, so code that logs during static destruction at exit still finds a live object.
  static USBDiagnostics* instance = new USBDiagnostics([] { return std::make_unique<QSettings>(); },
                                                       [] { return QDateTime::currentDateTimeUtc(); });
  return *instance;
}

USBDiagnostics::USBDiagnostics(Store store, Clock clock, std::optional<QString> bundlePath)
    : session_(QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower()),
      bundlePath_(std::move(bundlePath)),
      store_(std::move(store)),
      clock_(std::move(clock)) {}

// The history is one JSON array text: the INI settings format would read a one-element list back
// as a plain text, which would make a one-line history look invalid after a restart.
QStringList USBDiagnostics::readHistory(QSettings& settings) const {
  const QVariant stored = settings.value(key());
  if (stored.typeId() != QMetaType::QString) return {};
  const QJsonDocument doc = QJsonDocument::fromJson(stored.toString().toUtf8());
  if (!doc.isArray()) return {};
  QStringList lines;
  for (const QJsonValue& line : doc.array()) {
    // One element that is not text discards the whole history, and the next record() then
    // overwrites the stored value.
    if (!line.isString()) return {};
    lines.append(line.toString());
  }
  return lines;
}

void USBDiagnostics::record(const QString& event, const QString& detail) {
  // Covers the repeat check and the whole read-change-write; without it two threads could each
  // save a list lacking the other's line.
  std::lock_guard guard(lock_);
  const QDateTime now = clock_().toUTC();
  const auto it = last_.constFind(event);
  // A dropped repeat does not renew the time: the same detail at 0, 30 and 60 s is written at 0
  // and 60. Only the latest detail is kept per event, so A, B, A writes three lines.
  if (it != last_.constEnd() && it->detail == detail && it->at.msecsTo(now) < 60'000) return;
  last_.insert(event, {detail, now});

  std::unique_ptr<QSettings> settings = store_();
  QStringList lines = readHistory(*settings);
  lines.append(now.toString(Qt::ISODate) + QStringLiteral(" [") + session_ + QStringLiteral("] ") + event +
               QLatin1Char(' ') + detail);
  // With 301 lines, mid(1) drops the oldest.
  if (lines.size() > capacity) lines = lines.mid(lines.size() - capacity);
  settings->setValue(
      key(),
      QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(lines)).toJson(QJsonDocument::Compact)));
  settings->sync();
}

QStringList USBDiagnostics::history() const {
  std::unique_ptr<QSettings> settings = store_();
  return readHistory(*settings);
}

QString USBDiagnostics::header() const {
  // The version the running bundle declares in its Info.json, as the updater reads it too.
  using ostrane::platform::Bundle;
  const std::optional<Bundle> bundle = bundlePath_ ? Bundle::open(*bundlePath_) : Bundle::main();
  const QString version = bundle ? bundle->shortVersion().value_or(QStringLiteral("?")) : QStringLiteral("?");
  return QStringLiteral("Ostrane macOS ") + version + QStringLiteral(" | ") + QSysInfo::prettyProductName() +
         QStringLiteral(" | UTC | session ") + session_;
}

void USBDiagnostics::exportTo(const QString& path) {
  // Must run without lock_ held: record() takes it, and std::mutex cannot be locked twice by one
  // thread.
  record(QStringLiteral("export"), QStringLiteral("requested"));
  QStringList lines = history();
  lines.prepend(header());
  const QByteArray text = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
  // QSaveFile replaces the target only in commit(), so a failed write leaves an earlier export
  // intact.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
    throw OstraneError(file.errorString());
}

QString USBDiagnostics::exportToFile(const QString& path) {
  try {
    exportTo(path);
    return {};
  } catch (const OstraneError& e) {
    return e.error;
  }
}
