/*
 * Decodes the engine's JSON into records, encodes the one outgoing body, and computes online state
 * and progress. Each decoder first demands a JSON object, then reads its members by key; required
 * and optional members go through different helpers. An exception from any read leaves the decoder
 * at once, so callers get a whole record or none.
 */
#include "app/engine_link/records.hpp"

// An age of 17,999 ms is online, 18,000 ms is not. If either time is invalid, Qt gives a
// difference of 0, which also counts as online.
bool Device::online(const QDateTime& now) const {
  // Strictly less than 18 s; a negative age (clock skew) counts as online.
  return lastSeen.msecsTo(now) < 18'000;
}

// An empty file has no ratio, so its progress jumps from 0 to 1 with the complete flag. Otherwise
// an offset of 50 in a size of 200 gives 0.25.
double Transfer::progress() const {
  if (size != 0) return double(offset) / double(size);
  return complete ? 1.0 : 0.0;
}

double DriveActivity::progress() const {
  if (bytes <= 0) return 0.0;
  // 300 done of 200 would give 1.5 and is cut to 1. Only the upper end is limited.
  return std::min(double(done) / double(bytes), 1.0);
}

QByteArray OfferBatch::encoded() const {
  QJsonArray list;
  for (const QString& path : paths) list.append(path);
  return orderedJsonObject({{QStringLiteral("device"), device}, {QStringLiteral("paths"), list}});
}

Startup decodeStartup(const QByteArray& line) { return JsonDecode<Startup>::decode(parseJsonValue(line)); }

namespace {
// A port of the start-up report: a report naming no usable port is no report.
qint64 port(const QJsonObject& o, const char* key) {
  // Read as 64 bits, so a value such as 70000 reaches the range check instead of wrapping into a
  // plausible port.
  const qint64 value = json::integer(o, key);
  if (value < 1 || value > 65535)
    throw DecodeError(QStringLiteral("The key \"%1\" holds no port (1 to 65535).").arg(QLatin1String(key)));
  return value;
}
}  // namespace

Startup JsonDecode<Startup>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "the start-up report");
  Startup s;
  s.pin = json::text(o, "pin");
  // All three ports are required and checked one by one; nothing here demands that they differ.
  s.port = port(o, "port");
  s.usbPort = port(o, "usbPort");
  s.adminPort = port(o, "adminPort");
  s.adminToken = json::text(o, "adminToken");
  return s;
}

Device JsonDecode<Device>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "a device");
  Device d;
  d.id = json::text(o, "id");
  d.name = json::text(o, "name");
  d.lastSeen = json::date(o, "lastSeen");
  // These three stay optional in the record, so an absent flag remains distinct from an explicit
  // false until an accessor merges them.
  d.transport = json::optionalText(o, "transport");
  d.usbOnly = json::optionalFlag(o, "usbOnly");
  d.identified = json::optionalFlag(o, "identified");
  return d;
}

Transfer JsonDecode<Transfer>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "a task");
  Transfer t;
  t.id = json::text(o, "id");
  t.device = json::text(o, "device");
  t.direction = json::text(o, "direction");
  t.name = json::text(o, "name");
  // Size and offset are stored as received, without comparing them; progress() has to cope with
  // any pair.
  t.size = json::integer(o, "size");
  t.offset = json::integer(o, "offset");
  t.complete = json::flag(o, "complete");
  t.state = json::optionalText(o, "state");
  t.target = json::optionalText(o, "target");
  t.created = json::date(o, "created");
  return t;
}

PairingReceipt JsonDecode<PairingReceipt>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "a pairing receipt");
  // Filled by position, so this order must follow the member order of PairingReceipt.
  return {json::unsignedInteger(o, "generation"), json::text(o, "device")};
}

DriveActivity JsonDecode<DriveActivity>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "a drive activity");
  DriveActivity a;
  a.label = json::text(o, "label");
  a.name = json::text(o, "name");
  a.bytes = json::integer(o, "bytes");
  a.done = json::integer(o, "done");
  return a;
}

Ticket JsonDecode<Ticket>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "a ticket");
  Ticket t;
  t.generation = json::unsignedInteger(o, "generation");
  t.ticket = json::text(o, "ticket");
  t.expires = json::number(o, "expires");
  return t;
}

namespace {
// Only an absent member gives nullopt. A member that is present goes to the decoder of T, whose
// exceptions pass through, so malformed data is not mistaken for missing data.
template <typename T>
std::optional<T> optionalMember(const QJsonObject& o, const char* key) {
  const auto v = json::member(o, key);
  if (!v) return std::nullopt;
  return JsonDecode<T>::decode(*v);
}
}  // namespace

Overview JsonDecode<Overview>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "the state");
  Overview s;
  s.driveAvailable = optionalMember<QList<QString>>(o, "driveAvailable");
  s.driveWaiting = optionalMember<QList<QString>>(o, "driveWaiting");
  s.finderReads = optionalMember<QMap<QString, quint64>>(o, "finderReads");
  s.finderRevision = json::optionalUnsigned(o, "finderRevision");
  s.lastPairing = optionalMember<PairingReceipt>(o, "lastPairing");
  // The one required member of the state. It is fetched by hand so that its absence raises an
  // error naming the key, where optionalMember would return nullopt.
  const auto devices = json::member(o, "devices");
  if (!devices) throw DecodeError(QStringLiteral("The key \"devices\" is missing."));
  s.devices = JsonDecode<QList<Device>>::decode(*devices);
  s.tasks = optionalMember<QList<Transfer>>(o, "tasks");
  s.driveActivity = optionalMember<QMap<QString, DriveActivity>>(o, "driveActivity");
  return s;
}

USBTicket JsonDecode<USBTicket>::decode(const QJsonValue& v) {
  return {json::text(json::object(v, "a USB ticket"), "ticket")};
}

TransferLocation JsonDecode<TransferLocation>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "a task location");
  TransferLocation l;
  l.complete = json::flag(o, "complete");
  l.state = json::optionalText(o, "state");
  l.path = json::optionalText(o, "path");
  return l;
}

OstraneError JsonDecode<OstraneError>::decode(const QJsonValue& v) {
  // The error is returned as a value; throwing it is left to the caller.
  return OstraneError(json::text(json::object(v, "an error"), "error"));
}
