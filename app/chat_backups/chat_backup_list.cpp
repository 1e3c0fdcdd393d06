#include "app/chat_backups/chat_backup_list.hpp"

#include "app/chat_backups/chat_backup_filters.hpp"

using namespace ostrane::chat;

int ChatBackupList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ChatBackupList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const ArchiveItem& item = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case IdRole: return item.id;
    case KindRole: return item.kind;
    case FirstLineRole: return firstLine(item);
    case SecondLineRole: return secondLine(item);
    case SizeTextRole: return sizeText(item);
    case SavedTextRole: return savedText(item);
    case HasCopyRole: return hasCopy_ && hasCopy_(item);
    case HasChatRole: return !item.chat.isEmpty();
    case SelectedRole: return selected_.contains(item.id);
    default: return {};
  }
}

QHash<int, QByteArray> ChatBackupList::roleNames() const {
  return {{IdRole, "itemId"},           {KindRole, "kind"},
          {FirstLineRole, "firstLine"}, {SecondLineRole, "secondLine"},
          {SizeTextRole, "sizeText"},   {SavedTextRole, "savedText"},
          {HasCopyRole, "hasCopy"},     {HasChatRole, "hasChat"},
          {SelectedRole, "selected"}};
}

int ChatBackupList::indexOf(const QString& id) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

QString ChatBackupList::firstLineOf(const QString& id) const {
  const int at = indexOf(id);
  return at < 0 ? QString() : firstLine(rows_[static_cast<size_t>(at)]);
}

void ChatBackupList::setRows(std::vector<ArchiveItem> rows, QSet<QString> selected,
                             std::function<bool(const ArchiveItem&)> hasCopy) {
  hasCopy_ = std::move(hasCopy);
  const bool sameIds = rows.size() == rows_.size() &&
                       std::equal(rows.begin(), rows.end(), rows_.begin(),
                                  [](const ArchiveItem& a, const ArchiveItem& b) { return a.id == b.id; });
  if (sameIds) {
    rows_ = std::move(rows);
    selected_ = std::move(selected);
    if (!rows_.empty()) emit dataChanged(index(0), index(count() - 1));
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  selected_ = std::move(selected);
  endResetModel();
  emit countChanged();
}
