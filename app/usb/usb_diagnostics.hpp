#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The small persistent log of the USB link and the engine: one line per event, stamped with the
// time and this run's id, the newest 300 lines kept in the user's settings. A repeat of an event's
// last detail within a minute is dropped. Users export it from the settings window.
class USBDiagnostics : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString session READ session CONSTANT)
  Q_PROPERTY(QString suggestedFileName READ suggestedFileName CONSTANT)

 public:
  using Clock = std::function<QDateTime()>;
  using Store = std::function<std::unique_ptr<QSettings>()>;

  static constexpr int capacity = 300;
  static QString key() { return QStringLiteral("usbDiagnosticHistoryV1"); }

  // The one log of the process, made on first use.
  static USBDiagnostics& shared();

  // A log over the given settings and clock (the shared one uses the application's settings and
  // the system clock). The export names the version of the bundle at `bundlePath`, by default the
  // bundle the program runs from.
  USBDiagnostics(Store store, Clock clock, std::optional<QString> bundlePath = std::nullopt);

  const QString& session() const { return session_; }
  QString suggestedFileName() const {
    return QStringLiteral("Ostrane-Mac-USB-") + session_ + QStringLiteral(".txt");
  }

  // Callable from any thread.
  Q_INVOKABLE void record(const QString& event, const QString& detail);

  // The stored lines, oldest first.
  QStringList history() const;

  // Records the export request and writes the header and every line to `path`, atomically, as
  // UTF-8. Throws OstraneError with the system's reason when the file cannot be written. The save
  // dialog that chooses `path` belongs to the settings window; cancelling it calls nothing.
  void exportTo(const QString& path);
  // For the settings window: the same, with the failure's text as the result ("" on success).
  Q_INVOKABLE QString exportToFile(const QString& path);

  // The export's first line, with the bundle's "CFBundleShortVersionString" ("?" without one).
  QString header() const;

 private:
  QStringList readHistory(QSettings& settings) const;

  QString session_;
  std::optional<QString> bundlePath_;
  Store store_;
  Clock clock_;
  std::mutex lock_;
  struct Last {
    QString detail;
    QDateTime at;
  };
  QHash<QString, Last> last_;
};
