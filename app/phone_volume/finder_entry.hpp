#pragma once

#include "app/engine_link/json_decode.hpp"

#include <QDateTime>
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
};

template <>
struct JsonDecode<FinderEntry> {
  static FinderEntry decode(const QJsonValue& v);
};

Q_DECLARE_METATYPE(FinderEntry)
