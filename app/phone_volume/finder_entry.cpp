#include "app/phone_volume/finder_entry.hpp"

bool FinderEntry::legacyRead() const { return method == QLatin1String("GET") && !reason; }

bool FinderEntry::failed() const { return status >= 400 && !resolved && !legacyRead(); }

QString FinderEntry::resultLabel() const {
  if (method == QLatin1String("GET") && !reason && status >= 400 && !resolved) return QStringLiteral("旧版结果未确认");
  if (resolved) return QStringLiteral("已处理");
  if (reason) {
    if (*reason == QLatin1String("short")) return QStringLiteral("读取字节不完整");
    if (*reason == QLatin1String("missing")) return QStringLiteral("手机上找不到文件");
    if (*reason == QLatin1String("unavailable")) return QStringLiteral("手机存储暂时不可访问");
    if (*reason == QLatin1String("source")) return QStringLiteral("手机读取中断");
  }
  if (status < 400) return {};
  return QStringLiteral("请求失败（") + QString::number(status) + QStringLiteral("）");
}

QString FinderEntry::fileName() const {
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
  if (trimmed == QLatin1String("/")) return trimmed;
  return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

QString FinderEntry::direction() const {
  return method == QLatin1String("PUT") ? QStringLiteral("Mac → 手机") : QStringLiteral("Mac 读取");
}

FinderEntry JsonDecode<FinderEntry>::decode(const QJsonValue& v) {
  const QJsonObject o = json::object(v, "a Finder history entry");
  FinderEntry e;
  e.id = json::text(o, "id");
  e.group = json::text(o, "group");
  e.owner = json::text(o, "owner");
  e.deviceName = json::text(o, "deviceName");
  e.path = json::text(o, "path");
  e.method = json::text(o, "method");
  e.start = json::date(o, "start");
  e.end = json::date(o, "end");
  e.status = json::integer(o, "status");
  e.staged = json::flag(o, "staged");
  e.resolved = json::flag(o, "resolved");
  e.reason = json::optionalText(o, "reason");
  return e;
}
