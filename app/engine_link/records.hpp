/*
 * Defines value types for the data exchanged with the engine and declares how JSON becomes each
 * incoming one. Data enters through the JsonDecode specializations, which fill a record in one go;
 * OfferBatch travels the other way through encoded(). Records with Q_GADGET can then be read from
 * QML as constant properties, with small accessors turning optional fields into plain flags or
 * QVariants. They hold no link to the engine, so a newer answer means new records, not updated
 * ones.
 */
#pragma once

#include "app/engine_link/json_decode.hpp"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

// The records of the engine's admin answers as the application reads them. Views read them through
// their gadget properties; an absent optional value reads as undefined.

// The engine's one-line start-up report. It holds the admin token: never log or print it.
struct Startup {
  QString pin;
  // 0 marks a port not yet filled in; decoding accepts only 1 to 65535.
  qint64 port = 0;
  qint64 usbPort = 0;
  qint64 adminPort = 0;
  QString adminToken;

  bool operator==(const Startup&) const = default;
};

// Several devices may share a name, so the id tells them apart. The sidebar groups by name and
// falls back on the id for order and labels.
struct Device {
  // Q_GADGET ends in a private section, which is why `public:` must follow before the members.
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id CONSTANT)
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(QDateTime lastSeen MEMBER lastSeen CONSTANT)
  Q_PROPERTY(QVariant transport READ transportValue CONSTANT)
  Q_PROPERTY(bool usbOnly READ isUsbOnly CONSTANT)
  Q_PROPERTY(bool identified READ isIdentified CONSTANT)

 public:
  QString id;
  QString name;
  QDateTime lastSeen;
  std::optional<QString> transport;
  std::optional<bool> usbOnly;
  // Also decides sidebar placement: an identified device keeps its own row while offline, others
  // may be folded away as stale.
  std::optional<bool> identified;

  // Online while seen less than 18 s before `now`; a last-seen time in the future counts as online.
  bool online(const QDateTime& now) const;
  // An absent flag reads as false here, so QML sees a plain bool and cannot tell absent from
  // false.
  bool isUsbOnly() const { return usbOnly.value_or(false); }
  bool isIdentified() const { return identified.value_or(false); }
  QVariant transportValue() const { return transport ? QVariant(*transport) : QVariant(); }

  // Compares every member, including lastSeen. Two readings of the same device therefore differ
  // once it has been seen again; compare ids to ask whether it is the same device.
  bool operator==(const Device&) const = default;
};

struct Transfer {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id CONSTANT)
  Q_PROPERTY(QString device MEMBER device CONSTANT)
  Q_PROPERTY(QString direction MEMBER direction CONSTANT)
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(qint64 size MEMBER size CONSTANT)
  Q_PROPERTY(qint64 offset MEMBER offset CONSTANT)
  Q_PROPERTY(bool complete MEMBER complete CONSTANT)
  Q_PROPERTY(QVariant state READ stateValue CONSTANT)
  Q_PROPERTY(QVariant target READ targetValue CONSTANT)
  Q_PROPERTY(QDateTime created MEMBER created CONSTANT)
  Q_PROPERTY(bool incoming READ incoming CONSTANT)
  Q_PROPERTY(bool paused READ paused CONSTANT)
  Q_PROPERTY(bool canceled READ canceled CONSTANT)
  Q_PROPERTY(double progress READ progress CONSTANT)

 public:
  QString id;
  QString device;
  QString direction;
  QString name;
  // The denominator of progress(), with offset as the numerator. A size of 0 makes progress()
  // depend on `complete` alone.
  qint64 size = 0;
  qint64 offset = 0;
  bool complete = false;
  std::optional<QString> state;
  std::optional<QString> target;
  QDateTime created;

  // An exact, case-sensitive match; every other direction text counts as not incoming.
  bool incoming() const { return direction == QLatin1String("incoming"); }
  // An empty optional never equals a string, so a transfer without a state is neither paused nor
  // canceled.
  bool paused() const { return state == QStringLiteral("paused"); }
  bool canceled() const { return state == QStringLiteral("canceled"); }
  // Not clamped: an offset beyond the size gives more than 1.
  double progress() const;
  QVariant stateValue() const { return state ? QVariant(*state) : QVariant(); }
  QVariant targetValue() const { return target ? QVariant(*target) : QVariant(); }

  bool operator==(const Transfer&) const = default;
};

