/*
 * Turns journal rows decoded from JSON into the lists, labels and file names a history view needs.
 * Each row answers questions about itself from its method, status, reason and resolved flag;
 * failed() builds on legacyRead(), and the list functions build on both. scoped() narrows the
 * journal to one owner, and its result is meant to feed failures(), legacyReads() and writes(),
 * while batches() groups whatever rows it is given. Nothing is cached or shared, so the functions
 * can be called in any order, but the order of the input list decides which row counts as first.
 */
#include "app/phone_volume/finder_entry.hpp"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

bool FinderEntry::legacyRead() const { return method == QLatin1String("GET") && !reason; }

// A GET without a reason is excluded even at status 500. A row with a reason but a status below
// 400 is not failed either, though resultLabel() still names its reason.
bool FinderEntry::failed() const { return status >= 400 && !resolved && !legacyRead(); }

// The order of tests matters: resolved hides the reason, and an unknown reason falls through to
// the status.
QString FinderEntry::resultLabel() const {
  if (method == QLatin1String("GET") && !reason && status >= 400 && !resolved)
    return QStringLiteral("旧版结果未确认");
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

void FinderEntry::checkNames() const {
  static const QRegularExpression idForm(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
  bool sound = idForm.match(id).hasMatch() && idForm.match(owner).hasMatch() &&
               path.startsWith(QLatin1Char('/')) && !path.contains(QChar(0));
  if (sound) {
    // "/a/b/" splits into "a", "b" and "", and passes; "/a//b" has its empty part in the middle
    // and is refused. "/" alone gives one empty last part and passes.
    const QStringList parts = path.mid(1).split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size() && sound; ++i) {
      const QString& part = parts[i];
      // A trailing "/" (a folder) leaves one empty last part; any other empty part is refused.
      if (part == QLatin1String(".") || part == QLatin1String("..") ||
          (part.isEmpty() && i + 1 < parts.size()))
        sound = false;
    }
  }
  if (!sound) throw OstraneError(QStringLiteral("无效的传输请求"));
}

QString FinderEntry::keptCopyName() const {
  const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return id;
  const QString ext = last.mid(dot);
  // The limit counts bytes, dot included: ".jpeg" is 5 and is kept, while a dot and five Chinese
  // characters of 3 bytes each make 16, leaving the bare id.
  return ext.toUtf8().size() <= 13 ? id + ext : id;
}

namespace FinderHistory {

QList<FinderEntry> scoped(const QList<FinderEntry>& history, const std::optional<QString>& owner) {
  if (!owner) return history;
  QList<FinderEntry> out;
  for (const FinderEntry& e : history)
    if (e.owner == *owner) out.append(e);
  return out;
}

QList<FinderEntry> failures(const QList<FinderEntry>& scoped) {
  QList<FinderEntry> out;
  for (const FinderEntry& e : scoped)
    if (e.failed()) out.append(e);
  return out;
}

QList<FinderEntry> legacyReads(const QList<FinderEntry>& scoped) {
  QList<FinderEntry> out;
  QSet<std::pair<QString, QString>> seen;
  for (const FinderEntry& e : scoped) {
    if (!e.legacyRead()) continue;
    const std::pair<QString, QString> key{e.owner, e.path};
    // The first row wins whatever its status, so a newer successful read hides an older failed one
    // of the same path.
    if (seen.contains(key)) continue;
    seen.insert(key);
    out.append(e);
  }
  return out;
}

QList<FinderEntry> writes(const QList<FinderEntry>& scoped) {
  QList<FinderEntry> out;
  for (const FinderEntry& e : scoped)
    if (e.method == QLatin1String("PUT")) out.append(e);
  return out;
}

QList<Batch> batches(const QList<FinderEntry>& shown) {
  QList<Batch> out;
  QHash<QString, qsizetype> index;
  for (const FinderEntry& e : shown) {
    auto it = index.constFind(e.group);
    if (it == index.constEnd()) {
      // The size before the append is the new batch's position. Positions stay valid when the list
      // grows, unlike references into it.
      it = index.insert(e.group, out.size());
      out.append(Batch{e.group, {}, 0, 0, 0});
    }
    out[*it].entries.append(e);
  }
  for (Batch& b : out) {
    QSet<QString> paths, failedPaths;
    QDateTime earliest = b.entries.first().start;
    for (const FinderEntry& e : b.entries) {
      paths.insert(e.path);
      if (e.failed()) failedPaths.insert(e.path);
      if (e.start < earliest) earliest = e.start;
    }
    b.files = paths.size();
    b.failedFiles = failedPaths.size();
    // With the newest entry first, ending at 10:00:09, and the earliest start at 10:00:02, this
    // gives 7.0.
    b.seconds = double(earliest.msecsTo(b.entries.first().end)) / 1000.0;
  }
  // Batches with equal ends keep the order in which their groups first appeared.
  std::stable_sort(out.begin(), out.end(), [](const Batch& a, const Batch& b) {
    return a.entries.first().end > b.entries.first().end;
  });
  return out;
}

QString actionTitle(const FinderEntry& e) {
  if (e.failed()) return QStringLiteral("重试");
  if (e.legacyRead() && e.status >= 400 && !e.resolved) return QStringLiteral("另存到 Mac…");
  return {};
}

}  // namespace FinderHistory
