#pragma once
// What the chat backup screen shows of the store's entries: the filters, the sort order, the
// picker options and the texts of a row. Plain functions of the model's state, tested on their own.

#include "app/chat_backups/chat_backup_records.hpp"

#include <QCollator>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <vector>

namespace ostrane::chat {

inline const QString allKinds = QStringLiteral("全部");
inline const QString anyDate = QStringLiteral("不限日期");
inline const QString chatDate = QStringLiteral("聊天日期");
inline const QString backupDate = QStringLiteral("备份日期");
inline const QString bySaved = QStringLiteral("备份时间");
inline const QString bySent = QStringLiteral("发送时间");
inline const QString bySize = QStringLiteral("文件大小");
inline const QString byName = QStringLiteral("文件名");

QStringList kindOptions();
QStringList dateModeOptions();
QStringList orderOptions();

struct FilterSettings {
  QString query;
  QString kind = allKinds;
  QString account;
  QString chat;
  QString sender;
  QDateTime day = QDateTime::currentDateTime();
  QString dateMode = anyDate;
  QString order = bySaved;
  bool descending = true;
};

bool passes(const ArchiveItem& item, const FilterSettings& settings);

// Whether a comes before b. A strict total order on distinct ids: names that collate equal, like
// every other tie, fall through to the id.
class ItemOrder {
 public:
  ItemOrder(QString order, bool descending, const QLocale& locale = QLocale());
  bool operator()(const ArchiveItem& a, const ArchiveItem& b) const;

 private:
  QString order_;
  bool descending_;
  QCollator collator_;
};

std::vector<ArchiveItem> filterAndSort(const std::vector<ArchiveItem>& items, const FilterSettings& settings);

// One entry of a picker: its text and the value it writes.
struct Choice {
  QString text;
  QString value;
  bool operator==(const Choice&) const = default;
};

// Plain text order: code points of the canonically composed form.
bool plainLess(const QString& a, const QString& b);

// "全部", then the distinct non-empty accounts in plain text order.
std::vector<Choice> accountChoices(const std::vector<ArchiveItem>& items);

enum class Identity { chat, sender };
// "全部", then one entry per distinct non-empty key (chatID or senderID), labelled by the first
// row's name for it; labels shared by several keys carry " · " and the key's last 8 characters.
std::vector<Choice> identityChoices(const std::vector<ArchiveItem>& rows, Identity identity);

// The rows the chat picker offers (R1) and the sender picker offers (R2).
std::vector<ArchiveItem> rowsOfAccount(const std::vector<ArchiveItem>& items, const QString& account);
std::vector<ArchiveItem> rowsOfChat(const std::vector<ArchiveItem>& rows, const QString& chat);

// Row texts.
QString firstLine(const ArchiveItem& item);
QString secondLine(const ArchiveItem& item);
QString sizeText(const ArchiveItem& item);
QString savedText(const ArchiveItem& item);

// An attachments folder that passes through the chat client's data folder must be its msg/file
// folder or below it.
bool needsAttachmentHint(const QString& folderPath);

QString successNotice(const QDateTime& now, qsizetype added);

}  // namespace ostrane::chat
