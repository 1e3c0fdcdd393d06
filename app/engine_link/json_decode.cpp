#include "app/engine_link/json_decode.hpp"

#include "platform/platform_error.hpp"

#include <QDate>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTime>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

QString describeFailure(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const OstraneError& e) {
    return e.error;
  } catch (const DecodeError& e) {
    // The technical detail stays behind a sentence the person can read.
    return QStringLiteral("传输引擎的回答无法读取。") + e.description;
  } catch (const TransportError& e) {
    return QStringLiteral("与传输引擎的连接失败。") + e.description;
  } catch (const ostrane::platform::PlatformError& e) {
    return e.message();
  } catch (const std::exception& e) {
    // Anything else carries only the system's or the library's words ("std::bad_alloc").
    return QStringLiteral("操作未完成。") + QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("无法与传输引擎通信");
}

QDateTime parseAdminDate(const QString& text) {
  // Qt's own ISO parser also takes a blank for "T", no zone, "+0800" and "24:00:00": check first.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:(Z)|([+-])(\d{2}):(\d{2})))")));
  const QRegularExpressionMatch m = pattern.match(text);
  const OstraneError invalid(QStringLiteral("传输记录时间无效"));
  if (!m.hasMatch()) throw invalid;
  const QDate day(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const int hour = m.captured(4).toInt(), minute = m.captured(5).toInt(), second = m.captured(6).toInt();
  if (!day.isValid() || hour > 23 || minute > 59 || second > 59) throw invalid;
  const int millis =
      m.captured(7).isEmpty() ? 0 : m.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
  int offset = 0;
  if (m.captured(8).isEmpty()) {
    const int hours = m.captured(10).toInt(), minutes = m.captured(11).toInt();
    if (hours > 23 || minutes > 59) throw invalid;
    offset = (hours * 60 + minutes) * 60 * (m.captured(9) == QLatin1String("-") ? -1 : 1);
  }
  const QDateTime at(day, QTime(hour, minute, second, millis), Qt::OffsetFromUTC, offset);
  if (!at.isValid()) throw invalid;
  return at.toUTC();
}

namespace {

// Unsigned fields reach 2^64-1, but QJsonValue keeps a number beyond the signed 64-bit range only as
// a double, which loses its last digits. Such a number is carried through as a text no answer can
// hold (this run's random mark, then the digits), which only the number readers below accept.
const QString& bigNumberMark() {
  static const QString mark = [] {
    QRandomGenerator* random = QRandomGenerator::system();
    return QString(QChar(1)) + QStringLiteral("u64-") + QString::number(random->generate64(), 16) +
           QString::number(random->generate64(), 16) + QLatin1Char(':');
  }();
  return mark;
}

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The text with every whole number above the signed range (digits only, at most 2^64-1) written as
// a marked JSON string; empty when it holds none. Only called on text that already parsed, so a
// number stands where a value does, never where a key does.
QByteArray markBigNumbers(const QByteArray& text) {
  QByteArray out;
  bool marked = false;
  const qsizetype n = text.size();
  qsizetype copied = 0;
  for (qsizetype i = 0; i < n;) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (!isNumberByte(c)) {
      ++i;
      continue;
    }
    qsizetype end = i;
    while (end < n && isNumberByte(text[end])) ++end;
    const char* first = text.constData() + i;
    const char* last = text.constData() + end;
    std::uint64_t value = 0;
    const auto [stop, failure] = std::from_chars(first, last, value);
    const bool digitsOnly = c >= '1' && c <= '9' && stop == last;
    if (digitsOnly && failure == std::errc() &&
        value > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      out.append(text.constData() + copied, i - copied);
      out.append("\"\\u0001").append(bigNumberMark().mid(1).toLatin1()).append(first, end - i).append('"');
      copied = end;
      marked = true;
    }
    i = end;
  }
  if (!marked) return {};
  out.append(text.constData() + copied, n - copied);
  return out;
}

// The whole number a marked text stands for.
std::optional<quint64> markedNumber(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  const QString text = v.toString();
  if (!text.startsWith(bigNumberMark())) return std::nullopt;
  bool ok = false;
  const quint64 value = QStringView(text).mid(bigNumberMark().size()).toULongLong(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// One JSON text of any kind. QJsonDocument takes only objects and arrays at the top; wrapping the
// text in a list lets it read any one value, and a list of other than one element means the text
// was not one value.
std::optional<QJsonValue> parseOneValue(const QByteArray& body) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
    return std::nullopt;
  return doc.array().first();
}

}  // namespace

QJsonValue parseJsonValue(const QByteArray& body) {
  std::optional<QJsonValue> value = parseOneValue(body);
  if (!value)
    throw DecodeError(body.trimmed().isEmpty() ? QStringLiteral("The answer is empty.")
                                               : QStringLiteral("The answer is not valid JSON."));
  const QByteArray marked = markBigNumbers(body);
  if (marked.isEmpty()) return *value;
  value = parseOneValue(marked);
  if (!value) throw DecodeError(QStringLiteral("The answer is not valid JSON."));
  return *value;
}

QByteArray compactJson(const QJsonValue& value) {
  QByteArray list = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return list.mid(1, list.size() - 2);
}

QByteArray orderedJsonObject(std::initializer_list<std::pair<QString, QJsonValue>> members) {
  QByteArray out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    out += compactJson(key) + ':' + compactJson(value);
  }
  return out + '}';
}

