/*
 * Narrows, sorts and labels the archive entries for display. passes() judges one entry against the
 * filter settings, and filterAndSort() copies the entries it accepts and orders them with
 * ItemOrder. The choice builders pair a display text with the raw account or key, and passes() and
 * the rowsOf functions compare that raw value for equality, so the two must not be swapped. An
 * empty value means no restriction throughout. Nothing here keeps state between calls or changes
 * its input.
 */
#include "app/chat_backups/chat_backup_filters.hpp"

#include "app/display_format.hpp"

#include <algorithm>
#include <map>

namespace ostrane::chat {

QStringList kindOptions() {
  // passes() compares the chosen text directly with item.kind, so these strings are matching
  // values as well as labels; rewording one changes which entries it finds.
  return {allKinds, "文字", "图片", "视频", "链接", "压缩包", "文件", "语音", "其他"};
}

QStringList dateModeOptions() { return {anyDate, chatDate, backupDate}; }

QStringList orderOptions() { return {bySaved, bySent, bySize, byName}; }

// Every active condition must hold. Chat and sender are matched by ID, so people who share a name
// stay separate, while the query searches the visible names instead.
bool passes(const ArchiveItem& item, const FilterSettings& s) {
  if (!s.account.isEmpty() && item.account != s.account) return false;
  if (!s.chat.isEmpty() && item.chatID != s.chat) return false;
  if (!s.sender.isEmpty() && item.senderID != s.sender) return false;
  if (s.kind != allKinds && item.kind != s.kind) return false;
  if (s.dateMode != anyDate) {
    QDateTime date;
    if (s.dateMode == chatDate) {
      // An entry with no sent time has no chat date, so it fails this mode whatever day is chosen.
      if (!item.sent) return false;
      date = *item.sent;
    } else {
      date = item.saved;
    }
    // Both sides are converted to local time before the day is taken: 17:00 UTC on the 1st counts
    // as the 2nd in a UTC+8 zone.
    if (date.toLocalTime().date() != s.day.toLocalTime().date()) return false;
  }
  if (!s.query.isEmpty()) {
    const auto has = [&](const QString& field) { return field.contains(s.query, Qt::CaseInsensitive); };
    if (!has(item.name) && !has(item.text) && !has(item.chat) && !has(item.sender) && !has(item.month))
      return false;
  }
  return true;
}

ItemOrder::ItemOrder(QString order, bool descending, const QLocale& locale)
    : order_(std::move(order)), descending_(descending), collator_(locale) {
  // Digit runs compare as numbers, so "file2" sorts before "file10".
  collator_.setNumericMode(true);
  collator_.setCaseSensitivity(Qt::CaseInsensitive);
}

bool ItemOrder::operator()(const ArchiveItem& a, const ArchiveItem& b) const {
  // Descending order swaps the operands instead of negating the result; negation would make equal
  // entries each precede the other, which std::stable_sort does not allow. The swap also reverses
  // the id tie-break.
  const ArchiveItem& x = descending_ ? b : a;
  const ArchiveItem& y = descending_ ? a : b;
  if (order_ == bySize && x.size != y.size) return x.size < y.size;
  if (order_ == byName && x.name != y.name) {
    const int c = collator_.compare(x.name, y.name);
    if (c != 0) return c < 0;
  }
  if (order_ == bySent && (x.sent || y.sent) && x.sent != y.sent) {
    // Exactly one time is missing here: the undated entry comes first when ascending and last when
    // descending. Two undated entries skip this block and are ordered by id.
    if (!x.sent || !y.sent) return !x.sent;
    return *x.sent < *y.sent;
  }
  if (order_ == bySaved && x.saved != y.saved) return x.saved < y.saved;
  return x.id < y.id;
}

std::vector<ArchiveItem> filterAndSort(const std::vector<ArchiveItem>& items,
                                       const FilterSettings& settings) {
  std::vector<ArchiveItem> kept;
  std::copy_if(items.begin(), items.end(), std::back_inserter(kept),
               [&](const ArchiveItem& item) { return passes(item, settings); });
  std::stable_sort(kept.begin(), kept.end(), ItemOrder(settings.order, settings.descending));
  return kept;
}

bool plainLess(const QString& a, const QString& b) {
  // UTF-8 byte order is code point order (UTF-16 order is not, beyond the BMP).
  return a.normalized(QString::NormalizationForm_C).toUtf8() <
         b.normalized(QString::NormalizationForm_C).toUtf8();
}

std::vector<Choice> accountChoices(const std::vector<ArchiveItem>& items) {
  QStringList accounts;
  for (const auto& item : items)
    if (!item.account.isEmpty() && !accounts.contains(item.account)) accounts.append(item.account);
  std::sort(accounts.begin(), accounts.end(), plainLess);
  std::vector<Choice> choices{{allKinds, QString()}};
  for (const QString& account : accounts) choices.push_back({display::untrustedText(account), account});
  return choices;
}

std::vector<Choice> identityChoices(const std::vector<ArchiveItem>& rows, Identity identity) {
  QStringList keys;
  QHash<QString, QString> labels;
  for (const auto& row : rows) {
    const QString& key = identity == Identity::chat ? row.chatID : row.senderID;
    if (key.isEmpty() || labels.contains(key)) continue;
    // Labels are compared as shown: two names that read alike are told apart by their keys.
    labels.insert(key, display::untrustedText(identity == Identity::chat ? row.chat : row.sender));
    keys.append(key);
  }
  QHash<QString, int> shared;
  // Counted only once all labels are known, because a later key can turn an earlier label into a
  // shared one.
  for (const QString& key : keys) ++shared[labels[key]];
  std::sort(keys.begin(), keys.end(), [&](const QString& a, const QString& b) {
    if (labels[a] != labels[b]) return plainLess(labels[a], labels[b]);
    return plainLess(a, b);
  });
  std::vector<Choice> choices{{allKinds, QString()}};
  for (const QString& key : keys) {
    const QString& label = labels[key];
    choices.push_back(
        {shared[label] > 1 ? label + QStringLiteral(" · ") + display::untrustedText(key.right(8)) : label,
         key});
  }
  return choices;
}

std::vector<ArchiveItem> rowsOfAccount(const std::vector<ArchiveItem>& items, const QString& account) {
  if (account.isEmpty()) return items;
  std::vector<ArchiveItem> rows;
  std::copy_if(items.begin(), items.end(), std::back_inserter(rows),
               [&](const ArchiveItem& item) { return item.account == account; });
  return rows;
}

std::vector<ArchiveItem> rowsOfChat(const std::vector<ArchiveItem>& rows, const QString& chat) {
  if (chat.isEmpty()) return rows;
  std::vector<ArchiveItem> kept;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(kept),
               [&](const ArchiveItem& item) { return item.chatID == chat; });
  return kept;
}

