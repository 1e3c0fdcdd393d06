#pragma once

#include "app/engine_link/errors.hpp"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

// Strict decoding of the engine's JSON: a key counts only when spelled exactly; keys a record does
// not list are ignored; a required key that is missing, null or of another type fails the whole
// answer; an optional key that is missing or null gives no value.

// The admin date rule: RFC 3339 with "T", seconds, an optional fraction of 1 to 9 digits and a zone
// ("Z" or "+hh:mm"). Anything else throws OstraneError "传输记录时间无效".
QDateTime parseAdminDate(const QString& text);

// Parses one JSON text of any kind (null, a number, a string, an array or an object). Throws
// DecodeError for an empty body or anything that is not exactly one JSON value.
QJsonValue parseJsonValue(const QByteArray& body);

// One compact JSON text of a value of any kind.
QByteArray compactJson(const QJsonValue& value);
// A JSON object whose keys stand in the given order (QJsonObject would sort them).
QByteArray orderedJsonObject(std::initializer_list<std::pair<QString, QJsonValue>> members);

namespace json {

QJsonObject object(const QJsonValue& value, const char* what);
QJsonArray array(const QJsonValue& value, const char* what);

// Required members.
QString text(const QJsonObject& o, const char* key);
qint64 integer(const QJsonObject& o, const char* key);
quint64 unsignedInteger(const QJsonObject& o, const char* key);
double number(const QJsonObject& o, const char* key);
bool flag(const QJsonObject& o, const char* key);
QDateTime date(const QJsonObject& o, const char* key);

// Optional members: missing or null give no value, another type fails.
std::optional<QString> optionalText(const QJsonObject& o, const char* key);
std::optional<bool> optionalFlag(const QJsonObject& o, const char* key);
std::optional<quint64> optionalUnsigned(const QJsonObject& o, const char* key);
// The value of an optional key; nullopt when missing or null.
std::optional<QJsonValue> member(const QJsonObject& o, const char* key);

// Bare values.
QString textValue(const QJsonValue& v, const QString& what);
qint64 integerValue(const QJsonValue& v, const QString& what);
quint64 unsignedValue(const QJsonValue& v, const QString& what);
double numberValue(const QJsonValue& v, const QString& what);
bool flagValue(const QJsonValue& v, const QString& what);

}  // namespace json

// Decoding of one answer type from a JSON value. Records specialise it next to their declaration;
// lists, maps and optionals are built from their elements here.
template <typename T>
struct JsonDecode;

template <>
struct JsonDecode<QString> {
  static QString decode(const QJsonValue& v) { return json::textValue(v, QStringLiteral("text")); }
};
template <>
struct JsonDecode<qint64> {
  static qint64 decode(const QJsonValue& v) { return json::integerValue(v, QStringLiteral("integer")); }
};
template <>
struct JsonDecode<quint64> {
  static quint64 decode(const QJsonValue& v) { return json::unsignedValue(v, QStringLiteral("unsigned")); }
};
template <>
struct JsonDecode<double> {
  static double decode(const QJsonValue& v) { return json::numberValue(v, QStringLiteral("number")); }
};
template <>
struct JsonDecode<bool> {
  static bool decode(const QJsonValue& v) { return json::flagValue(v, QStringLiteral("flag")); }
};

template <typename T>
struct JsonDecode<std::optional<T>> {
  static std::optional<T> decode(const QJsonValue& v) {
    if (v.isNull()) return std::nullopt;
    return JsonDecode<T>::decode(v);
  }
};

template <typename T>
struct JsonDecode<QList<T>> {
  static QList<T> decode(const QJsonValue& v) {
    const QJsonArray items = json::array(v, "list");
    QList<T> out;
    out.reserve(items.size());
    for (const QJsonValue& item : items) out.append(JsonDecode<T>::decode(item));
    return out;
  }
};

template <typename T>
struct JsonDecode<QMap<QString, T>> {
  static QMap<QString, T> decode(const QJsonValue& v) {
    const QJsonObject o = json::object(v, "map");
    QMap<QString, T> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.insert(it.key(), JsonDecode<T>::decode(it.value()));
    return out;
  }
};

template <typename T>
T decodeJson(const QJsonValue& v) {
  return JsonDecode<T>::decode(v);
}