namespace json {

namespace {

[[noreturn]] void fail(const QString& what) { throw DecodeError(what); }

QString keyText(const char* key) { return QStringLiteral("\"%1\"").arg(QLatin1String(key)); }

QJsonValue required(const QJsonObject& o, const char* key) {
  const auto it = o.constFind(QLatin1String(key));
  if (it == o.constEnd() || it->isNull() || it->isUndefined())
    fail(QStringLiteral("The key %1 is missing.").arg(keyText(key)));
  return *it;
}

// toInteger gives its default for fractions and out-of-range numbers; two defaults tell them apart.
std::optional<qint64> exactInteger(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const qint64 a = v.toInteger(0), b = v.toInteger(1);
  if (a != b) return std::nullopt;
  return a;
}

}  // namespace

QJsonObject object(const QJsonValue& value, const char* what) {
  if (!value.isObject()) fail(QStringLiteral("Expected an object for %1.").arg(QLatin1String(what)));
  return value.toObject();
}

QJsonArray array(const QJsonValue& value, const char* what) {
  if (!value.isArray()) fail(QStringLiteral("Expected a list for %1.").arg(QLatin1String(what)));
  return value.toArray();
}

QString textValue(const QJsonValue& v, const QString& what) {
  if (!v.isString() || markedNumber(v)) fail(QStringLiteral("Expected a text for %1.").arg(what));
  return v.toString();
}

qint64 integerValue(const QJsonValue& v, const QString& what) {
  const auto i = exactInteger(v);
  if (!i) fail(QStringLiteral("Expected a whole number for %1.").arg(what));
  return *i;
}

quint64 unsignedValue(const QJsonValue& v, const QString& what) {
  if (const auto big = markedNumber(v)) return *big;
  const auto i = exactInteger(v);
  if (!i || *i < 0) fail(QStringLiteral("Expected an unsigned whole number for %1.").arg(what));
  return quint64(*i);
}

double numberValue(const QJsonValue& v, const QString& what) {
  if (const auto big = markedNumber(v)) return double(*big);
  if (!v.isDouble()) fail(QStringLiteral("Expected a number for %1.").arg(what));
  return v.toDouble();
}

bool flagValue(const QJsonValue& v, const QString& what) {
  if (!v.isBool()) fail(QStringLiteral("Expected true or false for %1.").arg(what));
  return v.toBool();
}

QString text(const QJsonObject& o, const char* key) { return textValue(required(o, key), keyText(key)); }
qint64 integer(const QJsonObject& o, const char* key) { return integerValue(required(o, key), keyText(key)); }
quint64 unsignedInteger(const QJsonObject& o, const char* key) {
  return unsignedValue(required(o, key), keyText(key));
}
double number(const QJsonObject& o, const char* key) { return numberValue(required(o, key), keyText(key)); }
bool flag(const QJsonObject& o, const char* key) { return flagValue(required(o, key), keyText(key)); }
QDateTime date(const QJsonObject& o, const char* key) { return parseAdminDate(text(o, key)); }

std::optional<QJsonValue> member(const QJsonObject& o, const char* key) {
  const auto it = o.constFind(QLatin1String(key));
  if (it == o.constEnd() || it->isNull() || it->isUndefined()) return std::nullopt;
  return *it;
}

std::optional<QString> optionalText(const QJsonObject& o, const char* key) {
  const auto v = member(o, key);
  if (!v) return std::nullopt;
  return textValue(*v, keyText(key));
}

std::optional<bool> optionalFlag(const QJsonObject& o, const char* key) {
  const auto v = member(o, key);
  if (!v) return std::nullopt;
  return flagValue(*v, keyText(key));
}

std::optional<quint64> optionalUnsigned(const QJsonObject& o, const char* key) {
  const auto v = member(o, key);
  if (!v) return std::nullopt;
  return unsignedValue(*v, keyText(key));
}

}  // namespace json
