#pragma once

#include "app/engine_link/json_decode.hpp"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

// One row of the engine's Finder journal, as GET /admin/finder-history lists it. Only the engine
// writes rows; the application reads them.
struct FinderEntry {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id CONSTANT)
  Q_PROPERTY(QString group MEMBER group CONSTANT)
  Q_PROPERTY(QString owner MEMBER owner CONSTANT)
  Q_PROPERTY(QString deviceName MEMBER deviceName CONSTANT)
  Q_PROPERTY(QString path MEMBER path CONSTANT)
  Q_PROPERTY(QString method MEMBER method CONSTANT)
  Q_PROPERTY(QDateTime start MEMBER start CONSTANT)
  Q_PROPERTY(QDateTime end MEMBER end CONSTANT)
  Q_PROPERTY(qint64 status MEMBER status CONSTANT)
  Q_PROPERTY(bool staged MEMBER staged CONSTANT)
  Q_PROPERTY(bool resolved MEMBER resolved CONSTANT)
  Q_PROPERTY(QVariant reason READ reasonValue CONSTANT)
  Q_PROPERTY(bool legacyRead READ legacyRead CONSTANT)
  Q_PROPERTY(bool failed READ failed CONSTANT)
  Q_PROPERTY(QString resultLabel READ resultLabel CONSTANT)
  Q_PROPERTY(QString fileName READ fileName CONSTANT)
  Q_PROPERTY(QString direction READ direction CONSTANT)

 public:
  QString id;
  QString group;
  QString owner;
  QString deviceName;
  QString path;
  QString method;
  QDateTime start;
  QDateTime end;
  qint64 status = 0;
  bool staged = false;
  bool resolved = false;
  std::optional<QString> reason;

  // A read row of the journal's earlier format, which recorded every read without a reason.
  bool legacyRead() const;
  bool failed() const;
  QString resultLabel() const;
  // The last component of `path`; a trailing "/" is ignored and "/" stays "/".
  QString fileName() const;
  QString direction() const;
  QVariant reasonValue() const { return reason ? QVariant(*reason) : QVariant(); }

  bool operator==(const FinderEntry&) const = default;

  // Every field comes from the engine's journal. Before an entry names a file or an admin route,
  // its id and owner must be the engine's 32 lowercase hex digits and its path must begin with "/"
  // and hold no "." or ".." component, no empty component inside and no NUL. Throws OstraneError
  // "无效的传输请求" otherwise.
  void checkNames() const;
  // The name of the engine's kept copy of a staged upload: the id, then the end of the path's last
  // component from its last "." (dot included) when that is at most 13 bytes of UTF-8. This is the
  // engine's own rule, so a name ending in "." finds its copy too.
  QString keptCopyName() const;
};

// The Finder history lists as the history screen shows them, derived from the engine's journal.
namespace FinderHistory {

// Every entry when `owner` is none, else that phone's entries; the journal's order is kept.
QList<FinderEntry> scoped(const QList<FinderEntry>& history, const std::optional<QString>& owner);
QList<FinderEntry> failures(const QList<FinderEntry>& scoped);
// Legacy reads, the first met (the newest) of each phone and path.
QList<FinderEntry> legacyReads(const QList<FinderEntry>& scoped);
QList<FinderEntry> writes(const QList<FinderEntry>& scoped);

struct Batch {
  QString group;
  QList<FinderEntry> entries;
  qint64 files = 0;        // distinct paths
  qint64 failedFiles = 0;  // distinct paths among failed entries
  double seconds = 0;      // earliest start of the batch to the first entry's end
};
// Grouped by `group`, each in the list's order; batches newest first by their first entry's end.
QList<Batch> batches(const QList<FinderEntry>& shown);

// The row's action title ("重试" or "另存到 Mac…"), or the empty text when the row has no action.
QString actionTitle(const FinderEntry& entry);

}  // namespace FinderHistory

template <>
struct JsonDecode<FinderEntry> {
  static FinderEntry decode(const QJsonValue& v);
};

Q_DECLARE_METATYPE(FinderEntry)