struct PairingReceipt {
  Q_GADGET
  Q_PROPERTY(quint64 generation MEMBER generation CONSTANT)
  Q_PROPERTY(QString device MEMBER device CONSTANT)

 public:
  // Member order matters: the decoder fills this struct by position, generation first.
  quint64 generation = 0;
  QString device;

  bool operator==(const PairingReceipt&) const = default;
};

struct DriveActivity {
  Q_GADGET
  Q_PROPERTY(QString label MEMBER label CONSTANT)
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(qint64 bytes MEMBER bytes CONSTANT)
  Q_PROPERTY(qint64 done MEMBER done CONSTANT)
  Q_PROPERTY(double progress READ progress CONSTANT)

 public:
  QString label;
  QString name;
  // The whole amount, against which `done` is measured. While it is 0, progress() stays 0 whatever
  // `done` says.
  qint64 bytes = 0;
  qint64 done = 0;

  // Clamped to 1; 0 for a size of 0 or less.
  double progress() const;

  bool operator==(const DriveActivity&) const = default;
};

struct Ticket {
  Q_GADGET
  Q_PROPERTY(quint64 generation MEMBER generation CONSTANT)
  Q_PROPERTY(QString ticket MEMBER ticket CONSTANT)
  Q_PROPERTY(double expires MEMBER expires CONSTANT)

 public:
  quint64 generation = 0;
  QString ticket;
  // A double, so fractions of a second survive decoding.
  double expires = 0;  // seconds since 1970 UTC

  bool operator==(const Ticket&) const = default;
};

// The answer of GET /admin/state.
struct Overview {
  // In these optional members nullopt means that the answer lacked the key, which is different
  // from an empty list or map.
  std::optional<QList<QString>> driveAvailable;
  std::optional<QList<QString>> driveWaiting;
  std::optional<QMap<QString, quint64>> finderReads;
  std::optional<quint64> finderRevision;
  std::optional<PairingReceipt> lastPairing;
  // Not optional: decoding fails without this key, so an empty list here means the engine reported
  // no devices.
  QList<Device> devices;
  std::optional<QList<Transfer>> tasks;
  std::optional<QMap<QString, DriveActivity>> driveActivity;
};

// Carries the ticket text alone, without the generation and expiry that Ticket has.
struct USBTicket {
  QString ticket;
};

// The body of POST /admin/offer-batch.
struct OfferBatch {
  QString device;
  // Encoded in list order; an empty list still produces a "paths" array.
  QList<QString> paths;

  QByteArray encoded() const;
};

// The answer of GET /admin/tasks/<id>.
struct TransferLocation {
  bool complete = false;
  std::optional<QString> state;
  std::optional<QString> path;
};

// The start-up line is read by the launch, not through the admin request function.
Startup decodeStartup(const QByteArray& line);

// The specializations must be declared before anything uses JsonDecode for these types, including
// inside lists and maps; otherwise the compiler would try the general template. Their bodies are
// in records.cpp.
template <>
struct JsonDecode<Startup> {
  static Startup decode(const QJsonValue& v);
};
template <>
struct JsonDecode<Device> {
  static Device decode(const QJsonValue& v);
};
template <>
struct JsonDecode<Transfer> {
  static Transfer decode(const QJsonValue& v);
};
template <>
struct JsonDecode<PairingReceipt> {
  static PairingReceipt decode(const QJsonValue& v);
};
template <>
struct JsonDecode<DriveActivity> {
  static DriveActivity decode(const QJsonValue& v);
};
template <>
struct JsonDecode<Ticket> {
  static Ticket decode(const QJsonValue& v);
};
template <>
struct JsonDecode<Overview> {
  static Overview decode(const QJsonValue& v);
};
template <>
struct JsonDecode<USBTicket> {
  static USBTicket decode(const QJsonValue& v);
};
template <>
struct JsonDecode<TransferLocation> {
  static TransferLocation decode(const QJsonValue& v);
};
// Decodes into an exception type, so a caller can throw the result directly.
template <>
struct JsonDecode<OstraneError> {
  static OstraneError decode(const QJsonValue& v);
};

// Lets QVariant carry these types, as views need. The macro must stand outside any namespace and
// after the full type definition.
Q_DECLARE_METATYPE(Device)
Q_DECLARE_METATYPE(Transfer)
Q_DECLARE_METATYPE(PairingReceipt)
Q_DECLARE_METATYPE(DriveActivity)
Q_DECLARE_METATYPE(Ticket)