QString firstLine(const ArchiveItem& item) {
  return display::untrustedText(item.name.isEmpty() ? item.text : item.name);
}

QString secondLine(const ArchiveItem& item) {
  QString date;
  // Falls back from the exact sent time to the archive month, then to a text saying the date is
  // unknown.
  if (item.sent)
    date = display::dateTime(*item.sent, display::DateStyle::numeric, display::TimeStyle::shortened);
  else if (!item.month.isEmpty()) date = QStringLiteral("归档月 ") + item.month;
  else date = QStringLiteral("发送日期未知");
  QStringList parts;
  for (const QString& part : {item.chat, item.sender, date})
    if (!part.isEmpty()) parts.append(part);
  return display::untrustedText(parts.join(QStringLiteral(" · ")));
}

QString sizeText(const ArchiveItem& item) {
  // A size of zero or less gives an empty text instead of "0 bytes".
  return item.size > 0 ? display::byteCount(item.size) : QString();
}

QString savedText(const ArchiveItem& item) {
  return display::dateTime(item.saved, display::DateStyle::abbreviated, display::TimeStyle::shortened);
}

bool needsAttachmentHint(const QString& folderPath) {
  // Whole path components are compared, so a folder named "xwechat_files_old" does not trigger the
  // hint and one named "files" does not suppress it.
  const QStringList parts = folderPath.split(u'/', Qt::SkipEmptyParts);
  return parts.contains(QStringLiteral("xwechat_files")) && !parts.contains(QStringLiteral("file"));
}

QString successNotice(const QDateTime& now, qsizetype added) {
  return QStringLiteral("上次备份 ") +
         display::dateTime(now, display::DateStyle::abbreviated, display::TimeStyle::standard) +
         QStringLiteral(" · 新增 ") + QString::number(std::max<qsizetype>(0, added)) + QStringLiteral(" 项");
}

}  // namespace ostrane::chat
