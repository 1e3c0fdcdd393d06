/*
 * Feeds the backup entries to a view as a flat list and turns each new set of entries into the
 * smallest row changes it can. live_ keeps the latest set, while rows_ is what the view sees and
 * changes in step with the model signals around it. setRows stores the new set, then takes one of
 * three ways: a reset when the layout text differs, an update in place while held, or showLive,
 * which removes, inserts and moves rows by id. Ending the hold through setHeld also runs showLive,
 * so changes that waited appear then.
 */
#include "app/chat_backups/chat_backup_list.hpp"

#include "app/chat_backups/chat_backup_filters.hpp"

#include <QHash>

#include <algorithm>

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
    // The callback is empty until the first setRows, so it is tested before the call.
    case HasCopyRole: return hasCopy_ && hasCopy_(item);
    case HasChatRole: return !item.chat.isEmpty();
    case SelectedRole: return selected_.contains(item.id);
    case GoneRole: return gone_.contains(item.id);
    default: return {};
  }
}

QHash<int, QByteArray> ChatBackupList::roleNames() const {
  return {{IdRole, "itemId"},           {KindRole, "kind"},
          {FirstLineRole, "firstLine"}, {SecondLineRole, "secondLine"},
          {SizeTextRole, "sizeText"},   {SavedTextRole, "savedText"},
          {HasCopyRole, "hasCopy"},     {HasChatRole, "hasChat"},
          {SelectedRole, "selected"},   {GoneRole, "gone"}};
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
                             std::function<bool(const ArchiveItem&)> hasCopy, const QString& layout,
                             bool byPerson) {
  hasCopy_ = std::move(hasCopy);
  selected_ = std::move(selected);
  live_ = std::move(rows);
  // Compared before layout_ is overwritten, otherwise a new layout would never be noticed.
  const bool relaid = layout != layout_;
  layout_ = layout;
  if (relaid) {
    beginResetModel();
    rows_ = live_;
    gone_.clear();
    endResetModel();
    emit countChanged();
    return;
  }
  if (!held_ || byPerson) {
    showLive();
    return;
  }
  // Holds pointers into live_, which must not change while this map is in use.
  QHash<QString, const ArchiveItem*> now;
  for (const ArchiveItem& item : live_) now.insert(item.id, &item);
  for (ArchiveItem& row : rows_) {
    if (const ArchiveItem* item = now.value(row.id)) {
      row = *item;
      gone_.remove(row.id);
    } else {
      // The row keeps its last known data and is only marked, so the rows below it do not shift.
      gone_.insert(row.id);
    }
  }
  // Covers every row because the selection may have changed too. An empty list has no valid index
  // to report.
  if (!rows_.empty()) emit dataChanged(index(0), index(count() - 1));
}

void ChatBackupList::setHeld(bool on) {
  if (held_ == on) return;
  held_ = on;
  emit heldChanged();
  if (!on) showLive();
}

void ChatBackupList::showLive() {
  const int before = count();
  gone_.clear();
  QSet<QString> wanted;
  for (const ArchiveItem& item : live_) wanted.insert(item.id);
  // Rows that went leave, a run at a time from the bottom.
  for (int end = count(); end > 0;) {
    if (wanted.contains(rows_[static_cast<size_t>(end - 1)].id)) {
      --end;
      continue;
    }
    int first = end - 1;
    while (first > 0 && !wanted.contains(rows_[static_cast<size_t>(first - 1)].id)) --first;
    // The model call takes the last row inclusively, the erase takes an exclusive end. With rows A
    // B C D and only A and D wanted, end stops at 3, first reaches 1, and rows 1 to 2 leave in one
    // step.
    beginRemoveRows({}, first, end - 1);
    rows_.erase(rows_.begin() + first, rows_.begin() + end);
    endRemoveRows();
    end = first;
  }
  // What is left in rows_ is also in live_, so an id missing from this set is new, and any other
  // can be found further down.
  QSet<QString> shown;
  for (const ArchiveItem& row : rows_) shown.insert(row.id);
  // Then every place in turn: the row already there, a run of new rows, or a row moved up.
  for (size_t i = 0; i < live_.size();) {
    const auto at = static_cast<int>(i);
    if (i < rows_.size() && rows_[i].id == live_[i].id) {
      rows_[i] = live_[i];
      ++i;
      continue;
    }
    if (!shown.contains(live_[i].id)) {
      size_t end = i + 1;
      while (end < live_.size() && !shown.contains(live_[end].id)) ++end;
      beginInsertRows({}, at, static_cast<int>(end) - 1);
      rows_.insert(rows_.begin() + at, live_.begin() + at, live_.begin() + static_cast<std::ptrdiff_t>(end));
      endInsertRows();
      i = end;
      continue;
    }
    // Places before this one are settled, so the search starts after it. It relies on ids being
    // unique in live_.
    const auto from = std::find_if(rows_.begin() + at + 1, rows_.end(),
                                   [&](const ArchiveItem& row) { return row.id == live_[i].id; });
    const auto fromIndex = static_cast<int>(from - rows_.begin());
    // Turning A C B into B A C moves row 2 to row 0. For a move upwards the destination is simply
    // the final row.
    beginMoveRows({}, fromIndex, fromIndex, {}, at);
    rows_.erase(from);
    rows_.insert(rows_.begin() + at, live_[i]);
    endMoveRows();
    ++i;
  }
  // Kept rows may carry new data or a new selection state, which the structural signals do not
  // tell the view.
  if (!rows_.empty()) emit dataChanged(index(0), index(count() - 1));
  if (count() != before) emit countChanged();
}
